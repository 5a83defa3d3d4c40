// Masking private values. A text is searched once for all forms of all
// secrets (one RE2 alternation), and the occurrences found are then replaced
// in the order of a form-by-form replacement, longest form first, so a form
// that holds another is masked whole and overlapping secrets give the same
// result as replacing each form in turn. Compiling the alternation of many
// secrets costs far more than a search, and the same project's secrets mask
// every text of an operation, so the last few compiled ones are kept.
#include <algorithm>
#include <array>
#include <charconv>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include <re2/re2.h>

#include "common/jsonread/parse.h"
#include "common/text/text.h"
#include "server/internal/apitool/env/env.h"

namespace morvalix::apitool::env {
namespace {

// Room for the alternation of many long secrets; the search falls back to
// one pass per form when even this is not enough.
constexpr int64_t kMatcherMemory = 64 << 20;
// Compiled matchers kept, most recently used first.
constexpr std::size_t kKeptMatchers = 8;

std::string path_escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  constexpr std::string_view kKept = "-_.~$&+:=@";
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
        kKept.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
  return out;
}

std::string unquoted(std::string quoted) { return quoted.substr(1, quoted.size() - 2); }

std::string json_inside(std::string_view s) {
  std::string out;
  json::append_string(out, s, true);
  return unquoted(std::move(out));
}

// The forms, longest first, each once: a second replacement of the same form
// finds nothing the first left.
std::vector<std::string> distinct_forms(const std::vector<std::string>& secrets) {
  std::vector<std::string> forms = Forms(secrets);
  std::vector<std::string> out;
  for (std::string& f : forms) {
    if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(std::move(f));
  }
  return out;
}

class Matcher {
 public:
  explicit Matcher(const std::vector<std::string>& secrets) : forms_(distinct_forms(secrets)) {
    if (forms_.empty()) return;
    std::string pattern;
    for (std::size_t i = 0; i < forms_.size(); ++i) {
      if (i > 0) pattern += '|';
      pattern += RE2::QuoteMeta(forms_[i]);
      by_first_[static_cast<unsigned char>(forms_[i][0])].push_back(i);
    }
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);  // bytes, whatever their encoding
    opts.set_log_errors(false);
    opts.set_max_mem(kMatcherMemory);
    re_ = std::make_unique<RE2>(pattern, opts);
    if (!re_->ok()) re_.reset();
  }

  bool empty() const { return forms_.empty(); }
  const std::vector<std::string>& forms() const { return forms_; }

  std::string replace(std::string_view s) const {
    if (forms_.empty() || s.empty()) return std::string(s);
    // Every occurrence of every form, overlapping ones included: (form, start).
    std::vector<std::pair<std::size_t, std::size_t>> found;
    if (re_) {
      std::size_t pos = 0;
      re2::StringPiece m;
      const re2::StringPiece text(s.data(), s.size());
      while (pos < s.size() && re_->Match(text, pos, s.size(), RE2::UNANCHORED, &m, 1)) {
        const auto start = static_cast<std::size_t>(m.data() - s.data());
        for (std::size_t f : by_first_[static_cast<unsigned char>(s[start])]) {
          if (s.substr(start).starts_with(forms_[f])) found.emplace_back(f, start);
        }
        pos = start + 1;
      }
    } else {
      for (std::size_t f = 0; f < forms_.size(); ++f) {
        for (auto at = s.find(forms_[f]); at != std::string_view::npos; at = s.find(forms_[f], at + 1)) {
          found.emplace_back(f, at);
        }
      }
    }
    if (found.empty()) return std::string(s);
    std::sort(found.begin(), found.end());

    // Form by form, longest first: an occurrence is replaced when it does not
    // touch a byte already masked, left to right without overlapping itself.
    std::vector<char> masked(s.size(), 0);
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // (start, length)
    std::size_t i = 0;
    while (i < found.size()) {
      const std::size_t f = found[i].first;
      const std::size_t len = forms_[f].size();
      std::size_t free_from = 0;
      for (; i < found.size() && found[i].first == f; ++i) {
        const std::size_t start = found[i].second;
        if (start < free_from) continue;
        if (std::find(masked.begin() + static_cast<std::ptrdiff_t>(start),
                      masked.begin() + static_cast<std::ptrdiff_t>(start + len), 1) !=
            masked.begin() + static_cast<std::ptrdiff_t>(start + len)) {
          continue;
        }
        std::fill_n(masked.begin() + static_cast<std::ptrdiff_t>(start), len, 1);
        spans.emplace_back(start, len);
        free_from = start + len;
      }
    }
    std::sort(spans.begin(), spans.end());
    std::string out;
    out.reserve(s.size());
    std::size_t at = 0;
    for (const auto& [start, len] : spans) {
      out.append(s.substr(at, start - at));
      out.append(kMask);
      at = start + len;
    }
    out.append(s.substr(at));
    return out;
  }

