#include "server/internal/mobile/push/bus.h"

namespace morvalix::mobile::push {

namespace {

class BusSubscriber final : public Subscriber {
 public:
  explicit BusSubscriber(replay::Buffer& bus) : bus_(bus) {}

  Result<Subscription> Subscribe(const Context& ctx, std::int64_t after) override {
    auto sub = bus_.Subscribe(ctx, after);
    if (!sub) return fail(sub.error());
    // The replay subscription closes itself when destroyed, so it lives on
    // in the functions until the notifier calls Close.
    auto owned = std::make_shared<replay::Subscription>(std::move(*sub));
    Subscription out;
    // From the cursor reached the backlog is what arrived while the
    // notifier was away: short, so it is taken as one list.
    auto backlog = owned->Backlog.All(ctx);
    if (!backlog) return fail(backlog.error());
    out.Backlog = std::move(*backlog);
    out.Receive = [owned](contract::Envelope& env, std::chrono::steady_clock::time_point deadline) {
      switch (owned->Events->Receive(env, std::stop_token(), deadline)) {
        case replay::EventQueue::Status::event:
          return Subscription::Status::event;
        case replay::EventQueue::Status::timeout:
          return Subscription::Status::timeout;
        case replay::EventQueue::Status::closed:
        case replay::EventQueue::Status::stopped:
          break;
      }
      return Subscription::Status::closed;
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

std::unique_ptr<Subscriber> BusEvents(replay::Buffer& bus) { return std::make_unique<BusSubscriber>(bus); }

}  // namespace morvalix::mobile::push
