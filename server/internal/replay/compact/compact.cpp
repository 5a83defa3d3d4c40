#include "server/internal/replay/compact/compact.h"

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <unordered_set>

#include "common/json/json.h"
#include "common/jsonread/parse.h"
#include "server/internal/replay/compact/latest/latest.h"
#include "server/internal/replay/trim/trim.h"

namespace morvalix::replay::compact {

namespace {

// A decoded payload: each member's written text and its parsed value. A key
// given twice keeps its last value.
struct Member {
  std::string raw;
  json::Ordered value;
};
using Payload = std::map<std::string, Member>;

bool decoded_type(std::string_view t) {
  return t == "message.started" || t == "message.delta" || t == "message.snapshot" || t == "message.completed" ||
         t == "tool.started" || t == "tool.updated" || t == "tool.completed";
}

std::optional<Payload> decode(const std::string& text) {
  auto raw = jsonread::object_members(text);
  if (!raw) return std::nullopt;
  Payload p;
  for (auto& m : *raw) {
    auto v = jsonread::parse(m.value, {.duplicates = jsonread::Duplicates::last_wins});
    if (!v) return std::nullopt;
    p[m.key] = Member{std::string(m.value), std::move(*v)};
  }
  return p;
}

struct Input {
  const contract::Envelope* env;
  Payload payload;  // empty when not decoded

  std::string text(const std::string& name) const {
    auto it = payload.find(name);
    if (it == payload.end() || !it->second.value.is_string()) return {};
    return it->second.value.get<std::string>();
  }
  std::int64_t number(const std::string& name) const {
    auto it = payload.find(name);
    if (it == payload.end()) return 0;
    const auto& v = it->second.value;
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      return u > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return 0;
  }
};

struct Owner {
  std::string thread, run, id;
  auto operator<=>(const Owner&) const = default;
};

struct PartProof {
  std::int64_t revision = 0;
  std::int64_t covered = -1;
  std::vector<std::size_t> deltas;
};

struct MessageProof {
  bool started = false;
  std::map<std::string, PartProof> parts;
};

class Folder {
 public:
  Folder(std::vector<Input> in, FoldLimit limit)
      : in_(std::move(in)), limit_(limit), eligible_(in_.size(), false), covered_(in_.size(), false) {}

  std::vector<contract::Envelope> run() {
    prove();
    exclude_reused_owners();
    return fold_all();
  }

 private:
  using RunKey = std::pair<std::string, std::string>;

  void prove() {
    std::set<RunKey> terminal, accepted;
    for (std::size_t i = 0; i < in_.size(); ++i) {
      const auto& e = *in_[i].env;
      RunKey rk{e.thread_id, e.run_id};
      if (terminal.contains(rk)) continue;
      if (e.is_terminal()) {
        terminal.insert(rk);
        continue;
      }
      if (e.type == "run.accepted") accepted.insert(rk);
      if (!accepted.contains(rk)) continue;
      message(i);
      tool(i);
    }
  }

  void complete(MessageProof& m) {
    for (auto& [_, part] : m.parts) {
      for (auto d : part.deltas) eligible_[d] = m.started && covered_[d];
    }
  }

  void message(std::size_t i) {
    const auto& in = in_[i];
    const auto& e = *in.env;
    std::string mid = in.text("message_id");
    if (mid.empty()) return;
    Owner key{e.thread_id, e.run_id, mid};
    auto [it, fresh] = messages_.try_emplace(key);
    auto& m = it->second;
    if (fresh) m.started = e.type == "message.started";
    if (e.type == "message.started") return;
    if (e.type == "message.completed") {
      complete(m);
      return;
    }
    std::string pid = in.text("part_id");
    if (pid.empty()) return;
    auto p = m.parts.find(pid);
    if (p == m.parts.end()) {
      // A snapshot that opens a further part means the deltas seen so far
      // cannot be proven against one content: nothing of the message folds.
      if (e.type == "message.snapshot" && !m.parts.empty()) {
        m.started = false;
        complete(m);
      }
      p = m.parts.emplace(pid, PartProof{}).first;
    }
    auto& part = p->second;
    const auto seq = static_cast<std::int64_t>(e.seq);
    if (e.type == "message.delta") {
      part.deltas.push_back(i);
      covered_[i] = part.covered >= seq;
    } else if (e.type == "message.snapshot") {
      auto rev = in.number("content_revision");
      if (rev > part.revision) {
        part.revision = rev;
        part.covered = in.number("covers_seq");
        for (auto d : part.deltas) {
          if (static_cast<std::int64_t>(in_[d].env->seq) <= part.covered) covered_[d] = true;
        }
      }
    }
  }