 private:
  std::vector<std::string> forms_;
  std::array<std::vector<std::size_t>, 256> by_first_;
  std::unique_ptr<RE2> re_;
};

// The matcher of a list of secrets, compiled once while it stays in use.
std::shared_ptr<const Matcher> matcher_for(const std::vector<std::string>& secrets) {
  // Each secret with its length first, so two lists never share a key.
  std::string key;
  for (const std::string& s : secrets) {
    key += std::to_string(s.size());
    key += ':';
    key += s;
  }
  static std::mutex mu;
  static std::list<std::pair<std::string, std::shared_ptr<const Matcher>>> kept;
  {
    std::lock_guard lock(mu);
    for (auto it = kept.begin(); it != kept.end(); ++it) {
      if (it->first == key) {
        kept.splice(kept.begin(), kept, it);
        return kept.front().second;
      }
    }
  }
  auto made = std::make_shared<const Matcher>(secrets);
  std::lock_guard lock(mu);
  kept.emplace_front(std::move(key), made);
  if (kept.size() > kKeptMatchers) kept.pop_back();
  return made;
}

// Writes a JSON text that has been checked to be one valid value with its
// strings masked, object keys sorted (a key given twice keeps its last value,
// as a map read would) and numbers as written. One pass over the text: each
// object's members are written to a scratch buffer and then copied out in key
// order, rather than every level scanning its whole subtree again.
class Masking {
 public:
  Masking(const Matcher& m, std::string_view text) : m_(m), s_(text) {}

  morvalix::Result<void> run(std::string& out) {
    if (auto r = value(out); !r) return r;
    skip_ws();
    if (pos_ != s_.size()) return fail(morvalix::Error("trailing data"));
    return {};
  }

 private:
  static morvalix::Error malformed() { return morvalix::Error("malformed json"); }

  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  morvalix::Result<void> value(std::string& out) {
    skip_ws();
    if (pos_ >= s_.size()) return fail(malformed());
    switch (s_[pos_]) {
      case '{': return object(out);
      case '[': return array(out);
      case '"': {
        std::string decoded;
        auto text = string(decoded);
        if (!text) return fail(text.error());
        if (m_.empty()) {
          json::append_string(out, *text, true);
        } else {
          json::append_string(out, m_.replace(*text), true);
        }
        return {};
      }
      default: {
        // A number as written, true, false or null.
        const std::size_t start = pos_;
        while (pos_ < s_.size() && s_[pos_] != ',' && s_[pos_] != ']' && s_[pos_] != '}' && s_[pos_] != ' ' &&
               s_[pos_] != '\t' && s_[pos_] != '\n' && s_[pos_] != '\r') {
          ++pos_;
        }
        out.append(s_.substr(start, pos_ - start));
        return {};
      }
    }
  }

  // The decoded text of the string at pos_. Most strings hold no escape and
  // are valid UTF-8, so they are their own decoded text; the others go
  // through the strict reader, which decodes escapes and turns invalid bytes
  // into U+FFFD.
  morvalix::Result<std::string_view> string(std::string& scratch) {
    const std::size_t start = pos_++;
    bool plain = true;
    while (pos_ < s_.size() && s_[pos_] != '"') {
      if (s_[pos_] == '\\') {
        plain = false;
        ++pos_;
      }
      ++pos_;
    }
    if (pos_ >= s_.size()) return fail(malformed());
    ++pos_;
    const std::string_view body = s_.substr(start + 1, pos_ - start - 2);
    if (plain && text::valid_utf8(body)) return body;
    auto v = jsonread::parse(s_.substr(start, pos_ - start));
    if (!v || !v->is_string()) return fail(morvalix::Error("not a string"));
    scratch = v->get_ref<const std::string&>();
    return std::string_view(scratch);
  }

