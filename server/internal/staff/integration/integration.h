// The integrations staff agents deliver results through: channels that take
// messages and datasets that take rows, each describing itself with a Spec,
// some with a user account that is connected, checked and disconnected. An
// agent's outputs name integrations by their Spec id.
//
// The registry is built once by the composition root and never changes, so
// any thread may read it without a lock. Integrations take part in an
// optional role (Validator, Connector) by also deriving from it; callers
// test for the role with role_of.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/json/json.h"

namespace morvalix::staff::integration {

// What an integration takes: "channel" (messages) or "dataset" (rows).
using Kind = std::string;
inline constexpr std::string_view kChannel = "channel";
inline constexpr std::string_view kDataset = "dataset";

inline constexpr Sentinel ErrNotConnected{"integration_not_connected"};

// One setting an agent's output gives, or one thing the user gives to
// connect the account.
struct Field {
  std::string Key;
  std::string Type;  // "text", "secret", ...
  bool Required = false;
  std::vector<std::string> Options;  // allowed values; left out of the JSON when empty
  bool operator==(const Field&) const = default;
};

struct Spec {
  std::string ID;
  integration::Kind Kind;
  std::vector<Field> Agent;
  std::vector<Field> Account;
  bool operator==(const Spec&) const = default;
};

// An account's state; the texts are left out of the JSON when empty.
struct Status {
  bool Connected = false;
  std::string Account;
  std::string Next;  // what the user must do next
  std::string URL;
  bool operator==(const Status&) const = default;
};

// Where one output of an agent delivers.
struct Target {
  std::string AgentID;
  std::string AgentName;
  std::string Dir;    // the agent folder
  std::string RunID;  // the staff run; empty for chat runs
  std::map<std::string, std::string> Settings;
};

struct Message {
  std::string Title;
  std::string Text;
};

struct Row {
  std::vector<std::string> Columns;
  std::vector<json::Ordered> Values;  // text, number, boolean or null
};

void write_json(json::Writer& w, const Field& f);
void write_json(json::Writer& w, const Spec& s);
// The spec's members without the braces, for views that add their own.
void spec_members(json::Writer& w, const Spec& s);
void write_json(json::Writer& w, const Status& s);

class Integration {
 public:
  virtual ~Integration() = default;
  virtual integration::Spec Spec() const = 0;
};

// What a channel began before its turn to send: work its send waits on that
// no other channel's send decides (a secret read over D-Bus), so it runs
// while the channels before it send.
class Prepared {
 public:
  virtual ~Prepared() = default;
};

class Channel : public virtual Integration {
 public:
  virtual Result<void> Send(const Context& ctx, const Target& target, const Message& message) = 0;
  // Begins what a send will wait on; null when nothing is worth beginning
  // early. It has no effect a user could see.
  virtual std::unique_ptr<Prepared> Prepare(const Context& /*ctx*/) { return nullptr; }
  // Send, taking up what Prepare began (null: Send as it is).
  virtual Result<void> SendPrepared(const Context& ctx, const Target& target, const Message& message,
                                    std::unique_ptr<Prepared> /*prepared*/) {
    return Send(ctx, target, message);
  }
};

class Dataset : public virtual Integration {
 public:
  // Where the row went, for the agent to read.
  virtual Result<std::string> Append(const Context& ctx, const Target& target, const Row& row) = 0;
};

// Checks an output's settings beyond its required fields.
class Validator {
 public:
  virtual ~Validator() = default;
  virtual Result<void> Validate(const std::map<std::string, std::string>& settings) const = 0;
};

// An integration with a user account.
class Connector {
 public:
  virtual ~Connector() = default;
  virtual Result<integration::Status> Check(const Context& ctx) = 0;
  virtual Result<integration::Status> Connect(const Context& ctx, const std::map<std::string, std::string>& fields) = 0;
  virtual Result<void> Disconnect(const Context& ctx) = 0;
  virtual Result<integration::Status> Status(const Context& ctx) = 0;
};

// Where integrations keep their account state (the staff store).
class State {
 public:
  virtual ~State() = default;
  virtual Result<void> DeleteState(const Context& ctx, std::string_view id) = 0;
  // False, leaving dest alone, when nothing is kept under the id.
  virtual Result<bool> LoadState(const Context& ctx, std::string_view id, json::Ordered& dest) = 0;
  virtual Result<void> SaveState(const Context& ctx, std::string_view id, const json::Ordered& value) = 0;
};

// Where integrations keep their secrets (the keychain, never the database).
class Secrets {
 public:
  virtual ~Secrets() = default;
  virtual Result<void> Delete(const std::string& id) = 0;
  virtual Result<std::string> Get(const std::string& id) = 0;
  virtual Result<void> Put(const std::string& id, const std::string& value) = 0;
  // Get sent now and taken by calling the result, when the store can do
  // that without a thread; nothing otherwise (the default).
  virtual std::optional<std::function<Result<std::string>()>> Begin(const std::string& /*id*/) {
    return std::nullopt;
  }
};

// The integration's optional role, or null.
template <class Role>
Role* role_of(Integration* i) {
  return dynamic_cast<Role*>(i);
}

class Registry {
 public:
  Registry() = default;
  // In registration order; null entries are dropped.
  explicit Registry(std::vector<std::shared_ptr<Integration>> list);

  // The first registered integration with the id, or null.
  Integration* Get(std::string_view id) const;
  const std::vector<std::shared_ptr<Integration>>& All() const { return list_; }

 private:
  std::vector<std::shared_ptr<Integration>> list_;
};

}  // namespace morvalix::staff::integration
