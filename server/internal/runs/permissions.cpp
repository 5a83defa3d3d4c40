// Permission requests of runs: answers to the runner's requests, the
// requests the server asks itself for MCP tools, and the in-server answers of
// local-files-only role runs.
#include <algorithm>
#include <chrono>
#include <optional>

#include "common/contract/commands.h"
#include "common/contract/envelope.h"
#include "common/jsonread/parse.h"
#include "common/log/log.h"
#include "server/internal/runs/approval/approval.h"
#include "server/internal/runs/filepolicy/filepolicy.h"
#include "server/internal/runs/service.h"

namespace morvalix::runs {

namespace {

// Neither a run's end nor a context's end wakes a waiting request by itself,
// so the wait looks at both this often; an answer wakes it at once.
constexpr auto kAnswerPoll = std::chrono::milliseconds(50);

// The prefix alone routes an answer: ids made by browserRequestID carry it and are settled in this
// process, while any other id is passed on to the runner.
bool server_request(std::string_view request_id) {
  return request_id.size() >= kServerRequestPrefix.size() && request_id.starts_with(kServerRequestPrefix);
}

// Folds only the ASCII letters, so the locale plays no part. The four-iterator std::equal also
// compares lengths: "Request_ID" matches "request_id", but "tool" does not match "tools".
bool equal_fold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

struct RunnerRequest {
  std::string request_id;
  std::string tool;
  std::string detail;
};

// The runner's "permission.required" payload as the policy needs it: text
// members named without regard to case, the later spelling winning, null
// leaving a member empty. Any other shape does not decode.
std::optional<RunnerRequest> read_runner_request(std::string_view payload) {
  auto v = jsonread::parse(payload, {.duplicates = jsonread::Duplicates::last_wins});
  if (!v || !v->is_object()) return std::nullopt;
  RunnerRequest r;
  for (auto it = v->begin(); it != v->end(); ++it) {
    std::string* field = nullptr;
    if (equal_fold(it.key(), "request_id")) field = &r.request_id;
    if (equal_fold(it.key(), "tool")) field = &r.tool;
    if (equal_fold(it.key(), "detail")) field = &r.detail;
    // A null is skipped, not written, so it never clears a value already read:
    // {"tool":"a","Tool":null} still gives "a". Members with other names are ignored whatever
    // their type.
    if (!field || it.value().is_null()) continue;
    // One known member of the wrong type rejects the whole request, and localPermission then sends
    // no answer for it.
    if (!it.value().is_string()) return std::nullopt;
    *field = it.value().get<std::string>();
  }
  return r;
}

std::string encode_payload(const PermissionPayload& payload) {
  json::Writer w;
  w.begin_object();
  for (const auto& [key, value] : payload) w.key(key).value(value);
  w.end_object();
  return w.take();
}

}  // namespace

// ---- records ----

Result<Response> ReadResponse(std::string_view body) {
  // A missing or null decision is not an error here. It stays empty, and RespondWithValues turns
  // it down for a server request, since it is none of the three words accepted there.
  auto v = jsonread::parse(body, {.duplicates = jsonread::Duplicates::last_wins});
  if (!v) return fail(v.error().wrap("read permission answer"));
  if (!v->is_object()) return fail("read permission answer: not an object");
  Response r;
  if (auto d = v->find("decision"); d != v->end() && !d->is_null()) {
    if (!d->is_string()) return fail("read permission answer: decision is not text");
    r.Decision = d->get<std::string>();
  }
  if (auto vals = v->find("values"); vals != v->end() && !vals->is_null()) {
    if (!vals->is_object()) return fail("read permission answer: values is not an object");
    // Values are kept as raw JSON under their names. Whether they suit the request is checked only
    // in RespondWithValues, where the request's detail is at hand.
    for (auto it = vals->begin(); it != vals->end(); ++it) r.Values[it.key()] = it.value();
  }
  return r;
}

void write(json::Writer& w, const Response& r) {
  w.begin_object().member("decision", r.Decision);
  // Left out when empty, which ReadResponse reads back as the same empty set.
  if (!r.Values.empty()) {
    w.key("values").begin_object();
    for (const auto& [k, v] : r.Values) w.key(k).value(v);
    w.end_object();
  }
  w.end_object();
}

void write(json::Writer& w, const BrowserPermission& p) {
  w.begin_object().member("tab_id", p.TabID).member("action", p.Action).member("origin", p.Origin).end_object();
}

// ---- the pending request ----

// The answer queue holds one answer; a later one is dropped, so the answering
// task never waits for the asking one.
struct Service::BrowserRequest {
  // runID and detail are filled in before the request enters browserPending_ and not changed
  // afterwards, so they are read without this struct's mu.
  std::string runID;
  json::Ordered detail;

