#include "tests/support/scripted_runner.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace morvalix::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using nlohmann::json;

// One I/O thread owns the stream: reads loop there, writes are posted to it,
// so control frames and data never interleave from two threads.
struct ScriptedRunner::Impl {
  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket, false> ws{io};  // no permessage-deflate, as the runner
  beast::flat_buffer buf;
  std::deque<std::string> outbox;
  bool ok = false;
  std::thread thread;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<json> frames;
  std::size_t consumed = 0;  // frames before this index were handed out by next()
  bool ended = false;

  void read() {
    ws.async_read(buf, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        std::lock_guard lock(mu);
        ended = true;
        cv.notify_all();
        return;
      }
      auto text = beast::buffers_to_string(buf.data());
      buf.consume(buf.size());
      {
        std::lock_guard lock(mu);
        frames.push_back(json::parse(text, nullptr, false));
      }
      cv.notify_all();
      read();
    });
  }

  void write_next() {
    ws.text(true);
    ws.async_write(asio::buffer(outbox.front()), [this](beast::error_code ec, std::size_t) {
      outbox.pop_front();
      if (!ec && !outbox.empty()) write_next();
    });
  }
};

ScriptedRunner::ScriptedRunner(const std::string& addr, const std::string& token) : impl_(std::make_unique<Impl>()) {
  auto colon = addr.rfind(':');
  beast::error_code ec;
  impl_->ws.next_layer().connect({asio::ip::make_address(addr.substr(0, colon)),
                                  static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)))},
                                 ec);
  if (ec) return;
  impl_->ws.set_option(websocket::stream_base::decorator(
      [token](websocket::request_type& req) { req.set(beast::http::field::authorization, "Bearer " + token); }));
  impl_->ws.read_message_max(16u << 20);
  impl_->ws.handshake(addr, "/v1/runner", ec);
  if (ec) return;
  impl_->ok = true;
  impl_->read();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

ScriptedRunner::~ScriptedRunner() {
  close();
  if (impl_->thread.joinable()) impl_->thread.join();
}

bool ScriptedRunner::ok() const { return impl_->ok; }

void ScriptedRunner::send(const std::string& text) {
  asio::post(impl_->io, [impl = impl_.get(), text] {
    impl->outbox.push_back(text);
    if (impl->outbox.size() == 1) impl->write_next();
  });
}

void ScriptedRunner::hello(const std::string& instance, const json& providers,
                           const std::vector<std::pair<std::string, std::uint64_t>>& active_runs) {
  json runs = json::array();
  for (const auto& [id, seq] : active_runs) runs.push_back({{"run_id", id}, {"last_seq", seq}});
  json h = {{"kind", "hello"},
            {"providers", providers},
            {"version", {{"version", "0.0.0-test"}, {"commit", "test"}, {"pid", 1}, {"managed", false}}},
            {"instance_id", instance},
            {"resume", {{"active_runs", runs}, {"last_tseq", tseq_}}}};
  send(h.dump());
}

void ScriptedRunner::event(const json& envelope) {
  json f = {{"kind", "event"}, {"event", envelope}, {"tseq", ++tseq_}};
  send(f.dump());
}

void ScriptedRunner::frame(json f) {
  f["tseq"] = ++tseq_;
  send(f.dump());
}

void ScriptedRunner::receipt(const std::string& cid, const std::string& status) {
  send(json{{"kind", "cmd.ack"}, {"cid", cid}, {"status", status}, {"tseq", ++tseq_}}.dump());
}

std::optional<json> ScriptedRunner::next(const std::string& kind, std::chrono::milliseconds wait) {
  std::unique_lock lock(impl_->mu);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    while (impl_->consumed < impl_->frames.size()) {
      const json& f = impl_->frames[impl_->consumed++];
      if (f.is_object() && f.value("kind", "") == kind) return f;
    }
    if (impl_->ended) return std::nullopt;
    if (impl_->cv.wait_until(lock, deadline) == std::cv_status::timeout &&
        impl_->consumed == impl_->frames.size()) {
      return std::nullopt;
    }
  }
}

std::vector<json> ScriptedRunner::received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->frames;
}

void ScriptedRunner::close() {
  if (!impl_->ok) return;
  asio::post(impl_->io, [impl = impl_.get()] {
    beast::error_code ec;
    beast::get_lowest_layer(impl->ws).shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(impl->ws).close(ec);
  });
  impl_->ok = false;
}

json runnerEvent(const std::string& run_id, const std::string& thread_id, const std::string& project_id,
                 std::uint64_t seq, const std::string& type, const json& payload) {
  return json{{"schema_version", 1},
              {"event_id", run_id + ":" + std::to_string(seq)},
              {"seq", seq},
              {"stream_epoch", 0},
              {"run_id", run_id},
              {"thread_id", thread_id},
              {"project_id", project_id},
              {"occurred_at", "2026-12-17T10:00:00.000000Z"},
              {"type", type},
              {"payload", payload}};
}

}  // namespace morvalix::testing
