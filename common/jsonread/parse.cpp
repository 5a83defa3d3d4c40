/*
 * Wraps the pull scanner in one-call functions that read a text, and adds two byte loops that work
 * without it. A scanner is built over the caller's text, driven once, and its error is handed on.
 * Where the whole text must be one value, finish() runs after the value and refuses trailing
 * content; parse_prefix and check_text leave the rest unread. The raw values returned by
 * object_members and array_elements are views into the caller's text, which must outlive them.
 */
#include "common/jsonread/parse.h"
#include "common/jsonread/pull.h"
#include "common/jsonread/strict.h"

#include "common/json/plain.h"
#include "common/text/text.h"

namespace morvalix::jsonread {

Result<json::Ordered> parse(std::string_view text, ParseOptions opts) {
  Pull in(text, opts.max_depth);
  json::Ordered out;
  if (auto r = in.tree(out, opts.duplicates); !r) return fail(r.error());
  if (auto r = in.finish(); !r) return fail(r.error());
  return out;
}

Result<Prefix> parse_prefix(std::string_view text, ParseOptions opts) {
  Pull in(text, opts.max_depth);
  Prefix out;
  if (auto r = in.tree(out.value, opts.duplicates); !r) return fail(r.error());
  // The offset is taken right after the value, so leading white space is counted and white space
  // behind the value is not.
  out.consumed = in.offset();
  return out;
}

// Only excess depth gives false. Broken or unfinished text gives true and is left for a real
// parser to refuse.
bool nesting_within(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped byte cannot end the string
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return true;  // a string was the whole value
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        // The limit is inclusive: with max_depth 2, "[[" passes and a third open bracket returns
        // false.
        if (++depth > max_depth) return false;
        break;
      // Both kinds of bracket share one counter, so mismatched pairs are not noticed. A stray
      // closing bracket at the top takes depth to -1 and ends the scan too.
      case ']':
      case '}':
        // The value ends here; what follows is not its business.
        if (--depth <= 0) return true;
        break;
      // These bytes must not reach the default branch, where leading white space at depth 0 would
      // be taken for a scalar and end the scan before the value.
      case ' ':
      case '\t':
      case '\n':
      case '\r':
      case ',':
      case ':':
        break;
      default:
        // A scalar at the top ends the value without any nesting.
        if (depth == 0) return true;
        break;
    }
  }
  return true;
}

bool valid(std::string_view text, int max_depth) {
  Pull in(text, max_depth);
  // finish() may run only after skip() has consumed the value; otherwise the value itself would
  // count as trailing content.
  return in.skip() && in.finish();
}

Result<void> check_text(std::string_view text, int max_depth) {
  // Strict mode turns lone surrogates, invalid UTF-8 and an escaped NUL into errors, where the
  // default reading replaces or accepts them.
  Pull in(text, max_depth, Text::strict);
  if (auto r = in.skip(); !r) return fail(r.error());
  return {};
}

Result<void> append_compact(std::string& out, std::string_view raw, bool escape_html) {
  Pull in(raw);
  // The caller's earlier content ends here. For "1 2" the copy succeeds and finish() then fails,
  // so the value already appended has to be cut off again.
  const std::size_t mark = out.size();
  auto r = in.copy_compact(out, escape_html);
  if (r) r = in.finish();
  if (!r) {
    out.resize(mark);
    return fail(r.error());
  }
  return {};
}

void append_scanned_string(std::string& out, std::string_view body, bool escape_html) {
  // Start of the bytes not yet copied. Unchanged bytes gather into one run; a replacement first
  // flushes up to i, then writes its escape and moves run past the replaced bytes, which would
  // otherwise be copied as well.
  std::size_t run = 0;
  auto flush = [&](std::size_t upto) {
    if (upto > run) out.append(body.data() + run, upto - run);
  };
  for (std::size_t i = 0; i < body.size();) {
    i = json::skip_plain(body, i, escape_html);
    if (i == body.size()) break;
    const unsigned char c = static_cast<unsigned char>(body[i]);
    if (c == '\\') {
      i += 2;  // an escape stays as written; its second byte is never a quote end
      continue;
    }
    if (c < 0x80) {
      if (escape_html && (c == '<' || c == '>' || c == '&')) {
        flush(i);
        out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
        run = ++i;
        continue;
      }
      // Other ASCII bytes, such as the surrounding quotes, need no change and stay in the run.
      ++i;
      continue;
    }
    text::Rune r = text::decode_rune(body, i);
    if (!r.valid) {
      flush(i);
      out += "\\ufffd";
      // Steps over one byte, so two broken bytes in a row give two replacements, matching the step
      // of Pull::string().
      run = ++i;
      continue;
    }
    if (escape_html && (r.cp == 0x2028 || r.cp == 0x2029)) {
      flush(i);
      out += r.cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += static_cast<std::size_t>(r.len);
      run = i;
      continue;
    }
    i += static_cast<std::size_t>(r.len);
  }
  flush(body.size());
}

Result<std::string> compact(std::string_view raw, bool escape_html) {
  std::string out;
  // A starting size only: dropped white space shrinks the text, while a '<' grows from one byte to
  // six.
  out.reserve(raw.size());
  if (auto r = append_compact(out, raw, escape_html); !r) return fail(r.error());
  return out;
}

Result<std::vector<RawMember>> object_members(std::string_view text, int max_depth) {
  Pull in(text, max_depth);
  // Checked ahead of begin_object() so that a wrong kind of value is reported as ErrSyntax rather
  // than as the ErrRecord that begin_object() would give.
  if (in.next_type() != "object") return fail(Error("json value is not an object").also(ErrSyntax));
  if (auto r = in.begin_object(); !r) return fail(r.error());
  std::vector<RawMember> out;
  std::string_view key;
  for (;;) {
    auto more = in.next_key(key);
    if (!more) return fail(more.error());
    if (!*more) break;
    // The key is copied because its view may point into the scanner's own buffer, which the next
    // decoded key overwrites. The value can stay a view, since skip() slices the input text.
    RawMember m{std::string(key), {}};
    auto raw = in.skip();
    if (!raw) return fail(raw.error());
    m.value = *raw;
    out.push_back(std::move(m));
  }
  if (auto r = in.finish(); !r) return fail(r.error());
  return out;
}

Result<std::vector<std::string_view>> array_elements(std::string_view text, int max_depth) {
  Pull in(text, max_depth);
  if (in.next_type() != "array") return fail(Error("json value is not an array").also(ErrSyntax));
  if (auto r = in.begin_array(); !r) return fail(r.error());
  std::vector<std::string_view> out;
  for (;;) {
    auto more = in.next_element();
    if (!more) return fail(more.error());
    if (!*more) break;
    auto raw = in.skip();
    if (!raw) return fail(raw.error());
    out.push_back(*raw);
  }
  if (auto r = in.finish(); !r) return fail(r.error());
  return out;
}

}  // namespace morvalix::jsonread
