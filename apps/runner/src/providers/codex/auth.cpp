/*
 * Asks the codex tool about its login, its models and its usage limits. The login comes from the
 * text of "login status"; the other two come from a short-lived "app-server" child spoken to in
 * JSON-RPC. For those, open starts the child, the reader sends "initialize", waits for the answer,
 * sends "initialized" and only then makes its requests, and end stops the child. catalog and watch
 * put a time limit around this and treat a failure as an empty list or a skipped reading.
 */
#include "apps/runner/src/providers/codex/auth.h"

#include <signal.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/runner/src/framing/jsonrpc.h"
#include "apps/runner/src/probe/probe.h"
#include "apps/runner/src/probe/user_mcp.h"
#include "apps/runner/src/process/answer.h"
#include "apps/runner/src/process/process.h"
#include "apps/runner/src/providers/codex/isolation.h"
#include "apps/runner/src/providers/codex/map.h"
#include "apps/runner/src/providers/codex/session.h"
#include "apps/runner/src/providers/members.h"
#include "apps/runner/src/runlog/runlog.h"
#include "apps/runner/src/transport/sleep.h"
#include "common/buildinfo/buildinfo.h"
#include "common/text/text.h"

namespace morvalix::runner::providers::codex {

namespace asio = boost::asio;

namespace {

using providers::at;

void log_error(std::string_view method, const json::Value& error) {
  const auto& m = at(error, "message");
  runlog::tagged("codex catalog error", std::string(method) + ": " +
              (m.is_string() ? m.get<std::string>() : std::string("unknown JSON-RPC error")));
}

// error carries the tool's JSON-RPC error for the caller to log, while gone comes with a null
// value.
enum class Answer { result, error, gone };

// The answer to request id: its result or error; gone when the child's
// output ends first. strict: a line that is not JSON ends the wait too.
asio::awaitable<std::pair<Answer, json::Value>> answer(process::Process* proc, std::uint64_t id, bool strict,
                                                      bool log_stderr) {
  process::Meanwhile meanwhile;
  meanwhile.strict = strict;
  if (log_stderr) meanwhile.stderr_line = [](const std::string& text) { runlog::child_stderr("codex catalog", text); };
  auto waiting = process::answer(*proc, id, meanwhile);
  auto r = co_await std::move(waiting);
  if (!r) co_return std::pair<Answer, json::Value>(Answer::gone, json::Value());
  if (r->error) co_return std::pair<Answer, json::Value>(Answer::error, *r->error);
  co_return std::pair<Answer, json::Value>(Answer::result, r->result);
}

// One app-server child with its request channel. Ending it has to be awaited, which a destructor
// cannot do, so whoever opened it calls end() after reading, on success and failure alike.
struct Child {
  std::optional<process::Process> proc;
  std::optional<framing::Rpc> rpc;
  asio::awaitable<void> end() {
    if (rpc) rpc->close();
    if (proc && !proc->has_exited()) co_await proc->terminate(SIGKILL, std::chrono::seconds(1));
  }
};

// On false both members of c are still empty, so callers may return without end().
asio::awaitable<bool> open(Child& c, const std::string& program) {
  auto listing = args(program);
  auto closed_args = co_await std::move(listing);
  if (!closed_args) co_return false;
  process::ProcessSpec spec;
  spec.program = program;
  spec.args = {"app-server"};
  spec.args.insert(spec.args.end(), closed_args->begin(), closed_args->end());
  spec.cwd = probe::user_mcp::temp_dir();
  spec.stdin_pipe = true;
  auto starting = process::start(spec, true);
  auto started = co_await std::move(starting);
  if (!started) co_return false;
  c.proc.emplace(std::move(*started));
  // The stdin pipe moves out of the process into the channel, so requests go through rpc from here
  // on.
  c.rpc.emplace(std::move(c.proc->stdin_pipe), true);
  co_return true;
}

// Collects the pages of "model/list" into one object shaped like a single answer, {"data": [...]},
// which parse_models can read. An error or a lost child on a later page discards the pages already
// gathered.
asio::awaitable<std::optional<json::Value>> list_models(Child* c) {
  json::Value init = {{"capabilities", {{"experimentalApi", true}}},
                      {"clientInfo", {{"name", "morvalix"}, {"version", buildinfo::Version()}}}};
  auto id = co_await c->rpc->request("initialize", std::move(init));
  auto first = co_await answer(&*c->proc, id, false, true);
  if (first.first == Answer::error) log_error("initialize", first.second);
  if (first.first != Answer::result) co_return std::nullopt;
  co_await c->rpc->notify("initialized");
  json::Value data = json::Value::array();
  json::Value params = json::Value::object();
  for (std::size_t page = 1;; ++page) {
    id = co_await c->rpc->request("model/list", params);
    auto page_answer = co_await answer(&*c->proc, id, false, true);
    if (page_answer.first == Answer::error) log_error("model/list", page_answer.second);
    if (page_answer.first != Answer::result) co_return std::nullopt;
    const json::Value& v = page_answer.second;
    if (const auto& d = at(v, "data"); d.is_array()) {
      for (const auto& e : d) data.push_back(e);
    }
    const auto& cursor = at(v, "nextCursor");
    // Pages count from 1, so at most kCatalogPages requests are sent; with a limit of 2, a cursor
    // in the second answer would not be followed. The limit also ends the loop if the tool keeps
    // returning cursors.
    if (page >= kCatalogPages || cursor.is_null()) break;
    params = {{"cursor", cursor}};
  }
  co_return json::Value{{"data", std::move(data)}};
}

// Unlike list_models, waits strictly and leaves the child's stderr out of the log. An account of
// any type but "chatgpt" yields nothing, before its limits are asked for.
asio::awaitable<std::optional<contract::Event>> read_usage(Child* c) {
  json::Value init = {{"clientInfo", {{"name", "morvalix"}, {"version", buildinfo::Version()}}}};
  auto id = co_await c->rpc->request("initialize", std::move(init));
  auto hello = co_await answer(&*c->proc, id, true, false);
  if (hello.first != Answer::result) co_return std::nullopt;
  co_await c->rpc->notify("initialized");
  id = co_await c->rpc->request("account/read", account_read_params());
  auto account = co_await answer(&*c->proc, id, true, false);
  if (account.first != Answer::result || at(at(account.second, "account"), "type") != "chatgpt") co_return std::nullopt;
  json::Value no_params;
  id = co_await c->rpc->request("account/rateLimits/read", std::move(no_params));
  auto limits = co_await answer(&*c->proc, id, true, false);
  if (limits.first != Answer::result || !at(limits.second, "rateLimits").is_object()) co_return std::nullopt;
  Mapper mapper("");
  // Wraps the answer as the update notification's parameters, so that Mapper builds the quota
  // event from it.
  json::Value wrapped = {{"rateLimits", at(limits.second, "rateLimits")}};
  auto outs = mapper.notification("account/rateLimits/updated", wrapped);
  if (outs.empty()) co_return std::nullopt;
  auto* e = std::get_if<contract::Event>(&outs.back());
  if (!e || e->type != "quota.updated") co_return std::nullopt;
  // Parsed only as a check: an event without a single quota window is not worth passing on. The
  // event itself is returned as a copy, since e points into outs.
  auto q = contract::read_quota(e->payload);
  if (!q || q->windows.empty()) co_return std::nullopt;
  co_return *e;
}

}  // namespace

json::Value account_read_params() { return {{"refreshToken", false}}; }

// A null account alone is not enough; the tool must also say that it requires OpenAI
// authentication. An answer that is not an object counts as not signed out.
bool signed_out(const json::Value& account_read) {
  return account_read.is_object() && at(account_read, "account").is_null() &&
         at(account_read, "requiresOpenaiAuth") == true;
}

// The first line with the prefix wins, and the rest of it names the login method: "Logged in using
// ChatGPT" gives "ChatGPT". Without such a line the user counts as not logged in.
contract::AuthInfo parse_auth(std::string_view text) {
  constexpr std::string_view kPrefix = "Logged in using ";
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text::trim_space(text.substr(0, nl));
    // On the last line, which has no newline, the text becomes empty and the loop ends.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.size() >= 16 && line.starts_with(kPrefix)) {
      return contract::AuthInfo{true, std::string(text::trim_space(line.substr(kPrefix.size())))};
    }
  }
  return contract::AuthInfo{false, std::nullopt};
}

