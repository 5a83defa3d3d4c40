/*
 * Serves the backup status, snapshots on demand, replica copies and settings changes over HTTP.
 * Handlers reach the backup service through the Backups interface, and after a successful call
 * they read the status anew, so the reply shows the state after the action. A settings body is
 * first decoded into a full backup::Settings, and the service then judges its values. Failures
 * become a status and a short code, chosen mainly by matching sentinel errors.
 */
#include "server/internal/httpapi/systemapi/backups.h"

#include "common/jsonread/parse.h"
#include "common/jsonread/strict.h"
#include "common/log/log.h"
#include "common/time/time.h"
#include "server/internal/httpapi/reply/reply.h"

namespace morvalix::systemapi {

namespace {

class ServiceAdapter final : public Backups {
 public:
  explicit ServiceAdapter(std::shared_ptr<backup::Service> svc) : svc_(std::move(svc)) {}
  backup::Status status() override { return svc_->status(); }
  // The time is read on each call, so every snapshot request passes its own moment to the service.
  Result<std::string> take(const Context& ctx) override { return svc_->Take(ctx, false, timefmt::now()); }
  Result<void> copy_now(const Context& ctx) override { return svc_->CopyNow(ctx); }
  Result<void> update(backup::Settings s) override { return svc_->Update(std::move(s)); }

 private:
  std::shared_ptr<backup::Service> svc_;
};

// Carries the request's stop signal into the service, so that a long snapshot or copy call can
// learn that its request has ended.
Context request_context(const http::Request& r) { return Context::Background().with_stop(r.stop); }

void answer_status(http::ResponseWriter& w, Backups& b) { httpapi::reply::JSONText(w, 200, backup::EncodeStatus(b.status())); }

// The settings body: a missing or null member reads as its zero value, as
// the settings file does, so a body without `time`, `daily` or
// `pre_migration` fails validation instead of keeping old values unseen.
Result<backup::Settings> decode_settings(const http::Request& r) {
  // Size comes first, then text and nesting depth, so the parser below does not run on a body that
  // breaks these limits.
  if (r.body.size() > httpapi::reply::kMaxBody) return fail("http: request body too large");
  if (auto clean = jsonread::check_text(r.body, httpapi::reply::kMaxBodyDepth); !clean) return fail(clean.error());
  // With exceptions turned off, bad JSON gives a discarded value instead of a throw. Valid JSON
  // that is not an object, such as ["03:00"], is refused with it.
  const json::Value v = json::Value::parse(r.body, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return fail("invalid json");
  backup::Settings s{"", "", "", 0, 0};
  auto text = [&](const char* key, std::string& into) -> Result<void> {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return {};
    if (!it->is_string()) return fail(std::string("json: ") + key + " is not text");
    into = it->get<std::string>();
    return {};
  };
  auto integer = [&](const char* key, std::int64_t& into) -> Result<void> {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return {};
    // Refuses "7" and also 7.0, which the parser stores as a float.
    if (!it->is_number_integer()) return fail(std::string("json: ") + key + " is not an integer");
    into = it->get<std::int64_t>();
    return {};
  };
  // All five readers run while the list is built; the loop then returns the first error in this
  // order. Each reader writes its own field, so none depends on another.
  for (auto r2 : {text("folder", s.folder), text("scope", s.scope), text("time", s.time),
                  integer("daily", s.daily), integer("pre_migration", s.pre_migration)}) {
    if (!r2) return fail(r2.error());
  }
  return s;
}

// All refusals of a settings change answer 400: the code names the rule
// that failed, or the time format, or the failed write of the file.
std::string_view settings_code(const Error& e) {
  for (const Sentinel* s : {&backup::ErrScopeInvalid, &backup::ErrLocationInvalid, &backup::ErrRetentionInvalid}) {
    if (e.is(*s)) return s->text;
  }
  // The time error is known only by the start of its message. If that wording changes in the
  // service, a bad time falls through to "backup_settings_failed".
  if (e.message().starts_with("invalid backup time ")) return "backup_time_invalid";
  return "backup_settings_failed";
}

}  // namespace

std::shared_ptr<Backups> ServiceBackups(std::shared_ptr<backup::Service> svc) {
  return std::make_shared<ServiceAdapter>(std::move(svc));
}

void BackupRoutes(http::Mux& mux, std::shared_ptr<Backups> backups) {
  // Each handler captures the shared pointer by value, which keeps the Backups object alive as
  // long as the route is registered.
  mux.handle("GET /v1/backups", [backups](http::ResponseWriter& w, http::Request&) { answer_status(w, *backups); });

  mux.handle("POST /v1/backups", [backups](http::ResponseWriter& w, http::Request& r) {
    auto path = backups->take(request_context(r));
    if (!path) {
      // The full error goes to the log; the client gets only the fixed code.
      log::error("backup failed", {{"error", path.error()}});
      return httpapi::reply::Code(w, 500, "backup_failed");
    }
    answer_status(w, *backups);
  });

  mux.handle("POST /v1/backups/copy", [backups](http::ResponseWriter& w, http::Request& r) {
    // Success need not mean that the copy is finished: the status answered below can show it still
    // running.
    auto started = backups->copy_now(request_context(r));
    if (!started) {
      const Error& e = started.error();
      // These three are expected refusals, answered with the sentinel's own text as the code and
      // not logged. A missing folder is a 400; no snapshot yet or a copy under way is a 409, since
      // the same request can succeed later.
      if (e.is(backup::ErrLocationRequired)) return httpapi::reply::Code(w, 400, backup::ErrLocationRequired.text);
      if (e.is(backup::ErrBackupRequired)) return httpapi::reply::Code(w, 409, backup::ErrBackupRequired.text);
      if (e.is(backup::replica::ErrBusy)) return httpapi::reply::Code(w, 409, backup::replica::ErrBusy.text);
      log::error("backup copy failed", {{"error", e}});
      return httpapi::reply::Code(w, 500, backup::replica::kCopyFailed);
    }
    answer_status(w, *backups);
  });

  mux.handle("PUT /v1/settings/backups", [backups](http::ResponseWriter& w, http::Request& r) {
    auto s = decode_settings(r);
    if (!s) return httpapi::reply::Code(w, 400, "invalid_request");
    if (auto u = backups->update(std::move(*s)); !u) return httpapi::reply::Code(w, 400, settings_code(u.error()));
    answer_status(w, *backups);
  });
}

}  // namespace morvalix::systemapi
