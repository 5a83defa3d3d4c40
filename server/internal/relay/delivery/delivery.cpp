/*
 * Puts locks and timers around the link's command queue and ack batcher. Each command added gets a
 * timer, and whichever of Take and expire removes it from the queue first settles its fate. Ack
 * arms one timer per batch and numbers it, so a late one can be told apart. Timers for both hold
 * weak references, which is why the objects are made through New and owned by shared pointers.
 */
#include "server/internal/relay/delivery/delivery.h"

namespace morvalix::relay::delivery {

std::shared_ptr<Commands> Commands::New(std::shared_ptr<Clock> clock, Expired expired, Duration lifetime) {
  return std::make_shared<Commands>(std::move(clock), std::move(expired), lifetime);
}

Commands::Commands(std::shared_ptr<Clock> clock, Expired expired, Duration lifetime)
    : clock_(std::move(clock)),
      expired_(std::move(expired)),
      lifetime_(lifetime),
      queue_([c = clock_] { return c->Now(); }) {}

Result<Command> Commands::Add(std::string_view frame_json) {
  std::lock_guard lock(mu_);
  auto cmd = queue_.add(frame_json);
  if (!cmd) return fail(cmd.error());
  const Duration wait = cmd->kind == "run.start" ? Duration(kReceiptTimeout) : lifetime_;
  std::weak_ptr<Commands> self = weak_from_this();
  // Armed under mu_, so a timer that fires at once waits in expire until its entry is stored and
  // can be erased.
  timers_[cmd->cid] = clock_->AfterFunc(wait, [self, cid = cmd->cid] {
    if (auto s = self.lock()) s->expire(cid);
  });
  return cmd;
}

std::optional<Command> Commands::Take(const std::string& cid) {
  std::lock_guard lock(mu_);
  auto cmd = queue_.take(cid);
  if (auto it = timers_.find(cid); it != timers_.end()) {
    it->second->Stop();
    timers_.erase(it);
  }
  return cmd;
}

std::vector<Command> Commands::List() {
  std::lock_guard lock(mu_);
  return {queue_.list().begin(), queue_.list().end()};
}

void Commands::Close() {
  std::lock_guard lock(mu_);
  queue_.close();
  for (auto& [cid, t] : timers_) t->Stop();
  timers_.clear();
}

void Commands::expire(const std::string& cid) {
  std::optional<Command> cmd;
  {
    std::lock_guard lock(mu_);
    cmd = queue_.take(cid);
    timers_.erase(cid);
  }
  // The receipt won the race when the command is already gone.
  if (cmd && expired_) expired_(*cmd);
}

std::shared_ptr<Ack> Ack::New(std::shared_ptr<Clock> clock, Send send) {
  return std::make_shared<Ack>(std::move(clock), std::move(send));
}

Ack::Ack(std::shared_ptr<Clock> clock, Send send)
    : clock_(std::move(clock)), send_(std::move(send)), batch_([c = clock_] { return c->Now(); }) {}

void Ack::Applied(std::uint64_t tseq) {
  std::optional<contract::Ack> now;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    now = batch_.due(tseq);
    if (now) {
      // A full batch goes out at once; the batch's timer must not flush the next one early.
      if (timer_) timer_->Stop();
      timer_.reset();
      // Stop cannot recall a flush that already began. If timer 1 fires just as its batch fills,
      // the number moves to 2 and flush(1) sends nothing.
      ++generation_;
    } else if (!timer_) {
      // Only the first report of a batch arms the timer, so later ones do not push the ack back.
      const std::uint64_t gen = ++generation_;
      std::weak_ptr<Ack> self = weak_from_this();
      timer_ = clock_->AfterFunc(kAckDelay, [self, gen] {
        if (auto s = self.lock()) s->flush(gen);
      });
    }
  }
  if (now) send_(now->upto);
}

void Ack::flush(std::uint64_t generation) {
  std::optional<contract::Ack> a;
  {
    std::lock_guard lock(mu_);
    if (closed_ || generation != generation_) return;
    timer_.reset();
    ++generation_;
    a = batch_.flush();
  }
  if (a) send_(a->upto);
}

void Ack::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  batch_.close();
  if (timer_) timer_->Stop();
  timer_.reset();
}

void Grace::After(Duration d, std::function<void()> expired) {
  // Replaces the running timer. A callback that has already begun still finishes, so it must
  // itself check the state it acts on.
  Stop();
  timer_ = clock_->AfterFunc(d, std::move(expired));
}

void Grace::Stop() {
  if (timer_) timer_->Stop();
  timer_.reset();
}

}  // namespace morvalix::relay::delivery
