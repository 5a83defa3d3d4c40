#include "apps/runner/src/providers/claude/input.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/text/text.h"

namespace morvalix::runner::providers::claude {

namespace {

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const auto n = (std::uint32_t(std::uint8_t(in[i])) << 16) | (std::uint32_t(std::uint8_t(in[i + 1])) << 8) |
                   std::uint8_t(in[i + 2]);
    for (int s : {18, 12, 6, 0}) out += kAlphabet[(n >> s) & 63];
  }
  if (const std::size_t rest = in.size() - i; rest > 0) {
    std::uint32_t n = std::uint32_t(std::uint8_t(in[i])) << 16;
    if (rest == 2) n |= std::uint32_t(std::uint8_t(in[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

contract::Failure unreadable(const contract::RunAttachment& a, std::string_view reason) {
  return contract::Failure{"attachment_unreadable", a.name + ": " + std::string(reason)};
}

std::variant<std::string, contract::Failure> read(const contract::RunAttachment& a, std::uint64_t limit) {
  std::error_code ec;
  const auto st = std::filesystem::status(a.path, ec);
  if (ec || !std::filesystem::exists(st)) return unreadable(a, "not found");
  if (!std::filesystem::is_regular_file(st)) return unreadable(a, "not a file");
  const auto size = std::filesystem::file_size(a.path, ec);
  if (ec) return unreadable(a, ec.message());
  if (size > limit) return unreadable(a, "too large");
  std::ifstream f(a.path, std::ios::binary);
  if (!f) return unreadable(a, "cannot open");
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) return unreadable(a, "read failed");
  return bytes;
}

}  // namespace

std::variant<json::Ordered, contract::Failure> user_message(const contract::RunStart& run) {
  std::string text = run.text;
  json::Ordered media = json::Ordered::array();
  for (const auto& a : run.attachments) {
    const bool is_text = a.kind == contract::AttachmentKind::text;
    auto bytes = read(a, is_text ? kTextAttachmentBytes : kBinaryAttachmentBytes);
    if (auto* f = std::get_if<contract::Failure>(&bytes)) return *f;
    auto& b = std::get<std::string>(bytes);
    if (is_text) {
      if (!text::valid_utf8(b)) return unreadable(a, "not UTF-8");
      std::string name = a.name;
      std::replace(name.begin(), name.end(), '"', '\'');
      text += "\n\n<attachment name=\"" + name + "\">\n" + b + "\n</attachment>";
      continue;
    }
    json::Ordered source = json::Ordered::object();
    source["type"] = "base64";
    source["media_type"] = a.kind == contract::AttachmentKind::pdf ? std::string("application/pdf") : a.mime;
    source["data"] = base64(b);
    json::Ordered block = json::Ordered::object();
    block["type"] = a.kind == contract::AttachmentKind::pdf ? "document" : "image";
    block["source"] = std::move(source);
    media.push_back(std::move(block));
  }
  json::Ordered first = json::Ordered::object();
  first["type"] = "text";
  first["text"] = std::move(text);
  json::Ordered content = json::Ordered::array();
  content.push_back(std::move(first));
  for (auto& m : media) content.push_back(std::move(m));
  json::Ordered message = json::Ordered::object();
  message["role"] = "user";
  message["content"] = std::move(content);
  json::Ordered line = json::Ordered::object();
  line["type"] = "user";
  line["message"] = std::move(message);
  return line;
}

}  // namespace morvalix::runner::providers::claude
