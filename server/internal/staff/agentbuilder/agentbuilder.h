// The Agent builder: one conversation per project in which an engine learns
// a job from the user and proposes a complete staff agent as a card; the
// server checks the proposal, names what is still missing, and the user's
// Create makes the agent once per card.
//
// The service keeps only its options. Its one mutex guards every
// read-modify-write of a project's View (Open, CreateFromDraft), so two first
// messages make one thread and two presses of one card make one agent; the
// rest of Send and the proposals run unlocked on their callers' threads
// (HTTP handlers, MCP tool calls).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/json/json.h"
#include "common/time/time.h"
#include "server/internal/staff/input.h"
#include "server/internal/staff/message/message.h"
#include "server/internal/staff/service.h"
#include "server/internal/store/staffstore/store.h"

namespace morvalix::staff::agentbuilder {

inline constexpr Sentinel errNotBuilder{"staff_tools_unavailable: only the Agent builder proposes agents"};

// The task id of every builder run and the prefix of its worker id.
inline constexpr std::string_view kTask = "staff:builder";
inline constexpr std::string_view kWorkerPrefix = "builder:";
inline constexpr std::string_view kTitle = "Agent builder";

inline constexpr std::string_view kNote =
    "Shown to the user as a card with Create and Edit (Oluştur and Düzenle in Turkish). You cannot create agents; "
    "the user does. Mention briefly anything missing; the card has the buttons to fix it.";

// The builder state of a project.
struct View {
  std::string ThreadID;
  std::map<std::string, std::string> Created;  // card id to agent id
};
void to_json(json::Ordered& j, const View& v);
void from_json(const json::Ordered& j, View& v);
void write_json(json::Writer& w, const View& v);

// What a proposal still lacks: an account link ("account") or a template
// secret ("secret").
struct Missing {
  std::string Kind;
  std::string Output;
  std::string Integration;
  std::string TemplateID;
  std::string Template;
  bool operator==(const Missing&) const = default;
};

struct Proposal {
  AgentInput Draft;
  std::string Project;
  std::vector<std::string> Suggested;
  std::vector<agentbuilder::Missing> Missing;
  std::string Note;
};
void write_json(json::Writer& w, const Missing& m);
void write_json(json::Writer& w, const Proposal& p);
// The agent input's JSON form, as the card and the create route read it.
void write_json(json::Writer& w, const AgentInput& in);

// What the builder needs of the staff service.
class Staff {
 public:
  virtual ~Staff() = default;
  virtual Result<AgentInput> Check(const Context& ctx, const std::string& project_id, AgentInput in) = 0;
  virtual Result<store::staffstore::Agent> Create(const Context& ctx, const std::string& project_id,
                                                  AgentInput in) = 0;
  virtual Result<std::vector<IntegrationView>> Integrations(const Context& ctx) = 0;
};

class StaffOf final : public Staff {
 public:
  explicit StaffOf(staff::Service& s) : s_(s) {}
  Result<AgentInput> Check(const Context& ctx, const std::string& project_id, AgentInput in) override {
    return s_.Check(ctx, project_id, std::move(in));
  }
  Result<store::staffstore::Agent> Create(const Context& ctx, const std::string& project_id,
                                          AgentInput in) override {
    return s_.Create(ctx, project_id, std::move(in));
  }
  Result<std::vector<IntegrationView>> Integrations(const Context& ctx) override { return s_.Integrations(ctx); }