  morvalix::Result<void> object(std::string& out) {
    ++pos_;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      out += "{}";
      return {};
    }
    // Each nesting level keeps its scratch space from one object to the next.
    if (levels_.size() <= depth_) levels_.emplace_back();
    Level& lv = levels_[depth_++];
    lv.members.clear();
    lv.body.clear();
    while (true) {
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != '"') return fail(malformed());
      Member mem;
      auto key = string(mem.owned);
      if (!key) return fail(key.error());
      // A key read in place points into the text, a decoded one into owned.
      mem.decoded = key->data() == mem.owned.data();
      if (!mem.decoded) mem.plain = *key;
      mem.from = lv.body.size();
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != ':') return fail(malformed());
      ++pos_;
      if (auto r = value(lv.body); !r) return r;
      mem.to = lv.body.size();
      lv.members.push_back(std::move(mem));
      skip_ws();
      if (pos_ >= s_.size()) return fail(malformed());
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] != '}') return fail(malformed());
      ++pos_;
      break;
    }
    // Equal keys keep their written order, so the last of each run is the
    // value that stands.
    auto& members = lv.members;
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return a.key() < b.key(); });
    out += '{';
    bool first = true;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && members[i + 1].key() == members[i].key()) continue;
      if (!first) out += ',';
      first = false;
      json::append_string(out, members[i].key(), true);
      out += ':';
      out.append(lv.body, members[i].from, members[i].to - members[i].from);
    }
    out += '}';
    --depth_;
    return {};
  }

  morvalix::Result<void> array(std::string& out) {
    ++pos_;
    out += '[';
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      out += ']';
      return {};
    }
    while (true) {
      if (auto r = value(out); !r) return r;
      skip_ws();
      if (pos_ >= s_.size()) return fail(malformed());
      if (s_[pos_] == ',') {
        ++pos_;
        out += ',';
        continue;
      }
      if (s_[pos_] != ']') return fail(malformed());
      ++pos_;
      out += ']';
      return {};
    }
  }

  struct Member {
    std::string_view plain;  // a key without escapes, in the text itself
    std::string owned;       // a key that had to be decoded
    bool decoded = false;
    std::size_t from = 0, to = 0;  // the written value in the level's body
    std::string_view key() const { return decoded ? std::string_view(owned) : plain; }
  };
  struct Level {
    std::vector<Member> members;
    std::string body;
  };

  const Matcher& m_;
  std::string_view s_;
  std::size_t pos_ = 0;
  // Stable under growth, so a level stays put while deeper ones are added.
  std::deque<Level> levels_;
  std::size_t depth_ = 0;
};

// Writes the tool's largest records the way MaskJSON turns their encoded
// JSON around: keys in sorted order, every string value masked, an invalid
// byte as U+FFFD itself rather than its escape (MaskJSON masks decoded text
// and writes it back). A batch answer is the biggest text the tool masks, and
// going through its JSON meant encoding it, checking it and reading it back.
// Each writer lists its record's members in byte order of their keys, with
// the omit rules of the record's own writer; the keys are plain ASCII and
// are written as they are.
class SortedWriter {
 public:
  explicit SortedWriter(const Matcher& m) : m_(m) {}

  std::string take() { return std::move(out_); }
  void reserve(std::size_t n) { out_.reserve(n); }

  void write(const Header& v) {
    key("name", true);
    text(v.name);
    key("value");
    text(v.value);
    out_ += '}';
  }

  void write(const Check& v) {
    key("expected", true);
    text(v.expected);
    key("expr");
    text(v.expr);
    key("got");
    text(v.got);
    key("pass");
    boolean(v.pass);
    out_ += '}';
  }

  void write(const apitool::Result& v) {
    key("body", true);
    text(v.body);
    key("bodyTruncated");
    boolean(v.body_truncated);
    text_if("code", v.code);
    text_if("contentType", v.content_type);
    text_if("detail", v.detail);
    key("env");
    text(v.env);
    list("expects", v.expects);
    list("headers", v.headers);
    key("id");
    text(v.id);
    key("method");
    text(v.method);
    int_if("ms", v.ms);
    int_if("size", v.size);
    key("state");
    text(v.state);
    int_if("status", v.status);
    text_if("statusText", v.status_text);
    key("url");
    text(v.url);
    out_ += '}';
  }

  void write(const Batch& v) {
    key("env", true);
    text(v.env);
    key("errors");
    integer(v.errors);
    key("failed");
    integer(v.failed);
    key("ms");
    integer(v.ms);
    key("passed");
    integer(v.passed);
    list("results", v.results);
    key("skipped");
    integer(v.skipped);
    out_ += '}';
  }

