/*
 * Keeps queued feedback reports in one JSON file and sends them owner by owner. load parses and
 * checks the file into an Outbox and tries to move a file it cannot accept out of the way; push,
 * defer and flush then change the members in memory and call save, which rewrites the whole file
 * from json(). flush asks ready about the owner's deadline first and then takes that owner's items
 * from the front, so the order of the vector is the order of sending.
 */
#include "apps/desktop/src/feedback/outbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>

#include "apps/desktop/src/feedback/model.h"
#include "apps/desktop/src/feedback/validate.h"
#include "common/fs/fs.h"
#include "common/jsonread/parse.h"

namespace morvalix::desktop::feedback {

namespace {

constexpr std::int64_t kLatest = std::numeric_limits<std::int64_t>::max();
// Far above what 20 reports within their limit can take.
constexpr std::size_t kFileLimit = (kOutboxLimit + 1) * kBodyLimit;
// Names tried for a damaged file when one of the same second is already there.
constexpr int kAsideAttempts = 16;

// Seconds are cut to kLatest before the cast, so that a huge unsigned value cannot turn negative;
// the overflow check then covers the sum. 1000 and 120 give 1120, 1000 and kLatest give kLatest.
std::int64_t later(std::int64_t now, std::uint64_t seconds) {
  const auto s = static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, kLatest));
  std::int64_t sum = 0;
  return __builtin_add_overflow(now, s, &sum) ? kLatest : sum;
}

// An unsigned value above kLatest would change when read as int64: 9223372036854775807 passes,
// 9223372036854775808 does not.
bool signed_integer(const json::Ordered& v) {
  return v.is_number_integer() &&
         (!v.is_number_unsigned() || v.get<std::uint64_t>() <= static_cast<std::uint64_t>(kLatest));
}

// The file's record; false when it is not one.
bool read_saved(const json::Ordered& doc, std::vector<Pending>& items,
                std::map<std::string, std::int64_t, std::less<>>& deadlines) {
  if (!doc.is_object()) return false;
  const auto list = doc.find("items");
  const auto times = doc.find("deadlines");
  // Other members are not looked at, so the next save drops them.
  if (list == doc.end() || !list->is_array() || times == doc.end() || !times->is_object()) return false;
  // Items are appended as they are read: on false the vector may hold part of the file, and load
  // gives up the whole box.
  for (const auto& item : *list) {
    if (!item.is_object()) return false;
    const auto owner = item.find("owner");
    const auto body = item.find("body");
    const auto after = item.find("after");
    if (owner == item.end() || !owner->is_string() || body == item.end() || !body->is_object()) return false;
    if (after != item.end() && !signed_integer(*after)) return false;
    items.push_back(Pending{owner->get<std::string>(), *body, after == item.end() ? 0 : after->get<std::int64_t>()});
  }
  for (const auto& [owner, time] : times->items()) {
    if (!signed_integer(time)) return false;
    deadlines[owner] = time.get<std::int64_t>();
  }
  return true;
}

// Moves a damaged file out of the way, so that feedback works again from an
// empty outbox while the file stays for whoever wants to look at it.
void set_aside(const std::filesystem::path& path, std::int64_t now) {
  // lstat looks at the name itself, so a symbolic link, a folder or a device stays where it is.
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const std::string base = path.string() + ".damaged-" + std::to_string(now);
  for (int attempt = 0; attempt < kAsideAttempts; ++attempt) {
    const std::string aside = attempt == 0 ? base : base + "." + std::to_string(attempt);
    // RENAME_NOREPLACE fails with EEXIST where a plain rename would overwrite an earlier damaged
    // file.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      ::chmod(aside.c_str(), 0600);
      (void)fs::sync_dir(path.parent_path());
      return;
    }
    if (errno != EEXIST) return;
  }
}

}  // namespace

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Answer<Outbox> Outbox::load(const std::filesystem::path& path, std::int64_t now) {
  Outbox box{path, {}, {}};
  // O_NOFOLLOW refuses a symbolic link as the last component; O_NONBLOCK keeps the open from
  // hanging on a FIFO before fstat can reject it.
  fs::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd && errno == ENOENT) return box;
  auto damaged = [&](std::string_view code) {
    set_aside(path, now);
    return refuse(code);
  };
  struct stat st{};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return damaged(kStorage);
  // One byte more than allowed is asked for, to tell a file of exactly kFileLimit bytes from a
  // longer one.
  auto text = fs::read_up_to(fd.get(), kFileLimit + 1);
  if (!text || text->size() > kFileLimit) return damaged(kStorage);
  fd = fs::Fd();
  auto doc = jsonread::parse(*text);
  if (!doc || !read_saved(*doc, box.items, box.deadlines) || box.items.size() > kOutboxLimit) {
    return damaged(kStorage);
  }
  // validate serves only as a verdict here: the body stays as it was read.
  for (const auto& item : box.items) {
    if (auto v = validate(item.body); !v) return damaged(v.error().code);
  }
  return box;
}

