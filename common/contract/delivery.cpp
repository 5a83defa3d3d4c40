#include "common/contract/delivery.h"

#include <algorithm>
#include <limits>
#include <map>

#include "common/contract/wire.h"
#include "common/ids/ids.h"

namespace morvalix::contract {

Outbox::Outbox(std::size_t max_frames, std::size_t max_bytes) : max_frames_(max_frames), max_bytes_(max_bytes) {}

Result<std::uint64_t> Outbox::insert(std::string_view frame) {
  std::lock_guard lock(mu_);
  if (closed_) return fail(ErrOutboxClosed);
  if (last_ == std::numeric_limits<std::uint64_t>::max()) return fail(ErrTseqExhausted);
  const std::uint64_t tseq = last_ + 1;
  std::string text = with_tseq(frame, tseq);
  // The server closes the link on a message over its read limit, and would do
  // so again on every resend: such a frame never enters the outbox.
  if (text.size() > kMaxFrameBytes || text.size() > max_bytes_) return fail(ErrFrameTooLarge);
  if (frames_.size() + 1 > max_frames_ || bytes_ + text.size() > max_bytes_) {
    overflowed_ = true;
    return fail(ErrOutboxFull);
  }
  last_ = tseq;
  bytes_ += text.size();
  frames_.push_back({tseq, std::move(text)});
  return tseq;
}

bool Outbox::ack(std::uint64_t upto) {
  std::lock_guard lock(mu_);
  if (upto > last_) return false;
  if (upto > acked_) acked_ = upto;
  while (!frames_.empty() && frames_.front().tseq <= acked_) {
    bytes_ -= frames_.front().text.size();
    frames_.pop_front();
  }
  overflowed_ = false;
  return true;
}

std::vector<Outbox::Frame> Outbox::frames_after(std::uint64_t after) const {
  std::lock_guard lock(mu_);
  std::vector<Frame> out;
  for (const auto& f : frames_) {
    if (f.tseq > after) out.push_back(f);
  }
  return out;
}

void Outbox::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

std::uint64_t Outbox::last_tseq() const {
  std::lock_guard lock(mu_);
  return last_;
}
std::uint64_t Outbox::acked() const {
  std::lock_guard lock(mu_);
  return acked_;
}
std::size_t Outbox::size() const {
  std::lock_guard lock(mu_);
  return frames_.size();
}
std::size_t Outbox::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}
bool Outbox::overflowed() const {
  std::lock_guard lock(mu_);
  return overflowed_;
}

std::optional<Status> ReceiptMemory::find(const std::string& cid) const {
  auto it = status_.find(cid);
  if (it == status_.end()) return std::nullopt;
  return it->second;
}

void ReceiptMemory::remember(const std::string& cid, Status s) {
  if (auto it = status_.find(cid); it != status_.end()) {
    it->second = s;
    return;
  }
  if (order_.size() >= capacity_) {
    status_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(cid);
  status_.emplace(cid, s);
}

bool welcome_acceptable(const Welcome& w, std::string_view instance_id, std::uint64_t last_tseq) {
  return w.instance_id == instance_id && w.acked_tseq <= last_tseq;
}

Result<void> check_hello(const InboundFrame& f, const std::optional<std::string>& attached_instance) {
  if (f.instance_id.empty() || !f.resume) return fail(ErrMissingResume);
  if (attached_instance && *attached_instance != f.instance_id) return fail(ErrInstanceChanged);
  return {};
}

Result<AppliedSequence::Check> AppliedSequence::check(std::uint64_t tseq) const {
  if (tseq == 0) return fail(ErrMissingTseq);
  return tseq > highest_ ? Check::apply : Check::duplicate;
}

void AppliedSequence::applied(std::uint64_t tseq) { highest_ = std::max(highest_, tseq); }

std::optional<Ack> AckBatcher::due(std::uint64_t upto) {
  if (closed_) return std::nullopt;
  if (!first_) first_ = now_();
  ++count_;
  upto_ = std::max(upto_, upto);
  if (count_ >= kAckBatchFrames) return take();
  return std::nullopt;
}

std::optional<SteadyClock::time_point> AckBatcher::deadline() const {
  if (closed_ || !first_) return std::nullopt;
  return *first_ + kAckDelay;
}

std::optional<Ack> AckBatcher::flush() {
  if (closed_ || !first_ || now_() < *first_ + kAckDelay) return std::nullopt;
  return take();
}

Ack AckBatcher::take() {
  Ack a{upto_};
  first_.reset();
  count_ = 0;
  return a;
}

std::string new_cid() {
  auto hex = ids::random_hex(16);
  // The cid is what makes a resent command idempotent; a weak one is worse than none.
  if (!hex) std::abort();
  return *hex;
}

Result<std::string> encode_delivery(std::string_view command_json, std::string_view cid) {
  auto members = jsonread::object_members(command_json);
  if (!members) return fail(members.error().wrap("encode delivery"));
  // A map of members, as the peer's decoder keeps them: the last of a
  // repeated key wins, and keys come out in ascending byte order.
  std::map<std::string, std::string_view> sorted;
  for (const auto& m : *members) sorted[m.key] = m.value;
  json::Writer w(true);
  std::string cid_json;
  json::append_string(cid_json, cid, true);
  sorted["cid"] = cid_json;
  w.begin_object();
  for (const auto& [k, v] : sorted) {
    auto c = jsonread::compact(v, true);
    if (!c) return fail(c.error().wrap("encode delivery: " + k));
    w.key(k).raw(*c);
  }
  w.end_object();
  return w.take() + "\n";
}

Result<CommandQueue::Pending> CommandQueue::add(std::string_view command_json) {
  if (closed_ || queue_.size() >= kMaxWaitingCommands) return fail(ErrQueueUnavailable);
  Pending p;
  p.cid = cids_();
  auto text = encode_delivery(command_json, p.cid);
  if (!text) return fail(text.error());
  p.text = std::move(*text);
  auto v = wire::parse_frame(command_json);
  if (!v) return fail(v.error().wrap("queue command"));
  auto str = [&](const char* k) {
    auto it = v->find(k);
    return it != v->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  p.kind = str("kind");
  p.run_id = str("run_id");
  p.request_id = str("request_id");
  p.task_id = str("task_id");
  if (p.kind == "run.start") p.expires = now_() + kRunStartReceiptTimeout;
  queue_.push_back(p);
  return p;
}

std::optional<CommandQueue::Pending> CommandQueue::take(const std::string& cid) {
  auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Pending& p) { return p.cid == cid; });
  if (it == queue_.end()) return std::nullopt;
  Pending p = std::move(*it);
  queue_.erase(it);
  return p;
}

std::vector<CommandQueue::Pending> CommandQueue::expire() {
  std::vector<Pending> out;
  const auto now = now_();
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (it->expires && *it->expires <= now) {
      out.push_back(std::move(*it));
      it = queue_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::optional<SteadyClock::time_point> CommandQueue::next_expiry() const {
  std::optional<SteadyClock::time_point> out;
  for (const auto& p : queue_) {
    if (p.expires && (!out || *p.expires < *out)) out = p.expires;
  }
  return out;
}

void CommandQueue::close() {
  closed_ = true;
  queue_.clear();
}

}  // namespace morvalix::contract
