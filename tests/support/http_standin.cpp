/*
 * Runs an HTTP/1.1 server on the loopback address inside the test process, over TLS if a
 * certificate was given. One thread accepts connections, and each connection gets its own thread,
 * which reads a request, picks an answer and writes it, until the connection ends. The answer
 * comes from the responder if it gives one, else from the script, else from the fallback.
 * impl_->mu guards the sockets, threads and stop flag; mu_ guards the answers and the recorded
 * requests.
 */
#include "tests/support/http_standin.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <fcntl.h>

#include <list>

#include "common/linkproof/linkproof.h"

namespace morvalix::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {
// Larger than anything a program under test may send.
constexpr std::size_t kBodyLimit = 64u << 20;

bool iequal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}
}  // namespace

std::optional<std::string> StandinRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (iequal(k, name)) return v;
  }
  return std::nullopt;
}

// The calls made on io's sockets are blocking ones, so nothing here runs io. The sockets are kept
// until this is destroyed, which lets the destructor shut them down.
struct HttpStandin::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread accept_thread;
  std::mutex mu;
  std::list<std::shared_ptr<tcp::socket>> sockets;
  std::list<std::thread> threads;
  bool stopping = false;
  std::optional<asio::ssl::context> tls;
};

HttpStandin::HttpStandin() : impl_(std::make_unique<Impl>()) { start(); }

// The context is in place before the first connection can be accepted.
HttpStandin::HttpStandin(const StandinTls& tls) : impl_(std::make_unique<Impl>()) {
  impl_->tls.emplace(asio::ssl::context::tls_server);
  impl_->tls->use_certificate_chain_file(tls.cert_file);
  impl_->tls->use_private_key_file(tls.key_file, asio::ssl::context::pem);
  start();
}

void HttpStandin::start() {
  // Port 0 lets the system pick a free port; url() reads it back from the acceptor.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  // Programs the test starts later must not hold the port open: once the
  // stand-in is gone, nothing may be listening there.
  ::fcntl(impl_->acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->accept_thread = std::thread([this] {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(impl_->io);
      boost::system::error_code ec;
      impl_->acceptor.accept(*sock, ec);
      // Checking stopping and adding to the lists under one lock leaves no gap: a new socket is
      // either in the list the destructor shuts down or is dropped here.
      std::lock_guard lock(impl_->mu);
      if (impl_->stopping) return;
      if (ec) continue;
      ::fcntl(sock->native_handle(), F_SETFD, FD_CLOEXEC);
      ++connections_;
      impl_->sockets.push_back(sock);
      impl_->threads.emplace_back([this, sock] { serve(sock); });
    }
  });
}

HttpStandin::~HttpStandin() {
  const auto port = impl_->acceptor.local_endpoint().port();
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    boost::system::error_code ec;
    // Ends the connection threads' blocking reads and writes; without it the joins below could
    // wait forever on an idle client.
    for (auto& s : impl_->sockets) s->shutdown(tcp::socket::shutdown_both, ec);
  }
  // A connection of our own wakes the accept, which then sees the stop.
  {
    boost::system::error_code ec;
    tcp::socket poke(impl_->io);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    impl_->accept_thread.join();
  }
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
  // No lock is needed: the accept thread, the only one that adds to threads, has been joined. An
  // answer still in its delay holds this up until the delay is over.
  for (auto& t : impl_->threads) t.join();
}

std::string HttpStandin::url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" +
         std::to_string(impl_->acceptor.local_endpoint().port());
}

void HttpStandin::script(std::vector<StandinAnswer> answers) {
  std::lock_guard lock(mu_);
  script_.assign(std::make_move_iterator(answers.begin()), std::make_move_iterator(answers.end()));
}

void HttpStandin::fallback(StandinAnswer answer) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(answer);
}

void HttpStandin::keep_requests(bool keep) {
  std::lock_guard lock(mu_);
  keep_ = keep;
}

std::vector<StandinRequest> HttpStandin::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// The responder is called with mu_ held, so it must not call methods here that lock mu_.
void HttpStandin::respond(std::function<std::optional<StandinAnswer>(const StandinRequest&)> responder) {
  std::lock_guard lock(mu_);
  responder_ = std::move(responder);
}

