#include "apps/runner/src/verify/verify.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/runner/src/blocking/blocking.h"
#include "apps/runner/src/runlog/runlog.h"
#include "apps/runner/src/transport/sleep.h"
#include "apps/runner/src/verify/process.h"
#include "common/contract/frames.h"
#include "common/text/text.h"

namespace morvalix::runner::verify {

namespace asio = boost::asio;
using boost::system::error_code;
using Descriptor = asio::posix::stream_descriptor;

std::string task_key(std::string_view task_id) { return std::string(kTaskKeyPrefix) + std::string(task_id); }

void OutputBuffer::append(std::string_view b) {
  if (b.size() >= contract::kOutputTailBytes) {
    bytes_.assign(b.substr(b.size() - contract::kOutputTailBytes));
    return;
  }
  const std::size_t total = bytes_.size() + b.size();
  if (total > contract::kOutputTailBytes) bytes_.erase(0, total - contract::kOutputTailBytes);
  bytes_.append(b);
}

std::string tail_string(std::string_view buffer) {
  std::string text;
  text.reserve(buffer.size());
  for (std::size_t i = 0; i < buffer.size();) {
    const auto r = text::decode_rune(buffer, i);
    text::append_utf8(text, r.valid ? r.cp : U'\uFFFD');
    i += static_cast<std::size_t>(r.valid ? r.len : 1);
  }
  return std::string(contract::utf8_tail(text, contract::kOutputTailBytes));
}

void set_status(contract::VerifyResult& r, int s) {
  const int signal = s & 0x7f;
  if (signal == 0x7f) {
    r.exit_code.reset();
    r.outcome = contract::VerifyOutcome::failed;
    return;
  }
  const int code = signal != 0 ? 128 + signal : (s >> 8) & 0xff;
  r.exit_code = code;
  r.outcome = code == 0     ? contract::VerifyOutcome::passed
              : code == 127 ? contract::VerifyOutcome::not_found
                            : contract::VerifyOutcome::failed;
}

namespace {

using Prepared = std::expected<Launch, Refusal>;

// The checks and the sandbox layout read the file system and may ask "go
// env" for the tool cache: on a thread of their own, not the runtime's.
asio::awaitable<Prepared> prepare(contract::VerifyRun run, sandbox::Options options) {
  auto preparing = blocking::run<Prepared>(
      [run = std::move(run), options = std::move(options)] { return command(run, options); });
  co_return co_await std::move(preparing);
}

// Reads the output into buf until end of file (no error) or a read error;
// a cancel ends it with operation_aborted.
asio::awaitable<error_code> drain(Descriptor& out, OutputBuffer& buf) {
  std::array<char, kReadChunk> chunk{};
  while (true) {
    error_code ec;
    const std::size_t n =
        co_await out.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) buf.append(std::string_view(chunk.data(), n));
    if (ec == asio::error::eof) co_return error_code{};
    if (ec) co_return ec;
  }
}

// The raw wait status once the child is reaped, an error when it cannot be
// waited for, none when cancelled first. A pidfd becomes readable when the
// child ends; without one the status is polled.
asio::awaitable<Result<std::optional<int>>> wait_exit(Child& child) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<Descriptor> pidfd;
  if (const int fd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)); fd >= 0) pidfd.emplace(ex, fd);
  asio::steady_timer timer(ex);
  while (true) {
    auto r = child.try_reap();
    if (!r || *r) co_return r;
    error_code ec;
    if (pidfd) {
      co_await pidfd->async_wait(Descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec == asio::error::operation_aborted) co_return std::optional<int>{};
    if (ec) pidfd.reset();  // polling from here on
  }
}

// The process branch: the output closed and the child reaped, in that
// order; at once with the error when reading or waiting fails.
struct Ended {
  std::optional<int> status;
  std::string error;
};

asio::awaitable<Ended> process_ends(Descriptor& out, Child& child, OutputBuffer& buf) {
  if (auto ec = co_await drain(out, buf)) co_return Ended{std::nullopt, ec.message()};
  auto st = co_await wait_exit(child);
  if (!st) co_return Ended{std::nullopt, st.error().message()};
  co_return Ended{*st, {}};
}

asio::awaitable<void> send(const transport::Sender& sender, const contract::VerifyResult& r) {
  transport::Outbound frame = transport::EncodedFrame{contract::encode_verify_result(r)};
  co_await sender.send(std::move(frame));
}