std::string Outbox::json() const {
  json::Writer w(false);
  w.begin_object().key("items").begin_array();
  for (const auto& item : items) {
    w.begin_object().member("owner", item.owner).key("body").value(item.body).member("after", item.after).end_object();
  }
  w.end_array().key("deadlines").begin_object();
  for (const auto& [owner, time] : deadlines) w.member(owner, time);
  return w.end_object().end_object().take();
}

Answer<void> Outbox::save() const {
  const auto folder = path.parent_path();
  // A bare file name has an empty parent path, which is refused rather than taken as the working
  // directory.
  if (folder.empty()) return refuse(kStorage);
  if (!fs::mkdir_all(folder, 0700)) return refuse(kStorage);
  if (!fs::write_file_atomic(path, json(), 0600)) return refuse(kStorage);
  return {};
}

Answer<void> Outbox::push(std::string_view owner, json::Ordered report) {
  // Checked before validate, so a full outbox answers kOutboxFull even for an invalid report.
  if (items.size() >= kOutboxLimit) return refuse(kOutboxFull);
  auto valid = validate(std::move(report));
  if (!valid) return std::unexpected(valid.error());
  items.push_back(Pending{std::string(owner), std::move(*valid), 0});
  if (auto r = save(); !r) {
    items.pop_back();
    return r;
  }
  return {};
}

Answer<void> Outbox::defer(std::string_view owner, std::int64_t now, std::uint64_t seconds) {
  std::erase_if(deadlines, [&](const auto& entry) { return entry.second <= now; });
  deadlines.insert_or_assign(std::string(owner), later(now, seconds));
  return save();
}

Answer<void> Outbox::ready(std::string_view owner, std::int64_t now) const {
  const auto it = deadlines.find(owner);
  if (it == deadlines.end() || it->second <= now) return {};
  // Unsigned subtraction stays right where the signed one would overflow: kLatest and a now of -1
  // give 2^63.
  return refuse(kRateLimited, static_cast<std::uint64_t>(it->second) - static_cast<std::uint64_t>(now));
}

namespace {

// Refusals of the report or of its request as such: sent again, it would be
// refused again, and it would hold back every later report of its sender.
bool refused_for_good(std::string_view code) {
  for (std::string_view c : {kInvalidBody, kInvalidFeedback, kInvalidScreenshot, kBodyTooLarge, kInvalidContentType,
                             kInvalidOrigin}) {
    if (code == c) return true;
  }
  return false;
}

}  // namespace

Answer<void> Outbox::flush(std::string_view owner, std::int64_t now, const Sender& send) {
  if (auto r = ready(owner, now); !r) return r;
  // Each pass erases an item or returns, so the loop ends. The search starts over because erase
  // invalidates the iterator.
  while (true) {
    const auto it = std::ranges::find_if(items, [&](const Pending& p) { return p.owner == owner; });
    // Only the owner's first item counts: while it waits, the later ones wait too, which keeps the
    // order.
    if (it == items.end() || it->after > now) return {};
    auto sent = send(it->body);
    if (sent) {
      items.erase(it);
      // Saved after each delivery, so an interruption later in the loop does not bring back
      // reports already recorded as sent.
      if (auto r = save(); !r) return r;
      continue;
    }
    Failure failure = std::move(sent.error());
    if (refused_for_good(failure.code)) {
      // The index is taken before the erase, so that a failed save can put the report back in its
      // old place among the other owners' items.
      const auto at = it - items.begin();
      Pending kept = std::move(*it);
      items.erase(it);
      if (auto r = save(); !r) {
        items.insert(items.begin() + at, std::move(kept));
        return r;
      }
      return std::unexpected(std::move(failure));
    }
    // Only this item's time moves, to 1120 for a retry_after of 120 at 1000; the owner's deadline
    // is left alone.
    it->after = later(now, failure.retry_after.value_or(kRetrySeconds));
    if (auto r = save(); !r) return r;
    if (failure.code == kNetwork) return {};
    return std::unexpected(std::move(failure));
  }
}

}  // namespace morvalix::desktop::feedback
