// A read-only bind of a folder onto itself for the relocation tests, made
// in a mount namespace of the calling thread alone (the rest of the machine
// and the test's other threads keep the writable folder), and taken away
// at the end. Programs the thread starts inherit the namespace.
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace morvalix::desktop::updater::location::test {

class ReadOnlyBind {
 public:
  explicit ReadOnlyBind(std::filesystem::path folder) : folder_(std::move(folder)) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      error_ = std::string("no mount namespace: ") + std::strerror(errno);
      return;
    }
    if (::mount(folder_.c_str(), folder_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      error_ = std::string("bind: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
    if (::mount(nullptr, folder_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      error_ = std::string("read-only remount: ") + std::strerror(errno);
    }
  }
  ~ReadOnlyBind() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  ReadOnlyBind(const ReadOnlyBind&) = delete;
  ReadOnlyBind& operator=(const ReadOnlyBind&) = delete;

  // Empty when the bind is in place.
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace morvalix::desktop::updater::location::test