 private:
  // A member's key; the first one opens its object.
  void key(std::string_view name, bool first = false) {
    out_ += first ? "{\"" : ",\"";
    out_ += name;
    out_ += "\":";
  }

  void text(std::string_view v) {
    // Each invalid byte becomes U+FFFD, as decoding the JSON would make it.
    if (!text::valid_utf8(v)) return masked(text::to_utf8(text::to_utf32(v)));
    masked(v);
  }

  void masked(std::string_view v) {
    if (m_.empty()) {
      json::append_string(out_, v, true);
    } else {
      json::append_string(out_, m_.replace(v), true);
    }
  }

  void text_if(std::string_view name, const std::string& v) {
    if (v.empty()) return;
    key(name);
    text(v);
  }

  void integer(std::int64_t v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, static_cast<std::size_t>(end - buf));
  }

  void int_if(std::string_view name, std::int64_t v) {
    if (v == 0) return;
    key(name);
    integer(v);
  }

  void boolean(bool v) { out_ += v ? "true" : "false"; }

  template <class T>
  void list(std::string_view name, const std::vector<T>& items) {
    key(name);
    out_ += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out_ += ',';
      write(items[i]);
    }
    out_ += ']';
  }

  const Matcher& m_;
  std::string out_;
};

}  // namespace

std::vector<std::string> Forms(const std::vector<std::string>& secrets) {
  std::vector<std::string> forms;
  forms.reserve(secrets.size() * 6);
  for (const std::string& s : secrets) {
    if (s.empty()) continue;
    forms.push_back(s);
    forms.push_back(query_escape(s));
    forms.push_back(path_escape(s));
    forms.push_back(text::html_escape(s));
    forms.push_back(json_inside(s));
    forms.push_back(unquoted(text::quote(s)));
  }
  std::stable_sort(forms.begin(), forms.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return forms;
}

std::string Text(std::string_view s, const std::vector<std::string>& secrets) {
  if (secrets.empty()) return std::string(s);
  return matcher_for(secrets)->replace(s);
}

std::string MaskJSON(std::string_view json, const std::vector<std::string>& secrets) {
  static constexpr std::string_view kInternal = R"({"code":"api_internal"})";
  if (!jsonread::valid(json)) return std::string(kInternal);
  const auto m = matcher_for(secrets);
  std::string out;
  out.reserve(json.size());
  if (!Masking(*m, json).run(out)) return std::string(kInternal);
  return out;
}

std::string Mask(const apitool::Result& record, const std::vector<std::string>& secrets) {
  SortedWriter w(*matcher_for(secrets));
  w.write(record);
  return w.take();
}

std::string Mask(const Batch& record, const std::vector<std::string>& secrets) {
  SortedWriter w(*matcher_for(secrets));
  // About what a result without its body takes, so the text grows once or twice.
  constexpr std::size_t kPerResult = 512;
  std::size_t size = kPerResult;
  for (const apitool::Result& r : record.results) size += kPerResult + r.body.size();
  w.reserve(size);
  w.write(record);
  return w.take();
}

Clipped Clip(std::string_view text, const std::vector<std::string>& secrets, std::size_t limit, bool truncated) {
  // Nothing to hide: no matcher to look up, and the text needs only its cut.
  const auto m = secrets.empty() ? nullptr : matcher_for(secrets);
  Clipped out{m ? m->replace(text) : std::string(text), truncated};
  if (m && truncated) {
    // The head of a longer text may end with the first bytes of a secret.
    for (const std::string& form : m->forms()) {
      for (std::size_t n = std::min(form.size() - 1, out.text.size()); n >= 1; --n) {
        if (std::string_view(out.text).ends_with(std::string_view(form).substr(0, n))) {
          out.text.resize(out.text.size() - n);
          out.text += kMask;
          break;
        }
      }
    }
  }
  if (out.text.size() > limit) {
    out.text.resize(limit);
    out.truncated = true;
  }
  // Keep the longest prefix that is valid UTF-8: a character cut at the
  // limit, and whatever follows the first invalid byte, are dropped.
  if (text::valid_utf8(out.text)) return out;
  std::size_t i = 0;
  while (i < out.text.size()) {
    text::Rune r = text::decode_rune(out.text, i);
    if (!r.valid) break;
    i += static_cast<std::size_t>(r.len);
  }
  out.text.resize(i);
  return out;
}

}  // namespace morvalix::apitool::env
