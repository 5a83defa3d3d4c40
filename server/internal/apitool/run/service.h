// The request tool's service: lists a project's requests with their last
// results, reads, rewrites and creates requests, and runs one request or a
// batch, later requests using values of earlier named answers. Each
// (project, environment) pair has a session of named results; every secret
// value ever loaded for a project stays masked in all that the service
// returns; results of requests with expectations go to the run history.
//
// Locks: a session's lock is held for a whole run or batch (network included),
// so runs in one session take turns while others go on; files_mu_ makes
// creating and rewriting take turns; mu_ guards the maps and is only held for
// short look-ups, never while another lock is taken.
#pragma once

#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/context/context.h"
#include "server/internal/apitool/apitool.h"
#include "server/internal/apitool/env/env.h"
#include "server/internal/apitool/history/history.h"
#include "server/internal/apitool/run/client.h"

namespace morvalix::apitool::run {

// The run history as the service sees it.
class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual morvalix::Result<history::LatestRuns> Latest(const Context& ctx, const std::string& project) = 0;
  // Several runs in one write: all of them or none.
  virtual morvalix::Result<void> SaveAll(const Context& ctx, const std::vector<history::Run>& runs) = 0;
};

// A recorder over the history store.
class StoreRecorder : public Recorder {
 public:
  explicit StoreRecorder(history::Store& store) : store_(store) {}
  morvalix::Result<history::LatestRuns> Latest(const Context& ctx, const std::string& project) override {
    return store_.Latest(ctx, project);
  }
  morvalix::Result<void> SaveAll(const Context& ctx, const std::vector<history::Run>& runs) override {
    return store_.SaveAll(ctx, runs);
  }

 private:
  history::Store& store_;
};

// How long a result's save to the history may take, whatever the caller's context.
inline constexpr std::chrono::seconds kRecordLimit{5};
// A batch writes its finished runs in groups as it goes: when this many wait,
// or when the oldest waiting run has waited this long, and when it ends. A
// stop mid-batch so loses at most the runs of the last moments, while most of
// the batch still shares commits.
inline constexpr std::size_t kRecordGroup = 20;
inline constexpr std::chrono::milliseconds kRecordDelay{250};
// A write takes every run that waits, up to this many: a writer that fell
// behind the requests catches up in larger groups, which share more of a
// commit's pages (index and table pages are written once per commit, not per
// run) and so cost less per run, instead of falling further behind in groups
// of kRecordGroup.
inline constexpr std::size_t kRecordGroupMost = 100;

class Service {
 public:
  explicit Service(std::shared_ptr<Client> client, std::shared_ptr<Recorder> recorder = nullptr)
      : client_(std::move(client)), recorder_(std::move(recorder)) {}

  // Each answers the record's JSON with every remembered secret masked.
  morvalix::Result<std::string> List(const Context& ctx, const Project& p);
  morvalix::Result<std::string> Request(const Context& ctx, const Project& p, std::string_view id);
  morvalix::Result<std::string> Update(const Context& ctx, const Project& p, const apitool::Update& u);
  morvalix::Result<std::string> Create(const Context& ctx, const Project& p, const apitool::Create& c);
  // Runs the request `in.id`; "action_denied" when the approval refused it.
  morvalix::Result<std::string> One(const Context& ctx, const Project& p, RunInput in);
  // Runs the requests of `in.file` (or of every request file), all of them or
  // those named, titled or indexed `in.request`; stops at a refusal.
  morvalix::Result<std::string> All(const Context& ctx, const Project& p, RunInput in);

 private:
  // A session's runs take turns. The turn is waited for on the caller's
  // context: a request run queued behind one that waits on an approval card
  // ends with its client instead of holding a thread until the card is
  // answered.
  struct Session {
    std::mutex mu;
    std::condition_variable_any freed;
    bool busy = false;  // mu
    std::map<std::string, apitool::Result> named;  // the turn's holder
  };
  class Turn;

  morvalix::Result<env::Set> load(const Context& ctx, const Project& p);
  std::shared_ptr<Session> session(const std::string& key, const std::string& env);
  std::optional<Last> previous(const std::string& key, const std::string& id);
  std::vector<std::string> secrets(const std::string& key);
  // The caller's approval hook, given a summary with every secret masked.
  void wrap(RunInput& in, const std::string& key);
  // Keeps what the session and the listing remember of a result and answers
  // it shaped for the caller (see output); `run` receives its history run
  // when it has one.
  apitool::Result record(const Project& p, const apitool::Request& req, Session& s, apitool::Result result,
                         timefmt::Time started, const Initiator& initiator, std::optional<history::Run>& run);
  void save(const Project& p, const std::vector<history::Run>& runs);

  std::shared_ptr<Client> client_;
  std::shared_ptr<Recorder> recorder_;
  std::mutex files_mu_;
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Session>> sessions_;
  std::map<std::string, std::map<std::string, Last>> last_;
  std::map<std::string, std::vector<std::string>> secrets_;
};

}  // namespace morvalix::apitool::run
