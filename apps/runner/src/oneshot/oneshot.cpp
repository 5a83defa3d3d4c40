#include "apps/runner/src/oneshot/oneshot.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/runner/src/runlog/runlog.h"
#include "apps/runner/src/runs/emitter.h"
#include "apps/runner/src/transport/notify.h"
#include "apps/runner/src/transport/sender.h"
#include "apps/runner/src/transport/sleep.h"
#include "common/contract/envelope.h"
#include "common/contract/payloads.h"

namespace morvalix::runner::oneshot {

namespace asio = boost::asio;

Result<TempDir> TempDir::create(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  return create_in((tmp && *tmp) ? std::filesystem::path(tmp) : std::filesystem::path("/tmp"), prefix);
}

Result<TempDir> TempDir::create_in(const std::filesystem::path& parent, std::string_view prefix) {
  std::filesystem::path p = parent / (std::string(prefix) + contract::new_uuid_v4());
  // mkdir, not create_directory: an existing directory must be an error, and
  // the mode is ours to give.
  if (::mkdir(p.c_str(), 0777) != 0) {
    const int e = errno;
    return fail(Error("create temporary directory " + p.string() + ": " + std::strerror(e)).with_code(e));
  }
  return TempDir(std::move(p));
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() { remove(); }

void TempDir::remove() {
  if (path_.empty()) return;
  std::error_code ec;
  // A directory the tool made unremovable is left behind; the answer stands.
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

namespace {

using transport::sleep_for;

// The answer's parts in the order their ids first appeared, with the running
// byte count of all their texts.
class Parts {
 public:
  // The text of the part with this id, added (empty) at the end when new.
  std::string& part(const std::string& id) {
    auto [it, added] = index_.try_emplace(id, items_.size());
    if (added) items_.emplace_back();
    return items_[it->second];
  }
  void append(const std::string& id, std::string_view text) {
    part(id).append(text);
    bytes_ += text.size();
  }
  void replace(const std::string& id, std::string text) {
    std::string& p = part(id);
    bytes_ = bytes_ - p.size() + text.size();
    p = std::move(text);
  }
  std::size_t bytes() const { return bytes_; }
  std::string joined() const {
    std::string out;
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (i > 0) out.push_back('\n');
      out += items_[i];
    }
    return out;
  }

 private:
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<std::string> items_;
  std::size_t bytes_ = 0;
};

template <class T>
void add_usage(std::optional<T>& total, const std::optional<T>& value, bool cumulative) {
  if (!value) return;
  total = cumulative ? *value : total.value_or(T{}) + *value;
}

// Reads the run's events until its queue closes, another kind of record
// arrives, or the answer grows past the limit. Usage lands in `answer` as it
// comes; the text only when the collection finishes.
asio::awaitable<void> collect(transport::LocalQueue& queue, TrackedAnswer& answer) {
  Error pending = ErrProviderError;
  bool completed = false;
  Parts parts;
  while (true) {
    std::optional<transport::Outbound> next = co_await queue.receive();
    const contract::Envelope* env = next ? std::get_if<contract::Envelope>(&*next) : nullptr;
    if (!env) {
      if (!completed) answer.error = pending;
      answer.text = parts.joined();
      co_return;
    }
    const auto type = contract::event_type_from_name(env->type);
    if (type == contract::EventType::message_delta) {
      if (auto d = contract::read_message_delta(env->payload)) parts.append(d->part_id, d->text);
    } else if (type == contract::EventType::message_snapshot) {
      if (auto s = contract::read_message_snapshot(env->payload)) parts.replace(s->part_id, std::move(s->text));
    } else if (type == contract::EventType::usage_updated) {
      if (auto u = contract::read_usage(env->payload)) {
        add_usage(answer.usage.input_tokens, u->input_tokens, u->cumulative);
        add_usage(answer.usage.output_tokens, u->output_tokens, u->cumulative);
        add_usage(answer.usage.cost_usd, u->cost_usd, u->cumulative);
      }
    } else if (type == contract::EventType::run_completed) {
      completed = true;
    } else if (type == contract::EventType::run_failed || type == contract::EventType::run_interrupted ||
               type == contract::EventType::run_unknown) {
      auto f = contract::read_failure(env->payload);
      const std::string code = f ? f->code : std::string();
      runlog::line("one-shot task failed: " + code);
      if (code == ErrModelInvalid.text) pending = ErrModelInvalid;
    }
    if (parts.bytes() > kOutputLimit) {
      answer.error = ErrOutputLimit;
      answer.text.clear();
      co_return;
    }
  }
}

asio::awaitable<void> ended(std::shared_ptr<runs::TaskState> task) {
  while (true) {
    const auto t = task->done.ticket();
    if (task->ended.load()) co_return;
    co_await task->done.wait(t);
  }
}

// The queue's senders belong to the run; once its task has ended nothing more
// arrives, so the queue is closed for the collector to drain and finish. Never
// completes itself, so that it cannot win a race against the collector.
asio::awaitable<void> close_when_ended(std::shared_ptr<runs::TaskState> task, transport::LocalQueue& queue) {
  co_await ended(std::move(task));
  queue.close();
  transport::Notify never;
  co_await never.wait(never.ticket());
}

}  // namespace

asio::awaitable<TrackedAnswer> ask_tracked(std::shared_ptr<const providers::ProviderAdapter> adapter,
                                           contract::RunStart run, runs::Control cancel, Limits limits) {
  TrackedAnswer answer;
  auto dir = TempDir::create();
  if (!dir) {
    answer.error = ErrProviderError;
    co_return answer;
  }
  run.cwd = dir->path().string();
  run.one_shot = true;

  transport::LocalQueue queue(kQueueRoom);
  runs::Emitter emitter(contract::RunScope{run.run_id, "", ""}, transport::Sender::to_queue(queue));
  const auto ex = co_await asio::this_coro::executor;
  auto command = std::make_shared<const contract::RunStart>(std::move(run));
  runs::RunHandle handle = adapter->start(ex, std::move(command), std::move(emitter));

  auto collecting = collect(queue, answer);
  auto closing = close_when_ended(handle.task(), queue);
  auto cancelled = cancel.cancelled();
  auto timeout = sleep_for(limits.time);
  const std::size_t first =
      co_await transport::first_of(std::move(collecting), std::move(closing), std::move(cancelled), std::move(timeout));
  if (first != 0) {
    answer.error = ErrProviderError;
    answer.text.clear();
  }

  // Also after a normal end: the adapter tears its process down on the signal.
  handle.cancel();
  queue.close();
  co_await ended(handle.task());
  handle.close_permissions();
  co_return answer;
}

asio::awaitable<Result<std::string>> ask(std::shared_ptr<const providers::ProviderAdapter> adapter,
                                         contract::RunStart run, runs::Control cancel, Limits limits) {
  TrackedAnswer a = co_await ask_tracked(std::move(adapter), std::move(run), std::move(cancel), limits);
  if (a.error) co_return fail(std::move(*a.error));
  co_return std::move(a.text);
}

}  // namespace morvalix::runner::oneshot
