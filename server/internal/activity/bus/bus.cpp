#include "server/internal/activity/bus/bus.h"

namespace morvalix::activity::bus {

namespace {

class BusPublisher final : public activity::Publisher {
 public:
  explicit BusPublisher(replay::Buffer& bus) : bus_(bus) {}
  Result<contract::Envelope> Append(const contract::Envelope& env) override { return bus_.Append(env); }

 private:
  replay::Buffer& bus_;
};

class BusSource final : public activity::EventSource {
 public:
  explicit BusSource(replay::Buffer& bus) : bus_(bus) {}

  Result<activity::Subscription> Subscribe(const Context& ctx, std::int64_t after) override {
    auto sub = bus_.Subscribe(ctx, after);
    if (!sub) return fail(sub.error());
    // The replay subscription closes itself when destroyed, so it lives on
    // in the functions until the feed calls Close.
    auto owned = std::make_shared<replay::Subscription>(std::move(*sub));
    activity::Subscription out;
    // The feed takes its backlog as one list; it subscribes from its own
    // recent cursor, so the list is short.
    auto backlog = owned->Backlog.All(ctx);
    if (!backlog) return fail(backlog.error());
    out.Backlog = std::move(*backlog);
    out.Receive = [owned](contract::Envelope& env, std::stop_token stop,
                          std::chrono::steady_clock::time_point deadline) {
      switch (owned->Events->Receive(env, stop, deadline)) {
        case replay::EventQueue::Status::event:
          return activity::Subscription::Status::event;
        case replay::EventQueue::Status::closed:
          return activity::Subscription::Status::closed;
        case replay::EventQueue::Status::timeout:
          return activity::Subscription::Status::timeout;
        case replay::EventQueue::Status::stopped:
          break;
      }
      return activity::Subscription::Status::stopped;
    };
    out.Close = [owned] {
      if (owned->Close) owned->Close();
    };
    return out;
  }

 private:
  replay::Buffer& bus_;
};

}  // namespace

std::shared_ptr<activity::Publisher> NewPublisher(replay::Buffer& bus) { return std::make_shared<BusPublisher>(bus); }
std::shared_ptr<activity::EventSource> NewEventSource(replay::Buffer& bus) { return std::make_shared<BusSource>(bus); }

}  // namespace morvalix::activity::bus
