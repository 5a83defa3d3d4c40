#include "server/internal/browser/browsertest/pages.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <fstream>
#include <list>
#include <sstream>
#include <thread>

#include "tests/support/paths.h"

namespace morvalix::browser::browsertest {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string content_type(const std::filesystem::path& p) {
  const auto ext = p.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript";
  if (ext == ".css") return "text/css";
  return "text/plain; charset=utf-8";
}

}  // namespace

struct PageServer::Impl {
  std::filesystem::path folder;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread accept_thread;
  mutable std::mutex mu;
  std::map<std::string, std::string> words;
  std::vector<std::string> paths;
  std::list<std::shared_ptr<tcp::socket>> sockets;
  std::list<std::thread> threads;
  bool stopping = false;

  bhttp::response<bhttp::string_body> answer(const bhttp::request<bhttp::string_body>& req) {
    std::string target(req.target());
    {
      std::lock_guard lock(mu);
      paths.push_back(target);
    }
    // Drops the leading slash and whatever follows ? or #. For "/a.html?x=1" the ? is at 7, so six
    // characters from index 1 give "a.html"; with neither mark the count is huge and substr stops
    // at the end.
    std::string name = target.substr(1, target.find_first_of("?#") - 1);
    bhttp::response<bhttp::string_body> res{bhttp::status::ok, req.version()};
    res.keep_alive(req.keep_alive());
    // Plain file names only: nothing outside the folder.
    std::ifstream in;
    if (!name.empty() && name.find('/') == std::string::npos && name.find("..") == std::string::npos) {
      in.open(folder / name, std::ios::binary);
    }
    if (!in) {
      res.result(bhttp::status::not_found);
      res.set(bhttp::field::content_type, "text/plain");
      res.body() = "not found";
      res.prepare_payload();
      return res;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    std::string body = ss.str();
    {
      std::lock_guard lock(mu);
      for (const auto& [k, v] : words) {
        const std::string mark = "{{" + k + "}}";
        // The search goes on behind the inserted value, so a value that contains its own mark
        // cannot loop forever. Words are applied in key order, so a value may still bring in the
        // mark of a later key.
        for (auto at = body.find(mark); at != std::string::npos; at = body.find(mark, at + v.size())) {
          body.replace(at, mark.size(), v);
        }
      }
    }
    res.set(bhttp::field::content_type, content_type(folder / name));
    if (name.ends_with(".txt")) res.set(bhttp::field::content_disposition, "attachment");
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
  }

  void serve(std::shared_ptr<tcp::socket> sock) {
    // Kept across requests: a read may already take in bytes of the next request, and the
    // following read has to start with them.
    boost::beast::flat_buffer buf;
    for (;;) {
      bhttp::request<bhttp::string_body> req;
      boost::system::error_code ec;
      bhttp::read(*sock, buf, req, ec);
      if (ec) return;
      auto res = answer(req);
      bhttp::write(*sock, res, ec);
      if (ec || !res.keep_alive()) return;
    }
  }
};

PageServer::PageServer(std::filesystem::path folder, std::map<std::string, std::string> words)
    : impl_(std::make_unique<Impl>()) {
  impl_->folder = std::move(folder);
  impl_->words = std::move(words);
  // Port 0 lets the system pick a free port, which origin() reads back from the acceptor.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->accept_thread = std::thread([this] {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(impl_->io);
      boost::system::error_code ec;
      impl_->acceptor.accept(*sock, ec);
      // With the lock held, a new connection is either listed before the destructor walks the
      // sockets, or it sees the flag and is dropped.
      std::lock_guard lock(impl_->mu);
      if (impl_->stopping) return;
      if (ec) continue;
      impl_->sockets.push_back(sock);
      impl_->threads.emplace_back([this, sock] { impl_->serve(sock); });
    }
  });
}

PageServer::~PageServer() {
  const auto port = impl_->acceptor.local_endpoint().port();
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    boost::system::error_code ec;
    // Ends a read that blocks in serve, without which the join of that thread could wait forever.
    for (auto& s : impl_->sockets) s->shutdown(tcp::socket::shutdown_both, ec);
  }
  {
    // A connection of our own wakes the accept, which then sees the stop.
    boost::system::error_code ec;
    tcp::socket poke(impl_->io);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  }
  // Joined first because this thread is the one that adds to the list of threads; afterwards the
  // list can be walked without the lock, which answer may still need.
  impl_->accept_thread.join();
  for (auto& t : impl_->threads) t.join();
}

std::string PageServer::origin() const {
  return "http://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

std::string PageServer::url(const std::string& path) const { return origin() + path; }

void PageServer::set_word(const std::string& name, const std::string& value) {
  std::lock_guard lock(impl_->mu);
  impl_->words[name] = value;
}

std::vector<std::string> PageServer::paths() const {
  std::lock_guard lock(impl_->mu);
  return impl_->paths;
}

std::filesystem::path PagesFolder() { return std::filesystem::path(MORVALIX_SOURCE_DIR) / "tests/support/pages"; }

}  // namespace morvalix::browser::browsertest