  void tool(std::size_t i) {
    const auto& in = in_[i];
    const auto& e = *in.env;
    std::string id = in.text("tool_call_id");
    if (id.empty()) return;
    Owner key{e.thread_id, e.run_id, id};
    if (e.type == "tool.started") {
      tools_[key].clear();
      return;
    }
    auto it = tools_.find(key);
    if (it == tools_.end()) return;
    if (e.type == "tool.updated") {
      it->second.push_back(i);
    } else if (e.type == "tool.completed") {
      for (auto p : it->second) eligible_[p] = true;
      tools_.erase(it);
    }
  }

  // An id that two runs of one thread use proves nothing about either run.
  void exclude_reused_owners() {
    struct Identity {
      std::string thread, id, kind;
      auto operator<=>(const Identity&) const = default;
    };
    std::map<Identity, std::string> first;
    std::set<Identity> reused;
    static const std::string kinds[] = {"message_id", "tool_call_id"};
    for (const auto& in : in_) {
      for (const auto& k : kinds) {
        auto t = in.text(k);
        if (t.empty()) continue;
        Identity id{in.env->thread_id, t, k};
        auto [it, fresh] = first.try_emplace(id, in.env->run_id);
        if (!fresh && it->second != in.env->run_id) reused.insert(id);
      }
    }
    if (reused.empty()) return;
    for (std::size_t i = 0; i < in_.size(); ++i) {
      for (const auto& k : kinds) {
        auto t = in_[i].text(k);
        if (!t.empty() && reused.contains(Identity{in_[i].env->thread_id, t, k})) eligible_[i] = false;
      }
    }
  }

  bool supported(std::size_t i) const {
    const auto& in = in_[i];
    const auto& t = in.env->type;
    static constexpr std::string_view kDelta[] = {"message_id", "part_id", "text"};
    static constexpr std::string_view kTool[] = {"tool_call_id", "args_text_delta", "output_delta", "args"};
    std::span<const std::string_view> allowed;
    if (t == "message.delta") {
      allowed = kDelta;
    } else if (t == "tool.updated") {
      allowed = kTool;
    } else {
      return false;
    }
    for (const auto& [k, m] : in.payload) {
      bool ok = false;
      for (auto a : allowed) ok = ok || a == k;
      if (!ok) return false;
      if (k != "args" && !m.value.is_string()) return false;
    }
    return true;
  }

  bool adjacent(std::size_t a, std::size_t b) const {
    const auto& x = *in_[a].env;
    const auto& y = *in_[b].env;
    if (x.type != y.type || x.thread_id != y.thread_id || x.run_id != y.run_id || x.project_id != y.project_id ||
        x.stream_epoch != y.stream_epoch || x.schema_version != y.schema_version) {
      return false;
    }
    if (!(x.server_cursor < y.server_cursor) || !(x.seq < y.seq) || !supported(b)) return false;
    for (const char* k : {"message_id", "part_id", "tool_call_id"}) {
      if (in_[a].text(k) != in_[b].text(k)) return false;
    }
    return true;
  }

  std::int64_t text_size(std::size_t i) const {
    if (limit_.TextBytes <= 0) return 0;
    return static_cast<std::int64_t>(json_text_size(in_[i].text("text")));
  }

