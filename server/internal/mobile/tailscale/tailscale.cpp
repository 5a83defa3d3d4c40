/*
 * Drives the `tailscale` command line program and turns its output into a `Status` or an error.
 * `Service` resolves the program's path, then passes argument lists to a `Runner`; `ExecRunner`
 * spawns the process, feeds what it prints into a `CommandOutput` and reports how it ended. The
 * JSON printed by the status commands is type-checked before use, then reduced to a few fields and
 * to one yes or no from `ServeMatches`. Control can also flow backwards: when `CommandOutput` sees
 * the disabled link, it cancels the context that the read loop in `ExecRunner::Run` polls, which
 * kills the command early.
 */
#include "server/internal/mobile/tailscale/tailscale.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/fs/fs.h"
#include "common/text/text.h"
#include "re2/re2.h"
#include "server/internal/projects/exec.h"

namespace morvalix::mobile::tailscale {

namespace {

using Clock = std::chrono::steady_clock;
using fs::Fd;

// How often a running command looks at its context between reads.
constexpr auto kPollEvery = std::chrono::milliseconds(20);

bool executable_file(const std::string& path) {
  struct stat st {};
  // `stat` follows symbolic links, so a link to a program passes. The regular file test is needed
  // because a directory can pass `X_OK` too.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Reads a `waitpid` status: exit 0 is success, and exit 3 gives "exit status 3" with code 3
// attached. SIGKILL is worded by hand so that it reads the same as the "signal: killed" set in
// `ExecRunner::Run`, whatever `strsignal` returns.
Result<void> exit_cause(int wstatus) {
  if (WIFEXITED(wstatus)) {
    const int code = WEXITSTATUS(wstatus);
    if (code == 0) return {};
    return fail(Error("exit status " + std::to_string(code)).with_code(code));
  }
  if (WIFSIGNALED(wstatus)) {
    const int sig = WTERMSIG(wstatus);
    return fail(Error(std::string("signal: ") + (sig == SIGKILL ? "killed" : ::strsignal(sig))));
  }
  return fail(Error("wait: unexpected status"));
}

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: `std::tolower` is undefined for negative values, which a plain `char`
    // holding a non-ASCII byte can have.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The program writes Go's member names; like Go's decoder, a member is
// found whatever its case. An exact match wins over a folded one.
const json::Value* member(const json::Value& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  // An exact key holding null ends the search at once and counts as absent, so callers see a
  // missing member and a null one alike.
  if (auto it = obj.find(std::string(name)); it != obj.end()) return it->is_null() ? nullptr : &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (iequal(it.key(), name)) return it->is_null() ? nullptr : &*it;
  }
  return nullptr;
}

// A member of the wrong type makes the whole output undecodable, as it does
// for the program's own decoder.
Result<std::string> text_of(const json::Value& obj, std::string_view name) {
  const auto* v = member(obj, name);
  // Absent is not an error: it yields an empty string. Only a present value of another type fails.
  if (v == nullptr) return std::string();
  if (!v->is_string()) return fail(Error(std::string(name) + ": not a string"));
  return v->get<std::string>();
}

struct StatusOutput {
  std::string backend_state;
  std::string dns_name;
  std::int64_t user_id = 0;
  std::string login;
  std::size_t cert_domains = 0;
};

// Missing members leave the defaults of `StatusOutput` in place. `Self` has to be read before
// `User`, because the login is looked up by the user id found there.
Result<StatusOutput> decode_status(const std::string& text) {
  // With exceptions turned off, a syntax error comes back as a discarded value instead of being
  // thrown.
  auto doc = json::Value::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail(Error("invalid JSON"));
  StatusOutput out;
  auto state = text_of(doc, "BackendState");
  if (!state) return fail(state.error());
  out.backend_state = *state;
  if (const auto* self = member(doc, "Self")) {
    if (!self->is_object()) return fail(Error("Self: not an object"));
    auto dns = text_of(*self, "DNSName");
    if (!dns) return fail(dns.error());
    out.dns_name = *dns;
    if (const auto* uid = member(*self, "UserID")) {
      if (!uid->is_number_integer()) return fail(Error("Self.UserID: not an integer"));
      out.user_id = uid->get<std::int64_t>();
    }
  }
  if (const auto* users = member(doc, "User")) {
    if (!users->is_object()) return fail(Error("User: not an object"));
    // The `User` object is keyed by the id as decimal text, so a `UserID` of 42 selects the entry
    // "42".
    const auto key = std::to_string(out.user_id);
    for (auto it = users->begin(); it != users->end(); ++it) {
      // The loop does not stop at the matching entry, so a malformed entry of another user still
      // fails the decode.
      if (!it->is_object() && !it->is_null()) return fail(Error("User: entry not an object"));
      if (it.key() != key || it->is_null()) continue;
      auto login = text_of(*it, "LoginName");
      if (!login) return fail(login.error());
      out.login = *login;
    }
  }
  if (const auto* certs = member(doc, "CertDomains")) {
    if (!certs->is_array()) return fail(Error("CertDomains: not a list"));
    for (const auto& c : *certs) {
      if (!c.is_string()) return fail(Error("CertDomains: not a text"));
    }
    out.cert_domains = certs->size();
  }
  return out;
}

// The serve status keeps only the members the match reads; their types are
// checked as it walks them.
Result<void> check_serve_state(const json::Value& state, int depth) {
  // The top level is depth 0, so 32 levels of nesting pass and the 33rd fails. `ServeMatches`
  // recurses over the same tree with no limit of its own and relies on this check having run
  // first.
  if (depth > 32) return fail(Error("Foreground: nested too deep"));
  if (!state.is_object()) return fail(Error("serve state: not an object"));
  if (const auto* tcp = member(state, "TCP")) {
    if (!tcp->is_object()) return fail(Error("TCP: not an object"));
    for (const auto& p : *tcp) {
      // Null entries are accepted here and further down; `ServeMatches` finds nothing in them.
      if (p.is_null()) continue;
      if (!p.is_object()) return fail(Error("TCP: entry not an object"));
      if (const auto* h = member(p, "HTTPS"); h != nullptr && !h->is_boolean()) {
        return fail(Error("TCP.HTTPS: not a boolean"));
      }
    }
  }
  if (const auto* web = member(state, "Web")) {
    if (!web->is_object()) return fail(Error("Web: not an object"));
    for (const auto& site : *web) {
      if (site.is_null()) continue;
      if (!site.is_object()) return fail(Error("Web: entry not an object"));
      const auto* handlers = member(site, "Handlers");
      if (handlers == nullptr) continue;
      if (!handlers->is_object()) return fail(Error("Handlers: not an object"));
      for (const auto& h : *handlers) {
        if (h.is_null()) continue;
        if (!h.is_object()) return fail(Error("Handlers: entry not an object"));
        if (const auto* proxy = member(h, "Proxy"); proxy != nullptr && !proxy->is_string()) {
          return fail(Error("Proxy: not a string"));
        }
      }
    }
  }
  if (const auto* fg = member(state, "Foreground")) {
    if (!fg->is_object()) return fail(Error("Foreground: not an object"));
    for (const auto& nested : *fg) {
      if (nested.is_null()) continue;
      if (auto r = check_serve_state(nested, depth + 1); !r) return r;
    }
  }
  return {};
}

// Removes one character at most: "pc.example.ts.net." loses its dot, while "x//" becomes "x/".
std::string without_one_trailing(std::string s, char c) {
  if (!s.empty() && s.back() == c) s.pop_back();
  return s;
}

}  // namespace

void write_json(json::Writer& w, const Status& s) {
  w.begin_object()
      .member("installed", s.Installed)
      .member("running", s.Running)
      .member("login", s.Login)
      .member("dns_name", s.DNSName)
      .member("https", s.HTTPS)
      .member("serving", s.Serving)
      .key("url");
  if (s.URL.empty()) {
    w.null();
  } else {
    w.string(s.URL);
  }
  w.end_object();
}

std::string DisabledLink(std::string_view output, std::string_view admin_host) {
  if (output.find(kServeDisabledText) == std::string_view::npos) return "";
  // `QuoteMeta` makes the dots in the host match literally, and the "/" after it rejects a longer
  // host that merely begins with `admin_host`. The match stops at white space, quotes or angle
  // brackets; punctuation ending a sentence is trimmed afterwards.
  const re2::RE2 re("(https://" + re2::RE2::QuoteMeta(admin_host) + "/[^\\s<>\"']+)");
  std::string link;
  if (!re2::RE2::PartialMatch(output, re, &link)) return "";
  while (!link.empty() && (link.back() == '.' || link.back() == ',' || link.back() == ')')) link.pop_back();
  return link;
}

void CommandOutput::write(std::string_view bytes) {
  bool cancel = false;
  {
    std::lock_guard lock(mu_);
    buf_.append(bytes);
    if (!found_) {
      const auto last = buf_.rfind('\n');
      if (last != std::string::npos &&
          !DisabledLink(std::string_view(buf_).substr(0, last + 1), admin_host_).empty()) {
        found_ = true;
        cancel = true;
      }
    }
  }
  // Called after the mutex is released, so the callback may use `text()` or `link_found()` without
  // deadlocking. `found_` keeps it from being called a second time.
  if (cancel && cancel_) cancel_();
}

std::string CommandOutput::text() const {
  std::lock_guard lock(mu_);
  return buf_;
}

bool CommandOutput::link_found() const {
  std::lock_guard lock(mu_);
  return found_;
}

Result<std::string> ExecRunner::LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (executable_file(name)) return name;
    return fail(Error("exec: " + text::quote(name) + ": not an executable file"));
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (true) {
    const auto colon = dirs.find(':');
    // When no colon is left, `substr` takes the rest of the string, so the last entry is tried
    // before the loop ends.
    std::string dir(dirs.substr(0, colon));
    // An empty entry is the working folder, as for the shell.
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    if (executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return fail(Error("exec: " + text::quote(name) + ": executable file not found in $PATH"));
}

// Spawns the program, then loops over three things: whether the context has ended, whether the
// child has exited and whether output is waiting. The collected text is returned even when the
// command was killed, because `Service::Access` looks for the disabled link in it.
Output ExecRunner::Run(const Context& parent, const std::string& path, const std::vector<std::string>& args) {
  Output res;
  // A child context lets `out` stop this command while `parent` stays untouched; the end of this
  // function tells the two causes apart by that.
  auto [ctx, cancel] = parent.with_cancel();
  // Cancels the child context on each way out, including the early returns.
  struct Release {
    std::function<void()>& f;
    ~Release() { f(); }
  } release{cancel};
  CommandOutput out(admin_host_, cancel);

  int pipe_fds[2];
  // One pipe for both streams keeps their order as the program wrote them.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    res.status = fail(errno_error("pipe", errno));
    return res;
  }
  Fd out_r(pipe_fds[0]), out_w(pipe_fds[1]);
  Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_in) {
    res.status = fail(errno_error("open /dev/null", errno));
    return res;
  }
  projects::SessionSpawn sa;
  // The copies made by `dup2` lose the close-on-exec flag, so descriptors 0 to 2 survive into the
  // program. Closing everything from 3 up must come last, as the sources of these copies may lie
  // there.
  posix_spawn_file_actions_adddup2(&sa.actions, null_in.get(), 0);
  posix_spawn_file_actions_adddup2(&sa.actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&sa.actions, out_w.get(), 2);
  posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);
  auto argv = projects::ExecList(&path, args);
  auto env = projects::current_environment();
  auto envp = projects::ExecList(nullptr, env);
  pid_t pid = -1;
  // `posix_spawn` returns the error number itself, so `rc` is used and not `errno`.
  if (int rc = ::posix_spawn(&pid, path.c_str(), &sa.actions, &sa.attr, argv.data(), envp.data()); rc != 0) {
    res.status = fail(errno_error("exec: " + text::quote(path), rc));
    return res;
  }
  // The parent must drop its own write end, or the read below would never see end of file.
  out_w = Fd();
  null_in = Fd();

  bool exited = false, killed = false;
  int wstatus = 0;
  Clock::time_point give_up{};
  // With `WNOHANG` a result of 0 means the child is still running and leaves `exited` unset.
  // `ECHILD` counts as exited, because there is nothing left to wait for.
  auto reap = [&](int flags) {
    pid_t r;
    do {
      r = ::waitpid(pid, &wstatus, flags);
    } while (r < 0 && errno == EINTR);
    if (r == pid || (r < 0 && errno == ECHILD)) exited = true;
  };
  char buf[16384];
  for (;;) {
    // The negative pid signals the whole process group, so helpers started by the program die too.
    // The `killed` guard sets the deadline once; otherwise each turn would push `give_up` further
    // away.
    if (!killed && ctx.done()) {
      ::kill(-pid, SIGKILL);
      killed = true;
      give_up = Clock::now() + kKillGrace;
    }
    if (!exited) reap(WNOHANG);
    // Both conditions are needed: a program that has exited may have left unread output in the
    // pipe, and one that closed its output may still be running.
    if (exited && !out_r) break;
    // Output held open by something the killed program left behind is
    // abandoned after the grace.
    if (killed && Clock::now() >= give_up) break;
    // With the pipe closed there is nothing to poll, so a sleep paces the checks for exit and
    // cancellation.
    if (!out_r) {
      std::this_thread::sleep_for(kPollEvery);
      continue;
    }
    pollfd pfd{out_r.get(), POLLIN, 0};
    // The short time-out bounds how long a silent program can delay the next look at the context.
    const int pr = ::poll(&pfd, 1, static_cast<int>(kPollEvery.count()));
    if (pr < 0 && errno != EINTR) {
      ::kill(-pid, SIGKILL);
      killed = true;
      break;
    }
    if (pr <= 0) continue;
    const ssize_t n = ::read(out_r.get(), buf, sizeof buf);
    if (n > 0) {
      out.write(std::string_view(buf, static_cast<std::size_t>(n)));
    } else if (n == 0 || errno != EINTR) {
      out_r = Fd();
    }
  }
  // Reached when the loop was left before the child was collected. The blocking wait after the
  // kill keeps it from staying behind as a zombie.
  if (!exited) {
    ::kill(-pid, SIGKILL);
    reap(0);
  }
  res.text = out.text();
  if (killed) {
    // A command cut short by the link found in its output ended as planned;
    // one cut short by the caller's context or the time-out failed.
    if (out.link_found()) {
      res.status = fail(Error("signal: killed"));
    } else if (auto e = parent.err()) {
      res.status = fail(*e);
    } else {
      res.status = fail(Error("signal: killed"));
    }
    return res;
  }
  res.status = exit_cause(wstatus);
  return res;
}

