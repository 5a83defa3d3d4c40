#include "server/internal/mobile/termrelay/core.h"

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "common/ids/ids.h"
#include "common/json/json.h"
#include "common/jsonread/parse.h"
#include "common/jsonread/pull.h"
#include "common/text/text.h"
#include "common/threads/threads.h"

namespace morvalix::mobile::termrelay {

// ---- queue ----

bool Queue::push(std::string b, bool wake) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    if (bytes_ + b.size() > limit_) return false;
    bytes_ += b.size();
    items_.push_back(std::move(b));
    ready_ = true;
    if (!wake) return true;
    hook = hook_;
  }
  cv_.notify_one();
  if (hook) hook();
  return true;
}

std::optional<std::string> Queue::pop() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  std::string b = std::move(items_.front());
  items_.pop_front();
  return b;
}

void Queue::sent(std::size_t n) {
  std::lock_guard lock(mu_);
  bytes_ -= std::min(n, bytes_);
}

std::size_t Queue::bytes() {
  std::lock_guard lock(mu_);
  return bytes_;
}

void Queue::nudge() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    ready_ = true;
    hook = hook_;
  }
  cv_.notify_one();
  if (hook) hook();
}

bool Queue::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  const bool woke = cv_.wait_until(lock, deadline, [&] { return ready_; });
  ready_ = false;
  return woke;
}

