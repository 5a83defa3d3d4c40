#include "server/internal/work/secrets/secrets.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <optional>

namespace morvalix::work::secrets {

namespace {

struct Kind {
  std::string_view name;
  std::string_view pattern;
};

// First match wins: an Anthropic key also has the shape of an OpenAI one.
constexpr std::array<Kind, 8> kKinds{{
    {"private_key", R"(-----BEGIN (?:RSA |EC |DSA |OPENSSH |PGP )?PRIVATE KEY)"},
    {"aws_access_key", R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)"},
    {"github_token", R"(\b(?:gh[pousr]_[A-Za-z0-9]{36,}|github_pat_[A-Za-z0-9_]{60,})\b)"},
    {"slack_token", R"(\bxox[abprs]-[A-Za-z0-9-]{10,}\b)"},
    {"stripe_live_key", R"(\b[rs]k_live_[A-Za-z0-9]{20,}\b)"},
    {"google_api_key", R"(\bAIza[A-Za-z0-9_-]{35}\b)"},
    {"anthropic_key", R"(\bsk-ant-[A-Za-z0-9_-]{20,})"},
    {"openai_key", R"(\bsk-(?:proj-)?[A-Za-z0-9_-]{32,})"},
}};

// One pass over a line tells which kinds match; the table order then picks
// the reported one. Compiled once, by the first scan, never per scan: built
// when the program loads, it cost every start of the server its time.
class Patterns {
 public:
  Patterns() : set_(options(), RE2::UNANCHORED) {
    for (const auto& k : kKinds) set_.Add(k.pattern, nullptr);
    ok_ = set_.Compile();
  }
  std::optional<std::string_view> first(std::string_view line) const {
    if (!ok_) return std::nullopt;
    hits_.clear();
    if (!set_.Match(line, &hits_) || hits_.empty()) return std::nullopt;
    return kKinds[static_cast<std::size_t>(*std::min_element(hits_.begin(), hits_.end()))].name;
  }