Result<std::string> Service::find() {
  // The first hit wins, so the fixed install paths take precedence over the `PATH` search.
  for (const auto& c : Candidates()) {
    if (auto p = runner_.LookPath(c)) return *p;
  }
  return fail(ErrNotInstalled);
}

Output Service::run(const Context& ctx, const std::string& path, const std::vector<std::string>& args) {
  // Recognises the list built by `EnableArgs` by its first two items; the disabling and status
  // commands get the shorter limit. Each command has a limit of its own, so enabling followed by
  // both status reads may take about 25 + 4 + 4 seconds, plus any kill grace.
  const bool enabling = args.size() >= 2 && args[0] == "serve" && args[1] == "--bg";
  return runner_.Run(ctx.with_timeout(enabling ? kServeTimeout : kCommandTimeout), path, args);
}

std::vector<std::string> Service::EnableArgs() const {
  return {"serve", "--bg", "--https=" + std::to_string(https_port_), "http://127.0.0.1:" + std::to_string(mobile_port_)};
}

std::vector<std::string> Service::DisableArgs() const {
  return {"serve", "--https=" + std::to_string(https_port_), "off"};
}

// Runs up to two commands, the second only if the backend is running. A failed first command is a
// normal answer with only `Installed` set, whereas undecodable output or a failed second command
// is an error.
Result<Status> Service::status_of(const Context& ctx, const std::string& path) {
  tailscale::Status s;
  s.Installed = true;
  auto st = run(ctx, path, {"status", "--json"});
  if (!st.status) return s;
  auto decoded = decode_status(st.text);
  if (!decoded) return fail(decoded.error().wrap("tailscale status"));
  s.Running = decoded->backend_state == "Running";
  s.Login = decoded->login;
  // The dot must go before the name is used below, as it becomes part of both the lookup key and
  // the URL.
  s.DNSName = without_one_trailing(decoded->dns_name, '.');
  s.HTTPS = decoded->cert_domains > 0;
  if (!s.Running) return s;

  auto serve = run(ctx, path, {"serve", "status", "--json"});
  if (!serve.status) return fail(serve.status.error().wrap("tailscale serve status"));
  auto state = json::Value::parse(serve.text, nullptr, false);
  if (state.is_discarded()) return fail(Error("tailscale serve status: invalid JSON"));
  if (auto c = check_serve_state(state, 0); !c) return fail(c.error().wrap("tailscale serve status"));
  const auto port = std::to_string(https_port_);
  s.Serving = ServeMatches(state, s.DNSName + ":" + port, port, "http://127.0.0.1:" + std::to_string(mobile_port_));
  if (s.Serving) s.URL = "https://" + s.DNSName + ":" + port;
  return s;
}

