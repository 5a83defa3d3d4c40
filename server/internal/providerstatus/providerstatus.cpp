#include "server/internal/providerstatus/providerstatus.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "common/text/text.h"

namespace morvalix::providerstatus {

namespace {

// The first kMaxDetail code points, each invalid byte read as U+FFFD.
std::string clip_detail(std::string_view s) {
  std::string out;
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size() && n < kMaxDetail; ++n) {
    auto r = text::decode_rune(s, i);
    text::append_utf8(out, r.valid ? r.cp : U'\uFFFD');
    i += r.len > 0 ? static_cast<std::size_t>(r.len) : 1;
  }
  return out;
}

// Invalid UTF-8 read as U+FFFD, as the runner's own decoder would, so a
// failure with a mangled detail still records the provider's status.
std::string valid_text(std::string_view s) {
  if (text::valid_utf8(s)) return std::string(s);
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    auto r = text::decode_rune(s, i);
    text::append_utf8(out, r.valid ? r.cp : U'\uFFFD');
    i += r.len > 0 ? static_cast<std::size_t>(r.len) : 1;
  }
  return out;
}

}  // namespace

void write_json(json::Writer& w, const Status& s) {
  w.begin_object();
  w.member("code", s.Code);
  w.member("at", s.At);
  if (!s.Detail.empty()) w.member("detail", s.Detail);
  w.end_object();
}

void Tracker::Observe(const std::string& provider, const contract::Envelope& env) {
  if (provider.empty()) return;
  if (env.type == "run.completed") {
    Clear(provider);
    return;
  }
  if (env.type != "run.failed") return;
  // Decoded before the lock: the lock covers the map operation only.
  auto j = nlohmann::json::parse(valid_text(env.payload), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return;
  auto text = [&](const char* name) -> std::optional<std::string> {
    auto it = j.find(name);
    if (it == j.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto code = text("code");
  auto detail = text("detail");
  if (!code || !detail) return;
  if (*code != kQuotaExceeded && *code != kAuthRequired) return;
  providerstatus::Status st{*code, env.occurred_at, clip_detail(*detail)};
  std::unique_lock lock(mu_);
  statuses_[provider] = std::move(st);
}

void Tracker::Clear(const std::string& provider) {
  std::unique_lock lock(mu_);
  statuses_.erase(provider);
}

std::pair<Status, bool> Tracker::Status(const std::string& provider) const {
  std::shared_lock lock(mu_);
  auto it = statuses_.find(provider);
  if (it == statuses_.end()) return {providerstatus::Status{}, false};
  return {it->second, true};
}

std::shared_ptr<Tracker> New() { return std::make_shared<Tracker>(); }

Result<std::string> EncodeProviders(const std::vector<contract::Provider>& providers,
                                    const ProviderStatuses* statuses) {
  std::string out = "{\"providers\":[";
  bool first = true;
  for (const auto& p : providers) {
    json::Writer pw;
    if (auto r = contract::write(pw, p); !r) return fail(r.error().wrap("encode provider " + p.id));
    std::string one = pw.take();
    if (statuses) {
      auto [st, ok] = statuses->Status(p.id);
      if (ok && !one.empty() && one.back() == '}') {
        // The description is an object written by the shared encoder; the
        // status goes in as its last member.
        json::Writer sw;
        write_json(sw, st);
        one.pop_back();
        if (one.back() != '{') one += ',';
        one += "\"status\":" + sw.take() + "}";
      }
    }
    if (!first) out += ',';
    first = false;
    out += one;
  }
  out += "]}";
  return out;
}

}  // namespace morvalix::providerstatus
