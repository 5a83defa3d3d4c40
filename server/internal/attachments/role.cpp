/*
 * Splits a run's attachments by what the engine accepts: accepted kinds are handed over as files,
 * the rest are named in the prompt text with their path. Apply does the split and returns a
 * delivery record for each attachment, and the write_json overloads turn the references and
 * records into JSON with a fixed member order.
 */
#include <algorithm>

#include <fmt/format.h>

#include "common/text/text.h"
#include "server/internal/attachments/attachments.h"

namespace morvalix::attachments {
namespace {

bool unicode_space(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // Ends at U+200A, so the zero-width space U+200B is kept as an ordinary character.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Every run of white space as one blank, none at the ends: a file name with
// line breaks cannot add lines of its own to the prompt.
std::string fold_space(std::string_view s) {
  std::string out;
  bool pending = false;
  for (std::size_t i = 0; i < s.size();) {
    text::Rune r = text::decode_rune(s, i);
    if (r.valid && unicode_space(r.cp)) {
      // Stays false until something has been written, which drops leading blanks; a blank still
      // pending at the end is never written.
      pending = !out.empty();
    } else {
      if (pending) out.push_back(' ');
      pending = false;
      // Copies the source bytes as they are, including those of an invalid sequence.
      out.append(s.substr(i, static_cast<std::size_t>(r.len)));
    }
    i += static_cast<std::size_t>(r.len);
  }
  return out;
}

}  // namespace

void write_json(json::Writer& w, const AttachmentRef& r) {
  w.begin_object().member("id", r.id).member("name", r.name).member("mime", r.mime).member("size", r.size);
  w.member("kind", r.kind).end_object();
}

void write_json(json::Writer& w, const RunAttachment& r) {
  w.begin_object().member("path", r.path).member("name", r.name).member("mime", r.mime).member("kind", r.kind).end_object();
}

void write_json(json::Writer& w, const Delivery& d) {
  w.begin_object().member("id", d.id).member("name", d.name).member("mime", d.mime).member("size", d.size);
  w.member("kind", d.kind).member("delivery", d.delivery).member("path", d.path).end_object();
}

// Appends to text and attachments without clearing them, so the caller's prompt stays in front.
// With no accepted kinds, each record is listed in the text.
std::vector<Delivery> Apply(const std::vector<Attachment>& records, const std::vector<std::string>& accepted_kinds,
                            std::string& text, std::vector<RunAttachment>& attachments) {
  std::vector<Delivery> out;
  out.reserve(records.size());
  for (const auto& a : records) {
    std::string_view how;
    if (std::ranges::find(accepted_kinds, a.kind) != accepted_kinds.end()) {
      attachments.push_back(RunAttachment{a.path, a.name, a.mime, a.kind});
      how = kDeliveryAttached;
    } else {
      text += fmt::format("\nAttached file (not viewable by this engine): {} ({}) — {}", fold_space(a.name), a.mime, a.path);
      how = kDeliveryListed;
    }
    // Keeps the name as uploaded; folding applies to the prompt line alone.
    out.push_back(Delivery{a.id, a.name, a.mime, a.size, a.kind, std::string(how), a.path});
  }
  return out;
}

}  // namespace morvalix::attachments
