// A loopback web server for browser tests: it serves the files of one folder
// (tests/support/pages) by name, with the test's words put in for "{{NAME}}"
// marks, and records the path of every request. Beast over blocking sockets:
// one thread accepts, one thread serves each connection (keep-alive kept),
// all joined by the destructor.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace morvalix::browser::browsertest {

class PageServer {
 public:
  explicit PageServer(std::filesystem::path folder, std::map<std::string, std::string> words = {});
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;
  ~PageServer();

  // "http://127.0.0.1:<port>" and a path.
  std::string url(const std::string& path) const;
  std::string origin() const;
  void set_word(const std::string& name, const std::string& value);
  // The request targets seen so far, in order.
  std::vector<std::string> paths() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The checkout's test pages.
std::filesystem::path PagesFolder();

}  // namespace morvalix::browser::browsertest
