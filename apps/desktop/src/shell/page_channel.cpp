#include "apps/desktop/src/shell/page_channel.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <glib.h>

namespace morvalix::desktop::shell {

namespace {

// MORVALIX_CHANNEL_TRACE (bench/terminal_render sets it): a line on stderr
// for each send, delivery, word of the page and held producer, so a
// flood's pace can be laid beside the page's own marks.
const bool kTrace = std::getenv("MORVALIX_CHANNEL_TRACE") != nullptr;

void trace(const char* what, std::uint64_t channel, std::size_t a, std::size_t b) {
  if (!kTrace) return;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now().time_since_epoch()).count();
  std::fprintf(stderr, "channel-trace %s %lld %llu %zu %zu\n", what, static_cast<long long>(us),
               static_cast<unsigned long long>(channel), a, b);
}

}  // namespace

void Backlog::sent(std::size_t bytes) {
  sizes_.push_back(bytes);
  bytes_ += bytes;
  ++sent_;
}

bool Backlog::taken(std::uint64_t total) {
  if (total > sent_) return false;
  while (taken_ < total) {
    bytes_ -= sizes_.front();
    sizes_.pop_front();
    ++taken_;
  }
  return true;
}

PageChannel::PageChannel(std::uint64_t id, Post post, std::function<bool()> alive, BacklogLimits limits,
                         SteadyClock clock)
    : id_(id), post_(std::move(post)), alive_(std::move(alive)), clock_(std::move(clock)), backlog_(limits) {}

bool PageChannel::send(std::string encoded) { return add(std::move(encoded), std::nullopt); }

bool PageChannel::send_with_data(std::string head, std::string_view data, bool known_utf8) {
  // Validation fails on a NUL byte as well.
  if (!known_utf8 && !g_utf8_validate_len(data.data(), static_cast<gssize>(data.size()), nullptr)) {
    return add(commands::with_data(std::move(head), data), std::nullopt);
  }
  // Room for the NUL the page's call puts after it, so the text is not copied again there.
  std::string text;
  text.reserve(data.size() + 1);
  text.assign(data);
  return add(std::move(head), std::move(text));
}

bool PageChannel::add(std::string encoded, std::optional<std::string> data) {
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (!alive_()) {
      cut("the page is gone");
      return false;
    }
    // Only a producer that does not wait for room gets here.
    if (backlog_.full()) {
      cut(fmt::format("the page fell {} events ({} bytes) behind", backlog_.events(), backlog_.bytes()));
      return false;
    }
    batch_.push_back(batch_.empty() ? '[' : ',');
    batch_.append(encoded);
    const std::size_t size = encoded.size() + (data ? data->size() : 0);
    if (data) batch_texts_.emplace_back(batch_events_, std::move(*data));
    ++batch_events_;
    if (backlog_.events() == 0) progress_ = clock_();
    backlog_.sent(size + 1);
    trace("send", id_, size, backlog_.bytes());
    if (posted_) return true;
    posted_ = true;
    if (last_delivery_ && clock_() - *last_delivery_ < kChannelQuiet) delay = kChannelGap;
  }
  // Outside the lock: on the page's own thread the delivery may be made at
  // once. Whichever comes first takes every event sent before it, in order.
  // The delivery holds the channel: the last event of a view that is gone
  // (a terminal's exit) still reaches the page.
  post_(delay, [self = shared_from_this()] { return self->events(); });
  return true;
}

ChannelBatch PageChannel::events() {
  ChannelBatch all;
  {
    std::lock_guard lock(mu_);
    posted_ = false;
    all.events.swap(batch_);
    all.texts.swap(batch_texts_);
    batch_events_ = 0;
    std::size_t size = all.events.size();
    for (const auto& t : all.texts) size += t.second.size();
    if (size > 0) last_delivery_ = clock_();
    trace("deliver", id_, size, backlog_.bytes());
  }
  if (!all.events.empty()) all.events.push_back(']');
  return all;
}

bool PageChannel::has_room() {
  std::lock_guard lock(mu_);
  if (closed_) return true;
  if (!alive_()) {
    cut("the page is gone");
    return true;
  }
  if (backlog_.room()) return true;
  if (clock_() - progress_ >= kChannelStall) {
    cut(fmt::format("the page took nothing for {} s with {} events ({} bytes) waiting", kChannelStall.count(),
                    backlog_.events(), backlog_.bytes()));
    return true;
  }
  waiting_ = true;
  trace("held", id_, backlog_.events(), backlog_.bytes());
  return false;
}

void PageChannel::on_room(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

void PageChannel::taken(std::uint64_t total) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  const std::size_t before = backlog_.events();
  if (!backlog_.taken(total)) {
    std::fprintf(stderr, "page channel %llu: the page took %llu events of fewer sent; ignored\n",
                 static_cast<unsigned long long>(id_), static_cast<unsigned long long>(total));
    return;
  }
  if (backlog_.events() != before) progress_ = clock_();
  trace("taken", id_, backlog_.events(), backlog_.bytes());
  if (waiting_ && backlog_.room()) {
    waiting_ = false;
    if (wake_) wake_();
  }
}

void PageChannel::close_by_page() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  if (wake_) wake_();
}

bool PageChannel::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void PageChannel::cut(const std::string& why) {
  closed_ = true;
  std::fprintf(stderr, "page channel %llu cut: %s\n", static_cast<unsigned long long>(id_), why.c_str());
  if (wake_) wake_();
}

std::shared_ptr<PageChannel> PageChannels::open(std::uint64_t page, std::uint64_t id, const Make& make) {
  std::lock_guard lock(mu_);
  auto& slot = channels_[{page, id}];
  if (auto live = slot.lock(); live && !live->closed()) return live;
  auto made = make();
  slot = made;
  return made;
}

std::shared_ptr<PageChannel> PageChannels::find(std::uint64_t page, std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = channels_.find({page, id});
  if (it == channels_.end()) return nullptr;
  auto live = it->second.lock();
  if (!live) channels_.erase(it);
  return live;
}

void PageChannels::drop_before(std::uint64_t page) {
  std::lock_guard lock(mu_);
  channels_.erase(channels_.begin(), channels_.lower_bound({page, 0}));
}

}  // namespace morvalix::desktop::shell
