// The in-app channel: a message an agent sends to "app" becomes a notice
// the user reads in the staff screens. It has no account and no settings.
// Stateless apart from its options; any thread may send.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "server/internal/staff/integration/integration.h"
#include "server/internal/store/staffstore/store.h"

namespace morvalix::staff::integration::app {

inline constexpr std::string_view kID = "app";
// The longest notice title, in characters.
inline constexpr std::size_t kMaxTitleChars = 200;

// Where notices go (the staff store).
class Notices {
 public:
  virtual ~Notices() = default;
  virtual Result<void> AddNotice(const Context& ctx, const store::staffstore::Notice& n) = 0;
};

// The staff store as the channel's notices.
class StoreNotices final : public Notices {
 public:
  explicit StoreNotices(store::staffstore::Store& s) : s_(s) {}
  Result<void> AddNotice(const Context& ctx, const store::staffstore::Notice& n) override {
    return s_.AddNotice(ctx, n);
  }

 private:
  store::staffstore::Store& s_;
};

class Channel final : public integration::Channel {
 public:
  Channel(std::shared_ptr<Notices> notices, std::function<std::string()> new_id)
      : notices_(std::move(notices)), new_id_(std::move(new_id)) {}

  integration::Spec Spec() const override;
  // Stores a notice with the message's title, or the text's first line when
  // the title is blank, cut to kMaxTitleChars.
  Result<void> Send(const Context& ctx, const Target& target, const Message& message) override;

 private:
  std::shared_ptr<Notices> notices_;
  std::function<std::string()> new_id_;
};

// The notice title of a message.
std::string Title(const Message& message);

}  // namespace morvalix::staff::integration::app