 private:
  static RE2::Options options() {
    RE2::Options o;
    o.set_log_errors(false);
    o.set_max_mem(64 << 20);
    return o;
  }
  RE2::Set set_;
  bool ok_ = false;
  // The set's match is const and thread-safe; the index list is per thread.
  static thread_local std::vector<int> hits_;
};
thread_local std::vector<int> Patterns::hits_;

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

bool starts(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::optional<std::int64_t> number(std::string_view s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// "start[,count]" of one side of a hunk header; the count defaults to 1.
bool range(std::string_view field, char sign, std::int64_t& start, std::int64_t& count) {
  if (field.empty() || field[0] != sign) return false;
  field.remove_prefix(1);
  auto comma = field.find(',');
  auto s = number(field.substr(0, comma));
  if (!s) return false;
  start = *s;
  count = 1;
  if (comma != std::string_view::npos) {
    auto c = number(field.substr(comma + 1));
    if (!c) return false;
    count = *c;
  }
  return true;
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\v' || s[i] == '\f')) ++i;
    std::size_t j = i;
    while (j < s.size() && !(s[j] == ' ' || s[j] == '\t' || s[j] == '\r' || s[j] == '\v' || s[j] == '\f')) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// A file name as a header writes it: quotes, the side's prefix and the tab
// git adds after a name with blanks removed.
std::string headerName(std::string_view name, std::string_view side) {
  if (!name.empty() && name.back() == '\t') name.remove_suffix(1);
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
  if (starts(name, side)) name.remove_prefix(side.size());
  return std::string(name);
}

// The new side's name of "diff --git a/X b/Y". Names with blanks are
// ambiguous there; the last " b/" is taken, which is right unless the new
// name itself holds " b/".
std::string gitLineName(std::string_view rest) {
  if (rest.size() >= 2 && rest.back() == '"') {
    auto open = rest.rfind(" \"");
    if (open != std::string_view::npos) return headerName(rest.substr(open + 1), "b/");
  }
  auto at = rest.rfind(" b/");
  if (at == std::string_view::npos) return {};
  return std::string(rest.substr(at + 3));
}

}  // namespace

void write(json::Writer& w, const Leak& l) {
  w.begin_object().member("file", l.file).member("line", l.line).member("kind", l.kind).end_object();
}

std::int64_t hunkStart(std::string_view header) {
  auto f = fields(header);
  if (f.size() < 3) return 0;
  std::string_view side = f[2];
  if (!side.empty() && side[0] == '+') side.remove_prefix(1);
  side = side.substr(0, side.find(','));
  return number(side).value_or(0);
}

bool envFile(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string_view base = path.empty() ? std::string_view(".") : path.substr(path.rfind('/') + 1);
  if (base != ".env" && !starts(base, ".env.")) return false;
  for (std::string_view t : {".example", ".sample", ".template", ".dist", ".defaults"}) {
    if (base.size() >= t.size() && base.substr(base.size() - t.size()) == t) return false;
  }
  return true;
}

std::vector<Leak> Scan(std::string_view diff) {
  std::vector<Leak> out;
  const Patterns& pats = patterns();
  std::string file;
  std::int64_t counter = 0;
  // Lines still due in the hunk being read. Inside a hunk every line is
  // content, so an added line whose text starts "++ " is not a header.
  std::int64_t old_left = 0;
  std::int64_t new_left = 0;
  // The new name of the file section being read, until a "+++ " line or a
  // deletion decides it: an empty or binary new file has no "+++ " line.
  std::string undecided;
  bool env_reported = false;

  auto settle = [&] {
    if (!undecided.empty() && !env_reported && envFile(undecided)) out.push_back({undecided, 1, "env_file"});
    undecided.clear();
  };
  auto added = [&](std::string_view line) {
    if (auto kind = pats.first(line)) out.push_back({file, counter, std::string(*kind)});
    ++counter;
  };

  std::size_t pos = 0;
  while (pos <= diff.size()) {
    auto nl = diff.find('\n', pos);
    if (nl == std::string_view::npos) nl = diff.size();
    const std::string_view line = diff.substr(pos, nl - pos);
    pos = nl + 1;
    if (nl == diff.size() && line.empty()) break;

    if (old_left > 0 || new_left > 0) {
      const char c = line.empty() ? ' ' : line[0];
      if (c == '+') {
        added(line);
        --new_left;
        continue;
      }
      if (c == '-') {
        --old_left;
        continue;
      }
      if (c == ' ') {
        ++counter;
        --old_left;
        --new_left;
        continue;
      }
      if (c == '\\') continue;  // "\ No newline at end of file"
      // The counts promised more than came: the hunk is over.
      old_left = new_left = 0;
    }

    if (starts(line, "diff --git ")) {
      settle();
      undecided = gitLineName(line.substr(11));
      env_reported = false;
      continue;
    }
    if (starts(line, "deleted file mode")) {
      undecided.clear();
      continue;
    }
    if (starts(line, "+++ ")) {
      std::string name = headerName(line.substr(4), "b/");
      undecided.clear();
      if (name == "/dev/null") continue;
      file = std::move(name);
      if (!env_reported && envFile(file)) {
        out.push_back({file, 1, "env_file"});
        env_reported = true;
      }
      continue;
    }
    if (starts(line, "--- ")) continue;
    if (starts(line, "@@ ")) {
      counter = hunkStart(line);
      auto f = fields(line);
      std::int64_t os = 0, oc = 0, ns = 0, nc = 0;
      if (f.size() >= 3 && range(f[1], '-', os, oc) && range(f[2], '+', ns, nc)) {
        old_left = std::max<std::int64_t>(oc, 0);
        new_left = std::max<std::int64_t>(nc, 0);
      }
      continue;
    }
    if (!line.empty() && line[0] == '+') {
      added(line);
      continue;
    }
    if (!line.empty() && line[0] == '-') continue;
    ++counter;
  }
  settle();
  return out;
}

}  // namespace morvalix::work::secrets