void Queue::on_nudge(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

// ---- phone requests ----

namespace {

// Members by name, the last of a repeated one kept, as a map decode does.
std::optional<std::map<std::string, std::string_view>> members_of(std::string_view text) {
  auto members = jsonread::object_members(text);
  if (!members) return std::nullopt;
  std::map<std::string, std::string_view> out;
  for (auto& m : *members) out[m.key] = m.value;
  return out;
}

std::optional<json::Ordered> value_of(std::string_view raw) {
  auto v = jsonread::parse(raw, {.duplicates = jsonread::Duplicates::last_wins});
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Raw texts come from a scan that has checked their syntax: a string
// without escapes, in valid UTF-8, is its own content.
std::optional<std::string> string_of(std::string_view raw) {
  if (raw.size() < 2 || raw.front() != '"') return std::nullopt;
  const auto content = raw.substr(1, raw.size() - 2);
  if (content.find('\\') == std::string_view::npos && text::valid_utf8(content)) return std::string(content);
  auto v = value_of(raw);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

using Members = std::map<std::string, std::string_view>;

bool nonempty_string(const Members& m, const char* name) {
  auto it = m.find(name);
  if (it == m.end()) return false;
  auto s = string_of(it->second);
  return s && !s->empty();
}

std::string check_list(const Members& m) {
  if (m.contains("project_id") && !nonempty_string(m, "project_id")) return "bad_request";
  return "";
}

std::string check_project(const Members& m) { return nonempty_string(m, "project_id") ? "" : "bad_request"; }

std::string check_id(const Members& m) { return nonempty_string(m, "id") ? "" : "bad_request"; }

// Exactly one of the three launch forms, with no other member.
bool valid_launch(std::string_view raw) {
  if (raw.empty() || raw.front() != '{') return false;
  auto v = value_of(raw);
  if (!v || !v->is_object()) return false;
  auto text = [&](const char* k) -> std::optional<std::string> {
    if (!v->contains(k) || !(*v)[k].is_string()) return std::nullopt;
    return (*v)[k].get<std::string>();
  };
  const auto type = text("type");
  if (!type) return false;
  if (*type == "shell") return v->size() == 1;
  if (*type == "cli") {
    const auto cli = text("cli");
    return v->size() == 2 && cli && (*cli == "claude" || *cli == "codex");
  }
  if (*type == "script") {
    const auto source = text("source");
    const auto name = text("name");
    return v->size() == 3 && source && (*source == "make" || *source == "npm") && name && !name->empty();
  }
  return false;
}

std::string check_spawn(const Members& m) {
  if (!nonempty_string(m, "project_id")) return "bad_request";
  auto it = m.find("launch");
  if (it == m.end() || !valid_launch(it->second)) return "bad_request";
  return "";
}

bool term_size(const Members& m, const char* name) {
  auto it = m.find(name);
  if (it == m.end()) return false;
  auto v = value_of(it->second);
  if (!v || !v->is_number_integer()) return false;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>() >= 1 && v->get<std::uint64_t>() <= kMaxTermSize;
  const auto n = v->get<std::int64_t>();
  return n >= 1 && n <= kMaxTermSize;
}

std::string check_fit(const Members& m) {
  if (!nonempty_string(m, "id")) return "bad_request";
  if (!term_size(m, "cols") || !term_size(m, "rows")) return "term_size_invalid";
  return "";
}

std::string check_input(const Members& m) {
  if (!nonempty_string(m, "id")) return "bad_request";
  auto it = m.find("data");
  if (it == m.end()) return "bad_request";
  auto s = string_of(it->second);
  if (!s || s->size() > kMaxInput) return "bad_request";
  return "";
}

struct Operation {
  std::string_view name;
  std::string (*validate)(const Members&);
  std::vector<std::string_view> fields;
  bool typing;
};

const std::vector<Operation>& operations() {
  static const std::vector<Operation> ops = {
      {"list", check_list, {"project_id"}, false},
      {"launchers", check_project, {"project_id"}, false},
      {"spawn", check_spawn, {"project_id", "launch"}, true},
      {"attach", check_id, {"id"}, false},
      {"detach", check_id, {"id"}, false},
      {"release", check_id, {"id"}, false},
      {"kill", check_id, {"id"}, true},
      {"fit", check_fit, {"id", "cols", "rows"}, false},
      {"input", check_input, {"id", "data"}, true},
  };
  return ops;
}

const Operation* operation(std::string_view name) {
  for (const auto& op : operations()) {
    if (op.name == name) return &op;
  }
  return nullptr;
}

// A scanned value without insignificant white space. A string, which is
// what terminal output is, goes as written when its bytes are valid UTF-8:
// the scan has already checked its syntax, so only the encoding can make it
// unfit for a text frame.
std::string compact(std::string_view raw) {
  if (!raw.empty() && raw.front() == '"' && text::valid_utf8(raw)) return std::string(raw);
  auto c = jsonread::compact(raw);
  return c ? std::move(*c) : std::string(raw);
}

}  // namespace

bool NeedsTyping(std::string_view op) {
  const auto* o = operation(op);
  return o && o->typing;
}

Request DecodeRequest(std::string_view frame) {
  Request out;
  if (!text::valid_utf8(frame)) {
    out.code = "bad_request";
    return out;
  }
  auto m = members_of(frame);
  if (!m) {
    out.code = "bad_request";
    return out;
  }
  if (auto it = m->find("req"); it != m->end()) {
    if (auto s = string_of(it->second)) out.req = std::move(*s);
    if (!string_of(it->second) || out.req.empty() || text::rune_count(out.req) > kMaxReq) {
      out.code = "bad_request";
      return out;
    }
  } else {
    out.code = "bad_request";
    return out;
  }
  const Operation* op = nullptr;
  if (auto it = m->find("op"); it != m->end()) {
    if (auto s = string_of(it->second)) {
      op = operation(*s);
      if (op) out.op = *s;
    }
  }
  if (!op) {
    out.code = "bad_request";
    return out;
  }
  out.fields["op"] = compact(m->at("op"));
  for (auto name : op->fields) {
    if (auto it = m->find(std::string(name)); it != m->end()) out.fields[std::string(name)] = compact(it->second);
  }
  out.code = op->validate(*m);
  return out;
}

// ---- bridge batches ----

namespace {

// A member that must be a string when present.
bool read_text(const Members& m, const char* name, std::string& out) {
  auto it = m.find(name);
  if (it == m.end()) return true;
  auto s = string_of(it->second);
  if (!s) return false;
  out = std::move(*s);
  return true;
}

// Checks a message whose members have been read into msg.fields.
bool check_message(Message& msg) {
  const auto& f = msg.fields;
  if (!read_text(f, "req", msg.req) || !read_text(f, "viewer", msg.viewer) || !read_text(f, "event", msg.event)) {
    return false;
  }
  if (auto it = f.find("ok"); it != f.end()) {
    if (it->second == "true") msg.ok = true;
    else if (it->second != "false") return false;
    msg.has_ok = true;
  }
  if (auto it = f.find("result"); it != f.end()) msg.result = std::string(it->second);
  if (auto it = f.find("code"); it != f.end()) {
    if (auto s = string_of(it->second)) msg.code = std::move(*s);
  }
  if (!msg.req.empty()) {
    if (!msg.has_ok) return false;
    if (msg.ok) return msg.result.starts_with('{');
    return !msg.code.empty();
  }
  if (msg.event == "changed") return true;
  if (msg.event == "attention") {
    auto it = f.find("items");
    if (it == f.end()) return false;
    auto decoded = termattention::Decode(it->second);
    if (!decoded.ok) return false;
    msg.items = std::move(decoded.items);
    return true;
  }
  if (msg.event == "output" || msg.event == "exit" || msg.event == "sized" || msg.event == "overflow") {
    return !msg.viewer.empty();
  }
  return false;
}

// One "messages" list: every element is scanned (the body must be JSON
// throughout), but once one fails its checks the rest are only stepped
// over. False on a syntax error.
bool read_messages(jsonread::Pull& p, Batch& out) {
  out.messages.clear();
  out.valid = true;
  if (!p.begin_array()) return false;
  for (;;) {
    auto more = p.next_element();
    if (!more) return false;
    if (!*more) return true;
    if (!out.valid || p.next_type() != "object") {
      if (!p.skip()) return false;
      out.valid = false;
      continue;
    }
    Message msg;
    if (!p.begin_object()) return false;
    std::string_view key;
    for (;;) {
      auto member = p.next_key(key);
      if (!member) return false;
      if (!*member) break;
      std::string name(key);
      auto raw = p.skip();
      if (!raw) return false;
      msg.fields.insert_or_assign(std::move(name), *raw);
    }
    if (!check_message(msg)) {
      out.valid = false;
      continue;
    }
    out.messages.push_back(std::move(msg));
  }
}

}  // namespace

// One pass over the body: members are kept as views into it, and nothing of
// a message's payload is copied or decoded here.
std::optional<Batch> DecodeBatch(std::string_view body) {
  if (body.size() > kMaxBatch) return std::nullopt;
  jsonread::Pull p(body);
  if (!p.begin_object()) return std::nullopt;
  Batch out;
  bool listed = false;
  std::string_view key;
  for (;;) {
    auto member = p.next_key(key);
    if (!member) return std::nullopt;
    if (!*member) break;
    if (key == "messages") {
      // The last of a repeated name counts.
      listed = !p.null();
      if (listed && !read_messages(p, out)) return std::nullopt;
      if (!listed) out.messages.clear();
      continue;
    }
    const bool is_bridge = key == "bridge";
    auto raw = p.skip();
    if (!raw) return std::nullopt;
    if (is_bridge) {
      auto s = string_of(*raw);
      if (!s) return std::nullopt;
      out.bridge = std::move(*s);
    }
  }
  if (!p.finish() || !listed) return std::nullopt;
  if (!out.valid) out.messages.clear();
  return out;
}

std::string NewUUID() {
  std::array<unsigned char, 16> b{};
  if (!ids::random_bytes(b)) throw std::runtime_error("random source failed");
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  const std::string hex = text::lower_hex(b.data(), b.size());
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

std::string FailureAnswer(std::string_view req, std::string_view code) {
  json::Writer w;
  w.begin_object().member("req", req).member("ok", false).member("code", code).end_object();
  return w.take();
}

// ---- the relay's state ----

namespace {

std::string bridge_state(bool up, bool typing) {
  json::Writer w;
  w.begin_object().member("event", "bridge").member("state", up ? "up" : "down").member("typing", typing).end_object();
  return w.take();
}

// The members in name order, as a map encodes.
std::string encode_members(const std::map<std::string, std::string>& m) {
  json::Writer w;
  w.begin_object();
  for (const auto& [k, v] : m) w.key(k).raw(v);
  w.end_object();
  return w.take();
}

}  // namespace

Core::Core(store::MobileSettings s) : settings(s) {
  sweeper = std::jthread([this](std::stop_token stop) { sweep(stop); });
}

Core::~Core() {
  sweeper.request_stop();
  {
    std::lock_guard lock(mu);
    deadline_cv.notify_all();
  }
  sweeper = {};
}

// Also the phone links' write watch, once a second: a write that has not
// ended within its time-out cuts its link. One watch for every link costs a
// time stamp per write, where a timer of its own would cost two more trips
// through the link's event loop.
void Core::sweep(std::stop_token stop) {
  threads::name_this_thread("phone-sweep");
  using clock = std::chrono::steady_clock;
  std::unique_lock lock(mu);
  auto scan = clock::now() + kWriteWatch;
  while (!stop.stop_requested()) {
    const auto now = clock::now();
    if (now >= scan) {
      const auto limit = (now - kWriteTimeout).time_since_epoch().count();
      for (const auto& [id, link] : phones) {
        const auto since = link->write_since.load();
        if (since != 0 && since < limit) link->cut();
      }
      scan = now + kWriteWatch;
    }
    if (deadlines.empty() || now < deadlines.begin()->first) {
      const auto next = deadlines.empty() ? scan : std::min(scan, deadlines.begin()->first);
      const auto first = deadlines.empty() ? clock::time_point::max() : deadlines.begin()->first;
      deadline_cv.wait_until(lock, stop, next, [&] { return !deadlines.empty() && deadlines.begin()->first < first; });
      continue;
    }
    auto [id, weak] = deadlines.begin()->second;
    deadlines.erase(deadlines.begin());
    auto p = weak.lock();
    auto it = pending.find(id);
    // An answer, a dropped bridge or the link's end got there first.
    if (!p || it == pending.end() || it->second != p) continue;
    finishLocked(id, p, false, "timeout");
  }
}

std::string Core::bridgeEventLocked() const { return bridge_state(bridge != nullptr, settings.terminals_type); }

std::shared_ptr<Bridge> Core::newBridgeLocked() {
  if (bridge) dropBridgeLocked(bridge);
  auto b = std::make_shared<Bridge>();
  b->id = NewUUID();
  bridge = b;
  broadcastLocked(bridgeEventLocked());
  return b;
}

// By value: callers pass the current bridge itself, which is cleared here.
void Core::dropBridgeLocked(std::shared_ptr<Bridge> b) {
  if (!b || bridge != b) return;
  bridge.reset();
  attention.clear();
  b->done = true;
  b->queue.nudge();
  std::vector<std::pair<std::string, std::shared_ptr<Pending>>> orphans;
  for (const auto& [id, p] : pending) {
    if (p->bridge == b) orphans.emplace_back(id, p);
  }
  for (const auto& [id, p] : orphans) finishLocked(id, p, false, "bridge_offline");
  broadcastLocked(bridgeEventLocked());
}

void Core::dropBridge(const std::shared_ptr<Bridge>& b) {
  std::lock_guard lock(mu);
  dropBridgeLocked(b);
}

// A bridge queue item: the event name, a line feed, the data.
bool Core::publishLocked(std::string_view event, std::string data) {
  if (!bridge) return false;
  std::string item;
  item.reserve(event.size() + 1 + data.size());
  item.append(event).append(1, '\n').append(data);
  if (!bridge->queue.push(std::move(item))) {
    dropBridgeLocked(bridge);
    return false;
  }
  return true;
}

void Core::broadcastLocked(const std::string& encoded) {
  for (const auto& [id, link] : phones) link->send(encoded);
}

std::string Core::permissionLocked(std::string_view op) const {
  if (!settings.terminals_view) return "terminals_view_off";
  if (NeedsTyping(op) && !settings.terminals_type) return "terminals_type_off";
  return "";
}

void Core::finishLocked(const std::string& id, const std::shared_ptr<Pending>& p, bool ok, std::string_view value) {
  pending.erase(id);
  auto link = phones.find(p->viewer);
  if (link == phones.end()) return;
  std::map<std::string, std::string> body;
  body["ok"] = ok ? "true" : "false";
  if (ok) {
    body["result"] = compact(value);
  } else {
    json::Writer w;
    w.string(value);
    body["code"] = w.take();
  }
  json::Writer req;
  req.string(p->req);
  body["req"] = req.take();
  link->second->send(encode_members(body));
}

void Core::forward(const std::shared_ptr<PhoneLink>& link, Request req) {
  std::lock_guard lock(mu);
  std::string code = permissionLocked(req.op);
  if (code.empty() && !bridge) code = "bridge_offline";
  if (!code.empty()) {
    link->send(FailureAnswer(req.req, code));
    return;
  }
  const std::string id = NewUUID();
  auto p = std::make_shared<Pending>(Pending{link->id, req.req, bridge});
  pending[id] = p;
  json::Writer idw, viewer;
  idw.string(id);
  viewer.string(link->id);
  req.fields["req"] = idw.take();
  req.fields["viewer"] = viewer.take();
  const bool first = deadlines.empty() || std::chrono::steady_clock::now() + timeout < deadlines.begin()->first;
  deadlines.emplace(std::chrono::steady_clock::now() + timeout, std::pair{id, std::weak_ptr<Pending>(p)});
  if (first) deadline_cv.notify_all();
  // An overflowing bridge queue drops the bridge, which answers this
  // operation "bridge_offline" itself.
  publishLocked("op", encode_members(req.fields));
}

void Core::replaceAttentionLocked(std::vector<termattention::Item> items) {
  std::map<std::string, timefmt::Time> before;
  for (const auto& it : attention) before[it.ID] = it.Since;
  attention = std::move(items);
  if (!settings.terminals_view || !notify) return;
  for (const auto& it : attention) {
    auto old = before.find(it.ID);
    if (old == before.end() || old->second != it.Since) notify(it);
  }
}

void Core::deliverLocked(Batch& batch) {
  std::vector<std::shared_ptr<PhoneLink>> woken;
  for (auto& msg : batch.messages) {
    if (!msg.req.empty()) {
      auto it = pending.find(msg.req);
      if (it == pending.end()) continue;
      auto p = it->second;
      finishLocked(msg.req, p, msg.ok, msg.ok ? std::string_view(msg.result) : std::string_view(msg.code));
      continue;
    }
    if (msg.event == "changed") {
      broadcastLocked(R"({"event":"changed"})");
      continue;
    }
    if (msg.event == "attention") {
      replaceAttentionLocked(std::move(msg.items));
      continue;
    }
    auto link = phones.find(msg.viewer);
    if (link == phones.end()) continue;
    if (msg.event == "overflow") {
      link->second->stop(kCloseOverflow);
      continue;
    }
    // The members in name order, as written when they can be: terminal
    // output is one long string, passed on without another copy in between.
    json::Writer w;
    w.begin_object();
    for (const auto& [k, v] : msg.fields) {
      if (k == "viewer") continue;
      w.key(k);
      if (!v.empty() && v.front() == '"' && text::valid_utf8(v)) w.raw(v);
      else w.raw(compact(v));
    }
    w.end_object();
    link->second->send(w.take(), false);
    if (woken.empty() || woken.back() != link->second) woken.push_back(link->second);
  }
  if (!woken.empty()) woken.front()->wake_together(std::move(woken));
}

void Core::setSettings(store::MobileSettings s) {
  std::lock_guard lock(mu);
  const bool typing = settings.terminals_type;
  settings = s;
  if (!settings.terminals_view) {
    for (const auto& [id, link] : phones) link->stop(kCloseViewOff);
    return;
  }
  if (typing != settings.terminals_type) broadcastLocked(bridgeEventLocked());
}

void Core::addPhone(const std::string& device_id, const std::shared_ptr<PhoneLink>& link) {
  std::lock_guard lock(mu);
  ++sequence;
  link->id = fmt::format("{}:{}", device_id, sequence);
  phones[link->id] = link;
  link->send(bridgeEventLocked());
  if (!settings.terminals_view) link->stop(kCloseViewOff);
}

void Core::removePhone(const std::shared_ptr<PhoneLink>& link) {
  std::lock_guard lock(mu);
  auto it = phones.find(link->id);
  if (it == phones.end() || it->second != link) return;
  phones.erase(it);
  std::erase_if(pending, [&](const auto& kv) { return kv.second->viewer == link->id; });
  json::Writer w;
  w.begin_object().member("viewer", link->id).end_object();
  publishLocked("viewer_closed", w.take());
}

std::uint64_t Core::beginSession(const std::shared_ptr<PhoneLink>& link) {
  std::lock_guard lock(tasks_mu);
  if (closed) return 0;
  sessions[++last_session] = link;
  return last_session;
}

void Core::endSession(std::uint64_t key) {
  std::lock_guard lock(tasks_mu);
  sessions.erase(key);
  tasks_cv.notify_all();
}

void Core::closeSessions() {
  std::vector<std::shared_ptr<PhoneLink>> live;
  {
    std::lock_guard lock(tasks_mu);
    closed = true;
    for (const auto& [key, weak] : sessions) {
      if (auto link = weak.lock()) live.push_back(std::move(link));
    }
  }
  for (const auto& link : live) link->cut();
  live.clear();
  std::unique_lock lock(tasks_mu);
  tasks_cv.wait(lock, [&] { return sessions.empty(); });
}

std::vector<termattention::Item> Core::attentionList() {
  std::lock_guard lock(mu);
  if (!settings.terminals_view) return {};
  auto out = attention;
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Since > b.Since; });
  return out;
}

}  // namespace morvalix::mobile::termrelay