asio::awaitable<contract::AuthInfo> auth(std::string program) {
  auto capturing = probe::capture_streams(std::move(program), {"login", "status"});
  auto r = co_await std::move(capturing);
  if (!r) co_return contract::AuthInfo{false, std::nullopt};
  // Both streams are searched, and the newline between them keeps the last line of stdout from
  // running into the first of stderr.
  co_return parse_auth(r->out + "\n" + r->err);
}

// Keeps the tool's order, leaving out hidden entries and those without a string "model". Optional
// fields of the wrong type are ignored rather than rejecting the entry.
std::vector<contract::ModelInfo> parse_models(const json::Value& list) {
  std::vector<contract::ModelInfo> out;
  const auto& data = at(list, "data");
  if (!data.is_array()) return out;
  for (const auto& e : data) {
    if (at(e, "hidden") == true) continue;
    const auto& id = at(e, "model");
    if (!id.is_string()) continue;
    contract::ModelInfo m;
    m.id = id.get<std::string>();
    const auto& name = at(e, "displayName");
    // The id doubles as the display name when the tool gives none.
    m.name = name.is_string() ? name.get<std::string>() : m.id;
    m.version = m.id;
    if (const auto& d = at(e, "description"); d.is_string()) m.description = d.get<std::string>();
    m.is_default = at(e, "isDefault") == true;
    if (const auto& efforts = at(e, "supportedReasoningEfforts"); efforts.is_array()) {
      for (const auto& f : efforts) {
        const auto& eid = at(f, "reasoningEffort");
        // An effort without a string id is dropped, but the model stays.
        if (!eid.is_string()) continue;
        std::optional<std::string> desc;
        if (const auto& d = at(f, "description"); d.is_string()) desc = d.get<std::string>();
        m.efforts.push_back({eid.get<std::string>(), desc});
      }
    }
    if (const auto& d = at(e, "defaultReasoningEffort"); d.is_string()) m.default_effort = d.get<std::string>();
    out.push_back(std::move(m));
  }
  return out;
}

