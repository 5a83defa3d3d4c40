/*
 * Builds the JSON line that opens a run. Text and text files are merged into one string first,
 * then the binary attachments are read and encoded, and the content takes its shape from whether
 * there are such blocks.
 */
#include "apps/runner/src/providers/claude/input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "apps/runner/src/providers/attachments.h"
#include "common/text/text.h"

namespace morvalix::runner::providers::claude {

namespace {


}  // namespace

std::variant<json::Ordered, contract::Failure> user_message(const contract::RunStart& run) {
  // One-shot runs get no tool guidance even if they have an endpoint.
  const bool tools = run.mcp.has_value() && !run.one_shot;
  auto turn = turn_text(run, tools);
  if (auto* f = std::get_if<contract::Failure>(&turn)) return *f;
  // Members in ascending key order throughout (json::Value sorts them).
  json::Value blocks = json::Value::array();
  for (const auto& a : run.attachments) {
    if (a.kind == contract::AttachmentKind::text) continue;  // already in the turn text
    auto bytes = attachments::read(a, kBinaryAttachmentBytes);
    // One unreadable attachment fails the whole message; nothing partial is returned.
    if (auto* f = std::get_if<contract::Failure>(&bytes)) return *f;
    // A PDF gets a fixed media type whatever its stored mime says, while an image keeps its own.
    const bool pdf = a.kind == contract::AttachmentKind::pdf;
    blocks.push_back({{"type", pdf ? "document" : "image"},
                      {"source",
                       {{"type", "base64"},
                        {"media_type", pdf ? std::string("application/pdf") : a.mime},
                        {"data", attachments::base64(std::get<std::string>(bytes))}}}});
  }
  json::Value content;
  if (blocks.empty()) {
    content = std::move(std::get<std::string>(turn));
  } else {
    // The text goes last, after the images and documents it refers to.
    blocks.push_back({{"type", "text"}, {"text", std::move(std::get<std::string>(turn))}});
    content = std::move(blocks);
  }
  const json::Value line = {{"type", "user"}, {"message", {{"role", "user"}, {"content", std::move(content)}}}};
  return json::Ordered(line);
}

}  // namespace morvalix::runner::providers::claude
