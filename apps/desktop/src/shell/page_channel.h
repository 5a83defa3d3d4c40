// The channels of the window's page, with flow control: the page tells the
// shell how many of a channel's events it has taken (its bridge does, once
// the handler is done with them), and a producer that can wait asks the
// channel for room before it makes more. What waits for the page is bounded
// by the backlog's limits; a page that takes nothing of a full backlog for
// kChannelStall, or is gone, has its channel cut, and the cut is logged.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/desktop/src/commands/table.h"

namespace morvalix::desktop::shell {

// The bound of what one channel has on its way to the page.
inline constexpr std::size_t kChannelBacklog = 4096;
inline constexpr std::size_t kChannelBacklogBytes = 16 * 1024 * 1024;
// A page that takes nothing of a full backlog this long is taken for gone.
inline constexpr std::chrono::seconds kChannelStall{30};
// Each delivery costs the page a price of its own whatever it holds, so while
// a channel is busy (it had a delivery within kChannelQuiet) its next one
// waits kChannelGap and takes what came meanwhile: a flood of output goes in
// few large ones. An event after a quiet spell (typing) goes at once.
inline constexpr std::chrono::milliseconds kChannelGap{8};
inline constexpr std::chrono::milliseconds kChannelQuiet{50};

// What a channel sent that its page has not taken yet, event by event. Not
// locked: its channel holds its own lock around every use.
struct BacklogLimits {
  std::size_t events = kChannelBacklog;
  std::size_t bytes = kChannelBacklogBytes;
};

class Backlog {
 public:
  explicit Backlog(BacklogLimits limits = {}) : limits_(limits) {}

  void sent(std::size_t bytes);
  // The page has taken the first `total` events sent; false (and nothing
  // changes) when that is more than were sent. An older, lower total is no
  // news and changes nothing either.
  bool taken(std::uint64_t total);
  // Below half the bound, so that what a producer makes after asking (one
  // read's events) never reaches it.
  bool room() const { return sizes_.size() < limits_.events / 2 && bytes_ < limits_.bytes / 2; }
  // At the bound: nothing more may go.
  bool full() const { return sizes_.size() >= limits_.events || bytes_ >= limits_.bytes; }
  std::size_t events() const { return sizes_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  BacklogLimits limits_;
  std::deque<std::size_t> sizes_;
  std::uint64_t sent_ = 0;
  std::uint64_t taken_ = 0;
  std::size_t bytes_ = 0;
};

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// One delivery of a channel's events: the text of a JSON array, and the
// texts that went beside it, each with the place in the array of the event
// whose "data" it is (in order). Empty events: nothing to deliver.
struct ChannelBatch {
  std::string events;
  std::vector<std::pair<std::size_t, std::string>> texts;
};

// Events sent while the page's turn to take them has not come yet go to it
// together, in one delivery.
class PageChannel : public commands::Channel, public std::enable_shared_from_this<PageChannel> {
 public:
  // Hands the page the channel's events (from any thread, in order) after
  // the delay, made when their turn comes.
  using Post = std::function<void(std::chrono::milliseconds delay, std::function<ChannelBatch()> events)>;
  // alive: false once the page that made the channel is gone.
  PageChannel(std::uint64_t id, Post post, std::function<bool()> alive, BacklogLimits limits = {},
              SteadyClock clock = [] { return std::chrono::steady_clock::now(); });

  bool send(std::string encoded) override;
  // The text goes beside the events' JSON when it is UTF-8 without NUL (all
  // the page's call can carry as a string); other text goes inside it, its
  // faults replaced there.
  bool send_with_data(std::string head, std::string_view data, bool known_utf8) override;
  bool has_room() override;
  void on_room(std::function<void()> wake) override;

  // The page's word: it has taken the first `total` events.
  void taken(std::uint64_t total);
  // The page closed the channel itself: it takes nothing more.
  void close_by_page();
  bool closed() const;
  std::uint64_t id() const { return id_; }

 private:
  // Closes for good, saying why; wakes a producer waiting for room.
  void cut(const std::string& why);
  bool add(std::string encoded, std::optional<std::string> data);
  // The events sent since the last delivery.
  ChannelBatch events();

  const std::uint64_t id_;
  const Post post_;
  const std::function<bool()> alive_;
  const SteadyClock clock_;
  mutable std::mutex mu_;
  Backlog backlog_;
  // The last time the page took something, or the backlog began to fill.
  std::chrono::steady_clock::time_point progress_;
  // A producer was told there was no room and waits for the wake.
  bool waiting_ = false;
  bool closed_ = false;
  std::function<void()> wake_;
  // The events not yet handed to the page (the array's opening and
  // elements, and the texts beside them), and whether a delivery is on its
  // way to take them.
  std::string batch_;
  std::size_t batch_events_ = 0;
  std::vector<std::pair<std::size_t, std::string>> batch_texts_;
  bool posted_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_delivery_;
};

// The channels of the documents the view shows, by document and by the
// number the page gave each, so that the page's word reaches its channel.
// One number the page hands to two calls is one channel.
class PageChannels {
 public:
  using Make = std::function<std::shared_ptr<PageChannel>()>;
  std::shared_ptr<PageChannel> open(std::uint64_t page, std::uint64_t id, const Make& make);
  std::shared_ptr<PageChannel> find(std::uint64_t page, std::uint64_t id);
  // Forgets the channels of documents before this one.
  void drop_before(std::uint64_t page);

 private:
  std::mutex mu_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::weak_ptr<PageChannel>> channels_;
};

}  // namespace morvalix::desktop::shell