StandinAnswer HttpStandin::next_answer() {
  std::lock_guard lock(mu_);
  if (script_.empty()) return fallback_;
  StandinAnswer a = std::move(script_.front());
  script_.pop_front();
  return a;
}

namespace {

// Writes the head, then chunks until a write fails (the client went away or
// the stand-in is stopping).
template <class Stream>
void serve_endless(Stream& sock, const StandinAnswer& a) {
  std::string head = "HTTP/1.1 " + std::to_string(a.status) + " OK\r\nContent-Type: " + a.content_type + "\r\n";
  for (const auto& [k, v] : a.headers) head += k + ": " + v + "\r\n";
  head += "Transfer-Encoding: chunked\r\n\r\n";
  boost::system::error_code ec;
  asio::write(sock, asio::buffer(head), ec);
  // 1000 is hexadecimal for the 4096 bytes of data. The closing zero-size chunk is never sent, so
  // the client sees no proper end.
  const std::string chunk = "1000\r\n" + std::string(4096, 'x') + "\r\n";
  while (!ec) asio::write(sock, asio::buffer(chunk), ec);
  beast::get_lowest_layer(sock).shutdown(tcp::socket::shutdown_both, ec);
}

}  // namespace

void HttpStandin::serve(std::shared_ptr<void> socket) {
  auto& sock = *std::static_pointer_cast<tcp::socket>(socket);
  if (!impl_->tls) return serve_on(sock);
  // The stand-in may be asked over TLS only; a client that refuses the
  // certificate ends the connection here.
  asio::ssl::stream<tcp::socket&> stream(sock, *impl_->tls);
  boost::system::error_code ec;
  stream.handshake(asio::ssl::stream_base::server, ec);
  if (ec) return;
  serve_on(stream);
}

template <class Stream>
void HttpStandin::serve_on(Stream& sock) {
  // Kept across requests: one read may take in the start of the next request, which the next parse
  // needs.
  beast::flat_buffer buf;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(kBodyLimit);
    boost::system::error_code ec;
    bhttp::read(sock, buf, parser, ec);
    if (ec) return;
    auto& req = parser.get();
    StandinRequest rec;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    for (const auto& f : req) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    rec.body = std::move(req.body());
    std::optional<StandinAnswer> computed;
    {
      std::lock_guard lock(mu_);
      if (responder_) computed = responder_(rec);
      // Recorded before the answer is written, so a client that has its answer finds its request
      // in requests(). The move must come after the responder has seen rec.
      if (keep_) requests_.push_back(std::move(rec));
    }
    ++count_;
    // next_answer locks mu_ itself, so it is called after the block above. A computed answer
    // leaves the script untouched.
    const StandinAnswer a = computed ? std::move(*computed) : next_answer();
    if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
    if (a.endless) return serve_endless(sock, a);
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(a.status), 11};
    res.set(bhttp::field::content_type, a.content_type);
    for (const auto& [k, v] : a.headers) res.insert(k, v);
    res.keep_alive(req.keep_alive());
    res.body() = a.body;
    // Sets Content-Length from the body, so the body must be in place first.
    res.prepare_payload();
    bhttp::write(sock, res, ec);
    if (ec || !res.keep_alive()) {
      // The socket stays in the list and so stays open after this returns; the shutdown is what
      // tells the client that no more will come.
      beast::get_lowest_layer(sock).shutdown(tcp::socket::shutdown_send, ec);
      return;
    }
  }
}

// Gives nothing for other targets, so a responder can return this and let the script answer the
// rest. Everything after "?nonce=" is the nonce: "?nonce=abc" proves "abc". With wrong set, the
// proof is 64 zeros, whatever the token and nonce.
std::optional<StandinAnswer> link_proof_answer(const StandinRequest& r, const std::string& token, bool wrong) {
  const std::string prefix = std::string(linkproof::kPath) + "?nonce=";
  if (!r.target.starts_with(prefix)) return std::nullopt;
  const std::string proof = wrong ? std::string(64, '0') : linkproof::prove(token, r.target.substr(prefix.size()));
  return StandinAnswer{.body = R"({"proof":")" + proof + "\"}"};
}

}  // namespace morvalix::testing
