// Publishing the mobile listener on the user's tailnet with the `tailscale`
// program: finding it, reading the tailnet state and the serve configuration,
// and turning the HTTPS serve of the mobile port on and off. Every command
// is a fixed argument list run without a shell; of its output only the
// admin link on the configured admin host is ever handed on. The service
// keeps no state: concurrent calls run commands of their own, from any
// thread (each call blocks for the command's time: call it off the I/O
// threads).
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/json/json.h"
#include "server/internal/instance/instance.h"

namespace morvalix::mobile::tailscale {

// The texts are the client codes the routes answer with.
inline constexpr Sentinel ErrNotInstalled{"tailscale_not_installed"};
inline constexpr Sentinel ErrServeDisabled{"serve_disabled"};

// Carried by an ErrServeDisabled error: where the user enables Serve.
struct DisabledError : ErrorDetail {
  explicit DisabledError(std::string url) : URL(std::move(url)) {}
  std::string URL;
};

// The host the serve-disabled link must be on, unless configured otherwise.
inline constexpr std::string_view kDefaultAdminHost = "login.tailscale.com";

// The program's message when Serve is off for the tailnet.
inline constexpr std::string_view kServeDisabledText = "Serve is not enabled on your tailnet";

// Enabling may wait on the tailnet's control server; everything else is local.
inline constexpr auto kServeTimeout = std::chrono::seconds(25);
inline constexpr auto kCommandTimeout = std::chrono::seconds(4);
// How long a killed command's output may stay open before it is given up.
inline constexpr auto kKillGrace = std::chrono::seconds(1);

// Where the program is looked for, in order; the last is a search of PATH
// (where Tailscale's own Linux packages put it).
inline const std::vector<std::string>& Candidates() {
  static const std::vector<std::string> c = {"/usr/local/bin/tailscale", "/opt/homebrew/bin/tailscale",
                                             "/Applications/Tailscale.app/Contents/MacOS/Tailscale", "tailscale"};
  return c;
}

struct Status {
  bool Installed = false;
  bool Running = false;
  std::string Login;
  std::string DNSName;
  bool HTTPS = false;
  bool Serving = false;
  std::string URL;  // empty is written as null
  bool operator==(const Status&) const = default;
};
// {"installed","running","login","dns_name","https","serving","url"}.
void write_json(json::Writer& w, const Status& s);

// What one command left behind: both streams in the order they came, and
// how it ended (a non-zero exit, a kill, a failure to start).
struct Output {
  std::string text;
  Result<void> status;
};

class Runner {
 public:
  virtual ~Runner() = default;
  // The program's path: a name with a "/" is checked as it stands, a bare
  // name is searched on PATH.
  virtual Result<std::string> LookPath(const std::string& name) = 0;
  // Runs the program until it ends or `ctx` does (then its group is killed).
  virtual Output Run(const Context& ctx, const std::string& path, const std::vector<std::string>& args) = 0;
};

// The serve-disabled link in an output: only when the output holds the
// disabled message, only on `admin_host`, trailing ".", "," and ")" removed.
// Empty when there is none.
std::string DisabledLink(std::string_view output, std::string_view admin_host);

// Both output streams of one command into one buffer. Each write scans the
// complete lines gathered so far for the disabled link and, once it is
// there, cancels the command, so a program that waits for the user to
// enable Serve ends at once. The mutex orders the writes of the two streams
// and the reads.
class CommandOutput {
 public:
  CommandOutput(std::string admin_host, std::function<void()> cancel)
      : admin_host_(std::move(admin_host)), cancel_(std::move(cancel)) {}
  void write(std::string_view bytes);
  std::string text() const;
  bool link_found() const;

 private:
  const std::string admin_host_;
  const std::function<void()> cancel_;
  mutable std::mutex mu_;
  std::string buf_;
  bool found_ = false;
};

// The real runner: the program in its own session and process group,
// standard input from /dev/null, its output read as it comes.
class ExecRunner final : public Runner {
 public:
  explicit ExecRunner(std::string admin_host = std::string(kDefaultAdminHost))
      : admin_host_(std::move(admin_host)) {}
  Result<std::string> LookPath(const std::string& name) override;
  Output Run(const Context& ctx, const std::string& path, const std::vector<std::string>& args) override;

 private:
  const std::string admin_host_;
};

class Service {
 public:
  // Of `inst` it uses MobilePort (the serve target on loopback) and
  // MobileHTTPSPort (the port on the tailnet).
  Service(Runner& runner, const instance::Config& inst, std::string admin_host = std::string(kDefaultAdminHost))
      : runner_(runner),
        mobile_port_(inst.MobilePort),
        https_port_(inst.MobileHTTPSPort),
        admin_host_(std::move(admin_host)) {}

  // Without the program: all false, no error. A failing status command reads
  // as installed and not running.
  Result<tailscale::Status> Status(const Context& ctx);
  // Publishes (enabled) or withdraws the mobile listener, then the new
  // status. ErrNotInstalled; ErrServeDisabled with a DisabledError;
  // "tailscale serve: ..." for a failed command.
  Result<tailscale::Status> Access(const Context& ctx, bool enabled);

  // The argument lists Access runs.
  std::vector<std::string> EnableArgs() const;
  std::vector<std::string> DisableArgs() const;

 private:
  // The first candidate that resolves, looked up anew on every call.
  Result<std::string> find();
  Output run(const Context& ctx, const std::string& path, const std::vector<std::string>& args);
  Result<tailscale::Status> status_of(const Context& ctx, const std::string& path);

  Runner& runner_;
  const int mobile_port_;
  const int https_port_;
  const std::string admin_host_;
};

// Whether a decoded serve status publishes `host` (name:port) on `port` with
// HTTPS to `target`, directly or inside any "Foreground" entry.
bool ServeMatches(const json::Value& state, const std::string& host, const std::string& port,
                  const std::string& target);

}  // namespace morvalix::mobile::tailscale
