// Masking private values. A text is searched once for all forms of all
// secrets (one RE2 alternation), and the occurrences found are then replaced
// in the order of a form-by-form replacement, longest form first, so a form
// that holds another is masked whole and overlapping secrets give the same
// result as replacing each form in turn. Compiling the alternation of many
// secrets costs far more than a search, and the same project's secrets mask
// every text of an operation, so the last few compiled ones are kept.
#include <algorithm>
#include <array>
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

std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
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

// Writes the JSON value `raw` with its strings masked, object keys sorted and
// numbers as written.
morvalix::Result<void> mask_value(const Matcher& m, std::string_view raw, std::string& out) {
  const char first = raw.empty() ? '\0' : raw.front();
  if (first == '{') {
    auto members = jsonread::object_members(raw);
    if (!members) return fail(members.error());
    // A key given twice keeps its last value, as a map read would.
    std::map<std::string, std::string_view> sorted;
    for (const jsonread::RawMember& mem : *members) sorted[mem.key] = mem.value;
    out += '{';
    bool firstMember = true;
    for (const auto& [key, value] : sorted) {
      if (!firstMember) out += ',';
      firstMember = false;
      json::append_string(out, key, true);
      out += ':';
      if (auto r = mask_value(m, value, out); !r) return r;
    }
    out += '}';
    return {};
  }
  if (first == '[') {
    auto elements = jsonread::array_elements(raw);
    if (!elements) return fail(elements.error());
    out += '[';
    for (std::size_t i = 0; i < elements->size(); ++i) {
      if (i > 0) out += ',';
      if (auto r = mask_value(m, (*elements)[i], out); !r) return r;
    }
    out += ']';
    return {};
  }
  if (first == '"') {
    auto v = jsonread::parse(raw);
    if (!v || !v->is_string()) return fail(morvalix::Error("not a string"));
    json::append_string(out, m.replace(v->get_ref<const std::string&>()), true);
    return {};
  }
  out.append(raw);  // a number as written, true, false or null
  return {};
}

}  // namespace

std::vector<std::string> Forms(const std::vector<std::string>& secrets) {
  std::vector<std::string> forms;
  forms.reserve(secrets.size() * 6);
  for (const std::string& s : secrets) {
    if (s.empty()) continue;
    forms.push_back(s);
    forms.push_back(query_escape(s));
    forms.push_back(path_escape(s));
    forms.push_back(html_escape(s));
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
  // The outer white space is not part of the value.
  std::string_view raw = text::trim_space(json);
  if (!mask_value(*m, raw, out)) return std::string(kInternal);
  return out;
}

Clipped Clip(std::string_view text, const std::vector<std::string>& secrets, std::size_t limit, bool truncated) {
  const auto m = matcher_for(secrets);
  Clipped out{m->replace(text), truncated};
  if (truncated) {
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