  // Guards answer only. RespondWithValues takes it while holding the service's mu_, so code that
  // holds this one must not go on to take mu_; askWithValues releases it before publishing the
  // outcome.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Response> answer;

  void offer(Response r) {
    {
      std::lock_guard lock(mu);
      if (answer) return;
      answer = std::move(r);
    }
    cv.notify_all();
  }
};

std::string Service::browserRequestID() { return std::string(kServerRequestPrefix) + contract::new_uuid_v4(); }

// Gives back a shared pointer, so the run stays alive for the caller after mu_ is released, even
// if it leaves active_ meanwhile. Null means the run is not active.
std::shared_ptr<Run> Service::activeRun(const std::string& run_id) const {
  std::lock_guard lock(mu_);
  auto it = active_.find(run_id);
  return it == active_.end() ? nullptr : it->second;
}

// ---- answers ----

Result<void> Service::Respond(const Context& ctx, const std::string& run_id, const std::string& request_id,
                              const std::string& decision) {
  // Respond and RespondWithValues hand over to each other, but at most once: a server id ends in
  // RespondWithValues, a runner id ends here as a command. Both must go on using the same test, or
  // the two would call each other without end.
  if (server_request(request_id)) {
    // The server's own wait takes the answer; the caller's deadline has no
    // bearing on handing it over.
    return RespondWithValues(Context::Background(), run_id, request_id, Response{decision, {}});
  }
  // The runner takes only these two; anything else would come back refused
  // after the command was already queued.
  auto parsed = contract::parse_decision(decision);
  if (!parsed) return fail(Error(ErrInvalidDecision).wrap("answer permission"));
  auto text = contract::encode_command(contract::PermissionRespond{"", run_id, request_id, *parsed});
  if (!text) return fail(text.error().wrap("answer permission"));
  return forward(ctx, run_id, *text);
}

Result<void> Service::RespondWithValues(const Context& ctx, const std::string& run_id, const std::string& request_id,
                                        const Response& resp) {
  // The command sent to the runner carries a decision and no values, so values for a runner
  // request are refused instead of being lost.
  if (!server_request(request_id)) {
    if (!resp.Values.empty()) return fail(approval::ErrValuesInvalid);
    return Respond(ctx, run_id, request_id, resp.Decision);
  }
  if (resp.Decision != "allow" && resp.Decision != "deny" && resp.Decision != "allow_origin") {
    return fail(ErrInvalidDecision);
  }
  // Fetched before mu_ is taken, so this call does not run under the lock.
  const auto providers = Providers();
  std::lock_guard lock(mu_);
  auto it = browserPending_.find(request_id);
  // An unknown or finished request, a run that has ended and a request belonging to another run
  // all give the same error.
  if (it == browserPending_.end() || !active_.contains(it->second->runID) || it->second->runID != run_id) {
    return fail(ErrRunNotActive);
  }
  const auto& req = it->second;
  // Only a plain "allow" may bring values. For it Validate runs even when there are none, so the
  // request's detail decides whether an empty set will do.
  if (resp.Decision != "allow" && !resp.Values.empty()) return fail(approval::ErrValuesInvalid);
  if (resp.Decision == "allow") {
    if (auto ok = approval::Validate(req->detail, resp.Values, providers); !ok) return fail(ok.error());
  }
  // Offered with mu_ still held, so the request cannot leave the table between the checks and this
  // call. Success means the answer passed the checks; offer does not report whether an earlier one
  // was already there.
  req->offer(Response{resp.Decision, resp.Values});
  return {};
}

// Answers for the user in runs limited to local files: the policy judges the tool and detail
// against the run's folder and write scope, and the verdict goes out through Respond like a
// user's. Other runs and other event types pass through untouched.
void Service::localPermission(const std::shared_ptr<Run>& r, const contract::Envelope& e) {
  if (!r || !r->request || !r->request->LocalFilesOnly) return;
  if (e.type != "permission.required") return;
  auto req = read_runner_request(e.payload);
  if (!req || req->request_id.empty()) return;
  const filepolicy::Options policy{r->cwd, r->request->WriteScope};
  const bool allowed = filepolicy::Allows(policy, req->tool, req->detail);
  auto sent = Respond(Context::Background(), r->id, req->request_id, allowed ? "allow" : "deny");
  if (!sent) log::error("background file permission", {{"run", r->id}, {"err", sent.error()}});
}

// ---- requests the server asks itself ----

Result<void> Service::browserEvent(const std::shared_ptr<Run>& r, const std::string& request_id, std::string_view type,
                                   const PermissionPayload& payload) {
  contract::Envelope e;
  {
    // Takes mu_ itself, so callers must not hold it. With lastSeq at 41 the event is also numbered
    // 41.
    std::lock_guard lock(mu_);
    // These events sit beside the runner's without taking a number of their own.
    e.seq = r->lastSeq;
  }
  std::string_view word = type;
  if (word.starts_with("permission.")) word.remove_prefix(std::string_view("permission.").size());
  e.schema_version = 1;
  // Built from the request id and the last part of the type, for example "<request id>:required"
  // and "<request id>:resolved", so the two events of one request stay distinct even when they
  // share a sequence number.
  e.event_id = request_id + ":" + std::string(word);
  e.stream_epoch = 0;
  e.run_id = r->id;
  e.thread_id = r->threadID;
  e.project_id = r->projectID;
  e.occurred_at = contract::server_time(opts_.Now());
  e.type = std::string(type);
  e.payload = encode_payload(payload);
  auto stored = opts_.Publisher->Append(e);
  if (!stored) return fail(stored.error().wrap("publish " + e.type));
  // Called only once the event is stored, and given the envelope as built here, not the one Append
  // returned.
  if (opts_.PermissionEvent) opts_.PermissionEvent(e);
  return {};
}

// Blocks the calling thread until an answer comes, the run ends or ctx is done. The request is
// entered in the table, announced, waited on and then announced as resolved; if either event
// cannot be published, the caller gets an error and no decision.
Result<Service::Asked> Service::askWithValues(const Context& ctx, const std::shared_ptr<Run>& r,
                                              PermissionPayload payload) {
  const std::string id = browserRequestID();
  auto req = std::make_shared<BrowserRequest>();
  req->runID = r->id;
  if (auto d = payload.find("detail"); d != payload.end()) req->detail = d->second;
  {
    // Entered before the event goes out, because an answer may come as soon as the event is seen
    // and would find no request otherwise.
    std::lock_guard lock(mu_);
    browserPending_[id] = req;
  }
  // The request leaves the table on every way out, so the update gate never
  // waits for a request nobody can answer.
  struct Leave {
    Service* s;
    // A reference is enough: id is declared before leave and so is destroyed after it.
    const std::string& id;
    ~Leave() {
      std::lock_guard lock(s->mu_);
      s->browserPending_.erase(id);
    }
  } leave{this, id};

  payload["request_id"] = id;
  payload["supported"] = true;
  if (auto shown = browserEvent(r, id, "permission.required", payload); !shown) return fail(shown.error());

  std::optional<Response> answer;
  {
    std::unique_lock lock(req->mu);
    // The answer is looked at before the run's end or ctx, so one that arrives during the last
    // wait still counts. wait_for releases the lock, which lets offer store it.
    while (!req->answer) {
      if ((r->done && r->done->Fired()) || ctx.done()) break;
      req->cv.wait_for(lock, kAnswerPoll);
    }
    answer = req->answer;
  }

  Asked out;
  if (answer) {
    out.decision = answer->Decision;
    out.values = std::move(answer->Values);
    out.by = "user";
  } else {
    // Nobody answered, which counts as a refusal; by is what lets callers tell it from a user's
    // "deny".
    out.decision = "deny";
    out.by = "cancel";
  }
  // The event reports "allow_origin" as "allow", while out keeps the exact word because
  // RequestBrowser needs it to remember the origin.
  const PermissionPayload resolved{
      {"request_id", id},
      {"decision", out.decision == "allow_origin" ? "allow" : out.decision},
      {"by", out.by},
  };
  if (auto shown = browserEvent(r, id, "permission.resolved", resolved); !shown) return fail(shown.error());
  return out;
}

Result<Values> Service::RequestActionWithValues(const Context& ctx, const std::string& run_id, const Action& action) {
  auto r = activeRun(run_id);
  if (!r) return fail(ErrRunNotActive);
  PermissionPayload payload{{"tool", action.Tool}, {"summary", action.Summary}, {"detail", action.Detail}};
  auto asked = askWithValues(ctx, r, std::move(payload));
  if (!asked) return fail(asked.error());
  // "allow_origin" also passes as granted here, but nothing is remembered for it, and its values
  // are empty because RespondWithValues accepts them only with "allow".
  if (asked->by == "cancel" || asked->decision == "deny") return fail(ErrActionDenied);
  return std::move(asked->values);
}

Result<void> Service::RequestAction(const Context& ctx, const std::string& run_id, const std::string& tool,
                                    const std::string& summary, const json::Ordered& detail) {
  auto granted = RequestActionWithValues(ctx, run_id, Action{tool, summary, detail});
  if (!granted) return fail(granted.error());
  return {};
}

Result<void> Service::RequestBrowser(const Context& ctx, const std::string& run_id, const BrowserPermission& p) {
  std::shared_ptr<Run> r;
  {
    std::lock_guard lock(mu_);
    auto it = active_.find(run_id);
    if (it == active_.end()) return fail(ErrRunNotActive);
    r = it->second;
    // Grants are kept per thread, so an origin allowed in one run is not asked about again in a
    // later run of the same thread, unless the request sets AlwaysAsk.
    if (!p.AlwaysAsk) {
      auto origins = browserOrigins_.find(r->threadID);
      if (origins != browserOrigins_.end() && origins->second.contains(p.Origin)) return {};
    }
  }
  // Written and parsed back to turn the struct into the JSON value the payload holds, with the
  // member names defined once in write.
  json::Writer w;
  write(w, p);
  auto detail = jsonread::parse(w.str());
  if (!detail) return fail(detail.error().wrap("browser permission"));
  PermissionPayload payload{{"tool", "browser"}, {"summary", p.Action + " " + p.Origin}, {"detail", *detail}};
  auto asked = askWithValues(ctx, r, std::move(payload));
  if (!asked) return fail(asked.error());
  if (asked->decision == "allow_origin") {
    // mu_ was free during the wait, since answering needs it, and is taken again only for this
    // insert.
    std::lock_guard lock(mu_);
    browserOrigins_[r->threadID].insert(p.Origin);
  }
  // Must come before the check for "deny": a cancelled request carries that decision too and would
  // otherwise be reported as the user's refusal.
  if (asked->by == "cancel") return fail(ErrBrowserUserControl);
  if (asked->decision == "deny") return fail(ErrBrowserUserDenied);
  return {};
}

}  // namespace morvalix::runs