asio::awaitable<std::optional<json::Value>> fetch_models(std::string program) {
  Child c;
  if (!co_await open(c, program)) co_return std::nullopt;
  auto listing = list_models(&c);
  auto r = co_await std::move(listing);
  // The child is ended before the result is handed on, even when the listing failed.
  co_await c.end();
  co_return r;
}

asio::awaitable<std::vector<contract::ModelInfo>> catalog(std::string program) {
  // The outer optional tells whether the fetch completed, the inner one whether it obtained a
  // list. The test below reads the inner one only after within reports completion.
  std::optional<std::optional<json::Value>> fetched;
  auto fetching = transport::into(fetched, fetch_models(std::move(program)));
  if (!co_await transport::within(kCatalogLimit, std::move(fetching)) || !*fetched) {
    runlog::line("codex model/list unavailable; offering the CLI default only");
    co_return std::vector<contract::ModelInfo>{};
  }
  co_return parse_models(**fetched);
}

asio::awaitable<std::optional<contract::Event>> fetch_usage(std::string program) {
  Child c;
  if (!co_await open(c, program)) co_return std::nullopt;
  auto reading = read_usage(&c);
  auto r = co_await std::move(reading);
  co_await c.end();
  co_return r;
}

// Takes a reading at once and then one per period, each with a fresh child. A failed or late
// reading emits nothing and the loop goes on; it returns when emit reports false.
asio::awaitable<void> watch(std::string program, runs::Emitter emitter, std::chrono::milliseconds every) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  while (true) {
    std::optional<std::optional<contract::Event>> usage;
    auto fetching = transport::into(usage, fetch_usage(program));
    if (co_await transport::within(kUsageLimit, std::move(fetching)) && *usage) {
      if (!co_await emitter.emit(std::move(**usage))) co_return;
    }
    // Ticks missed while the machine slept are skipped, not caught up.
    const auto now = std::chrono::steady_clock::now();
    // Advances from the previous due time, not from now, so the ticks keep their spacing whatever
    // a reading takes. With a period of 60 s, a tick due at 60 and the clock at 150, next passes
    // 120 and stops at 180. The period must be above zero, or next would never pass now.
    do {
      next += every;
    } while (next <= now);
    timer.expires_at(next);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace morvalix::runner::providers::codex