Result<Status> Service::Status(const Context& ctx) {
  auto path = find();
  // A missing program is an ordinary state here, while `Access` reports it as an error.
  if (!path) return tailscale::Status{};
  return status_of(ctx, *path);
}

Result<Status> Service::Access(const Context& ctx, bool enabled) {
  auto path = find();
  if (!path) return fail(path.error());
  auto out = run(ctx, *path, enabled ? EnableArgs() : DisableArgs());
  // Must come before the status check: a command cut short by the link carries a failed status,
  // which would otherwise hide the reason and the link.
  if (auto link = DisabledLink(out.text, admin_host_); !link.empty()) {
    return fail(Error(ErrServeDisabled).with_detail(std::make_shared<DisabledError>(link)));
  }
  if (!out.status) return fail(out.status.error().wrap("tailscale serve"));
  return status_of(ctx, *path);
}

bool ServeMatches(const json::Value& state, const std::string& host, const std::string& port,
                  const std::string& target) {
  if (!state.is_object()) return false;
  bool https = false;
  if (const auto* tcp = member(state, "TCP"); tcp != nullptr && tcp->is_object()) {
    // The port, and the host below, are data and not member names, so they are looked up exactly,
    // without case folding.
    if (auto it = tcp->find(port); it != tcp->end() && it->is_object()) {
      const auto* h = member(*it, "HTTPS");
      https = h != nullptr && h->is_boolean() && h->get<bool>();
    }
  }
  if (https) {
    if (const auto* web = member(state, "Web"); web != nullptr && web->is_object()) {
      if (auto site = web->find(host); site != web->end() && site->is_object()) {
        if (const auto* handlers = member(*site, "Handlers"); handlers != nullptr && handlers->is_object()) {
          for (const auto& h : *handlers) {
            const auto* proxy = member(h, "Proxy");
            if (proxy != nullptr && proxy->is_string() &&
                without_one_trailing(proxy->get<std::string>(), '/') == target) {
              return true;
            }
          }
        }
      }
    }
  }
  if (const auto* fg = member(state, "Foreground"); fg != nullptr && fg->is_object()) {
    // Each nested entry must satisfy the match by itself: its own `TCP` and `Web` are read, never
    // combined with those of the outer state.
    for (const auto& nested : *fg) {
      if (ServeMatches(nested, host, port, target)) return true;
    }
  }
  return false;
}

}  // namespace morvalix::mobile::tailscale