// Runs the started child to its end and fills the result (not its duration).
asio::awaitable<void> execute(Child& child, const contract::VerifyRun& command, const runs::Control& control,
                              contract::VerifyResult& result) {
  auto ex = co_await asio::this_coro::executor;
  Group group(child.pid());
  Descriptor out(ex, child.output.release());
  OutputBuffer buf;

  std::optional<Ended> ended;
  auto ends = transport::into(ended, process_ends(out, child, buf));
  auto limit = transport::sleep_for(std::chrono::seconds(command.timeout_s));
  auto cancelled = control.cancelled();
  const std::size_t first = co_await transport::first_of(std::move(ends), std::move(limit), std::move(cancelled));

  bool sandbox_failed = false;
  switch (first) {
    case 0: {
      const auto& e = *ended;
      if (!e.error.empty()) {
        result.output_tail = e.error;
      } else if (e.status) {
        // bwrap reports the command's own exit; without that report the
        // sandbox never started it, whatever bwrap's exit status.
        if (auto code = sandbox::command_exit(read_status(child))) {
          set_status(result, W_EXITCODE(*code & 0xff, 0));
        } else {
          sandbox_failed = true;
        }
      }
      break;
    }
    case 1:
      result.outcome = contract::VerifyOutcome::timeout;
      break;
    default:
      result.outcome = contract::VerifyOutcome::error;
      break;
  }

  // The whole group, at once, on every path: what the command left running
  // ends here. The status gathered afterwards changes nothing.
  group.kill();
  if (!child.reaped()) co_await wait_exit(child);
  std::optional<error_code> drained;
  auto last = transport::into(drained, drain(out, buf));
  co_await transport::within(kLastRead, std::move(last));
  error_code ignored;
  out.close(ignored);

  if (sandbox_failed) {
    // bwrap's own words say why; they end the tail, after the fixed text.
    const std::string said(text::trim_space(tail_string(buf.bytes())));
    std::string tail = std::string(kProcessPrefix) + std::string(kSandboxFailed);
    if (!said.empty()) tail += ": " + std::string(contract::utf8_tail(said, contract::kOutputTailBytes - tail.size() - 2));
    runlog::line("verification " + command.task_id + ": " + std::string(kSandboxFailed));
    result.outcome = contract::VerifyOutcome::error;
    result.exit_code.reset();
    result.output_tail = std::move(tail);
  } else if (!result.output_tail) {
    result.output_tail = tail_string(buf.bytes());
  }
}

}  // namespace

asio::awaitable<void> run(transport::Sender sender, contract::VerifyRun command, Slots slots, runs::Control control,
                          sandbox::Options options) {
  contract::VerifyResult result;
  result.task_id = command.task_id;
  result.outcome = contract::VerifyOutcome::error;

  // A slot or the cancel, whichever comes first; the cancel is looked at
  // first on every wake-up, so it wins a tie.
  std::optional<Slots::Permit> permit;
  while (true) {
    const auto t = slots.ticket();
    if (control.cancel && control.cancel->fired.load()) {
      co_await send(sender, result);
      co_return;
    }
    if (auto p = slots.try_acquire()) {
      permit.emplace(std::move(*p));
      break;
    }
    auto changed = slots.changed(t);
    auto cancelled = control.cancelled();
    co_await transport::first(std::move(changed), std::move(cancelled));
  }

  const auto start = std::chrono::steady_clock::now();
  auto preparing = prepare(command, std::move(options));
  auto launch = co_await std::move(preparing);
  if (!launch) {
    result.output_tail = launch.error().text();
    if (launch.error().kind == Refusal::Kind::os) runlog::line("verification " + command.task_id + ": " + *result.output_tail);
  } else if (auto child = spawn(*launch); !child) {
    result.output_tail = child.error().text();
    runlog::line("verification " + command.task_id + ": " + *result.output_tail);
  } else {
    co_await execute(*child, command, control, result);
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  result.duration_ms = static_cast<std::uint64_t>(std::max<std::chrono::milliseconds::rep>(elapsed.count(), 0));

  co_await send(sender, result);
  // Only now may a waiting command take the slot.
  permit.reset();
}

}  // namespace morvalix::runner::verify