  contract::Envelope fold(std::size_t from, std::size_t to) const {
    const auto& last = in_[to - 1];
    Payload p = last.payload;
    auto set_string = [&](const std::string& k, const std::string& s) {
      std::string quoted;
      json::append_string(quoted, s);
      p[k] = Member{std::move(quoted), s};
    };
    auto concat = [&](const std::string& k) {
      std::string all;
      for (auto i = from; i < to; ++i) all += in_[i].text(k);
      set_string(k, all);
    };
    if (last.env->type == "message.delta") {
      concat("text");
    } else {
      concat("args_text_delta");
      concat("output_delta");
      p.erase("args");
      for (auto i = from; i < to; ++i) {
        auto it = in_[i].payload.find("args");
        if (it != in_[i].payload.end() && it->second.value.is_object()) p["args"] = it->second;
      }
    }
    std::string out = "{";
    bool first = true;
    for (const auto& [k, m] : p) {
      if (!first) out += ',';
      first = false;
      json::append_string(out, k);
      out += ':';
      auto c = jsonread::compact(m.raw);
      out += c ? *c : m.raw;
    }
    out += '}';
    contract::Envelope e = *last.env;
    e.payload = std::move(out);
    return e;
  }

  std::vector<contract::Envelope> fold_all() const {
    std::vector<contract::Envelope> out;
    out.reserve(in_.size());
    std::size_t pos = 0;
    const auto n = in_.size();
    while (pos < n) {
      std::int64_t total = text_size(pos);
      std::size_t j = pos + 1;
      if (eligible_[pos] && supported(pos)) {
        while (j < n && static_cast<std::int64_t>(j - pos) < limit_.Events && eligible_[j] && adjacent(j - 1, j)) {
          auto size = text_size(j);
          if (limit_.TextBytes > 0 && total + size > limit_.TextBytes) break;
          total += size;
          ++j;
        }
      }
      if (j - pos >= 2) {
        out.push_back(fold(pos, j));
      } else {
        out.push_back(*in_[pos].env);
      }
      pos = j;
    }
    return latest::Backlog(out);
  }

  std::vector<Input> in_;
  FoldLimit limit_;
  std::vector<bool> eligible_;
  std::vector<bool> covered_;
  std::map<Owner, MessageProof> messages_;
  std::map<Owner, std::vector<std::size_t>> tools_;
};

std::vector<Input> inputs(const std::vector<contract::Envelope>& a, const std::vector<contract::Envelope>* b) {
  std::vector<Input> in;
  in.reserve(a.size() + (b ? b->size() : 0));
  auto add = [&](const contract::Envelope& e) {
    Input x{&e, {}};
    if (decoded_type(e.type)) {
      if (auto p = decode(e.payload)) x.payload = std::move(*p);
    }
    in.push_back(std::move(x));
  };
  for (const auto& e : a) add(e);
  if (b) {
    for (const auto& e : *b) add(e);
  }
  return in;
}

}  // namespace

std::size_t json_text_size(std::string_view s) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': case '\\': case '\n': case '\r': case '\t': case '\b': case '\f':
          n += 2;
          break;
        case '<': case '>': case '&':
          n += 6;
          break;
        default:
          n += c < 0x20 ? 6 : 1;
      }
      ++i;
      continue;
    }
    // A UTF-8 sequence: its length from the lead byte, then the checks that
    // refuse overlong forms, surrogates and values past U+10FFFF.
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    }
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (ok) {
      if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
        ok = false;
      }
    }
    if (!ok) {
      n += 6;
      ++i;
      continue;
    }
    n += (cp == 0x2028 || cp == 0x2029) ? 6 : len;
    i += len;
  }
  return n;
}

std::vector<contract::Envelope> Backlog(const std::vector<contract::Envelope>& envelopes) {
  FoldLimit limit{static_cast<int>(envelopes.size()), 0};
  return trim::Backlog(Folder(inputs(envelopes, nullptr), limit).run());
}

std::vector<contract::Envelope> WithOwnershipBounded(const std::vector<contract::Envelope>& envelopes,
                                                     const std::vector<contract::Envelope>& owners, FoldLimit limit) {
  auto folded = Folder(inputs(envelopes, &owners), limit).run();
  std::unordered_set<std::string> mine;
  for (const auto& e : envelopes) mine.insert(e.event_id);
  std::vector<contract::Envelope> out;
  out.reserve(folded.size());
  for (auto& e : folded) {
    if (mine.contains(e.event_id)) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace morvalix::replay::compact
