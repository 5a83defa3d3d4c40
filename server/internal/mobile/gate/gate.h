// The mobile gate: the one handler of the mobile listener. It checks the
// request's origin and the caller's Tailscale login, serves pairing, checks
// a paired phone's device token, serves the phone's own routes under
// "/m/v1/", and hands a fixed list of /v1 routes, some with extra checks, to
// the API handler behind the update gate (not the desktop's bearer guard).
// Nothing else of the server answers on this listener. It keeps no state of
// its own: the route table is built once by New; each request runs on its
// own handler thread.
#pragma once

#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/json/json.h"
#include "server/internal/httpapi/http/http.h"
#include "server/internal/mobile/devices/devices.h"
#include "server/internal/mobile/pairing/pairing.h"

namespace morvalix::mobile::gate {

// The phone's terminal link.
class TerminalRelay {
 public:
  virtual ~TerminalRelay() = default;
  virtual void ServePhone(http::ResponseWriter& w, http::Request& r, const std::string& device_id) = 0;
};

// The terminals that wait for the user, each already in its JSON form.
class AttentionReader {
 public:
  virtual ~AttentionReader() = default;
  virtual std::vector<json::Ordered> Attention() = 0;
};

class DeviceStore {
 public:
  virtual ~DeviceStore() = default;
  virtual Result<devices::Device> Authenticate(const Context& ctx, const std::string& token,
                                               const std::string& login) = 0;
  virtual Result<void> PutPush(const Context& ctx, const std::string& id, const std::string& token,
                               const devices::PushTexts& texts) = 0;
  virtual Result<void> Revoke(const Context& ctx, const std::string& id) = 0;
};

template <class S>
class DeviceStoreOf final : public DeviceStore {
 public:
  explicit DeviceStoreOf(S& s) : s_(s) {}
  Result<devices::Device> Authenticate(const Context& ctx, const std::string& token,
                                       const std::string& login) override {
    return s_.Authenticate(ctx, token, login);
  }
  Result<void> PutPush(const Context& ctx, const std::string& id, const std::string& token,
                       const devices::PushTexts& texts) override {
    return s_.PutPush(ctx, id, token, texts);
  }
  Result<void> Revoke(const Context& ctx, const std::string& id) override { return s_.Revoke(ctx, id); }

 private:
  S& s_;
};

// Whether a thread exists, for the phone's thread creation. The creation
// itself runs in the API's own write, marked create-only, so a thread made
// meanwhile by someone else is still refused there.
class ThreadStore {
 public:
  virtual ~ThreadStore() = default;
  virtual Result<bool> ThreadExists(const Context& ctx, const std::string& id) = 0;
};

template <class S>
class ThreadStoreOf final : public ThreadStore {
 public:
  explicit ThreadStoreOf(S& s) : s_(s) {}
  Result<bool> ThreadExists(const Context& ctx, const std::string& id) override { return s_.ThreadExists(ctx, id); }

 private:
  S& s_;
};

// Routes whose option is absent are not registered.
struct Options {
  TerminalRelay* Terminals = nullptr;
  AttentionReader* Attention = nullptr;
  http::Handler API;
  http::Handler Feed;
  http::Handler Media;
  DeviceStore* Devices = nullptr;
  ThreadStore* Threads = nullptr;
  pairing::Service* Pairing = nullptr;
  std::string Name;
  std::string Version;
};

http::Handler New(Options opts);

// The caller's login: the one "Tailscale-User-Login" value, trimmed; empty
// when there is none or more than one.
std::string Login(const http::Request& r);

// The push-token body's checks; false refuses it.
struct PushBody {
  std::string token;
  devices::PushTexts texts;
};
bool ParsePushBody(std::string_view body, PushBody& out);

}  // namespace morvalix::mobile::gate