 private:
  staff::Service& s_;
};

// The plugin MCP server names a project gives a role.
class Plugins {
 public:
  virtual ~Plugins() = default;
  virtual Result<std::vector<std::string>> Servers(const Context& ctx, const std::string& project_id,
                                                   const std::string& role) = 0;
};

// One entry of an engine's own MCP servers or skills.
struct Item {
  std::string Name;
  std::string Description;
};
struct ProviderItems {
  std::vector<Item> Available;
  std::vector<std::string> Disabled;
  std::string Error;
};
// The user's MCP servers or skills per provider id.
class Catalog {
 public:
  virtual ~Catalog() = default;
  virtual Result<std::map<std::string, ProviderItems>> Get(const Context& ctx) = 0;
};

// A Catalog over a selection service (usermcp, userskills).
template <class S>
class CatalogOf final : public Catalog {
 public:
  explicit CatalogOf(std::shared_ptr<S> s) : s_(std::move(s)) {}
  Result<std::map<std::string, ProviderItems>> Get(const Context& ctx) override {
    auto got = s_->Get(ctx);
    if (!got) return fail(got.error());
    std::map<std::string, ProviderItems> out;
    for (const auto& [id, p] : got->Providers) {
      ProviderItems items{.Disabled = p.Disabled, .Error = p.Error};
      for (const auto& a : p.Available) {
        Item i{.Name = a.name};
        if constexpr (requires { a.description; }) i.Description = a.description;
        items.Available.push_back(std::move(i));
      }
      out.emplace(id, std::move(items));
    }
    return out;
  }

 private:
  std::shared_ptr<S> s_;
};

struct Options {
  message::Options Messages;
  agentbuilder::Staff* Staff = nullptr;
  store::staffstore::Store* Store = nullptr;
  staff::Runs* Runs = nullptr;
  // Missing: no plugin servers.
  agentbuilder::Plugins* Plugins = nullptr;
  // Missing: the engine offers none.
  Catalog* MCP = nullptr;
  Catalog* Skills = nullptr;
  std::function<std::string()> NewID;
  // Missing: the wall clock.
  std::function<timefmt::Time()> Now;
  // The builder folder: "_builder" in the staff folder.
  std::string Dir;
  // Missing: runs go without memory.
  staff::Memory* Memory = nullptr;
};

class Service {
 public:
  explicit Service(Options opts);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The project's view; the builder thread is made on first use.
  Result<View> Open(const Context& ctx, const std::string& project_id);
  // Starts a builder run answering the message in the project's thread;
  // ErrBusy when the registry has no room or the thread has a run.
  Result<ChatTurn> Send(const Context& ctx, const std::string& project_id, const message::Message& m);
  // The card of a builder run's proposal; errNotBuilder for any other run.
  Result<Proposal> ProposeAgent(const Context& ctx, std::string_view task_id, const std::string& worker_id,
                                std::string_view raw);
  // The checked draft and {"project","missing","suggested"}.
  Result<std::pair<AgentInput, json::Ordered>> PrepareAgent(const Context& ctx, const std::string& project_id,
                                                            std::string_view raw);
  // Creates the card's agent once: the same card answers the agent it made
  // while that exists. A card id outside validCardID is ErrInvalid.
  Result<store::staffstore::Agent> CreateFromDraft(const Context& ctx, const std::string& project_id,
                                                   const std::string& card_id, AgentInput in);

  // The context text of a builder run.
  Result<std::string> brief(const Context& ctx, const std::string& project_id, const message::Message& m);
  Result<Proposal> prepare(const Context& ctx, const std::string& project_id, std::string_view raw);

 private:
  Result<View> load(const Context& ctx, const std::string& project_id);
  // The provider's offered items: available minus "halvorek" and the
  // user's disabled names.
  Result<std::vector<Item>> offered(const Context& ctx, Catalog* c, const std::string& provider);
  Result<std::vector<std::string>> servers(const Context& ctx, const std::string& project_id);
  timefmt::Time now() const;
  store::staffstore::Store& store() const { return *opts_.Store; }

  Options opts_;
  std::mutex mu_;
};

// The message rules: text, provider, time zone.
Result<void> check(const message::Message& m);

// The builder run's fixed instructions.
extern const std::string_view kInstructions;

// A description on one line, cut to 120 characters plus "…".
std::string clip(std::string_view s);

}  // namespace morvalix::staff::agentbuilder
