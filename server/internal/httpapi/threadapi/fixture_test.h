// The routes on a mux over a real thread store and attachment service on a
// SQLite file in a temporary folder, with a run registry, provider list and
// event texts played by fakes that record what they were asked.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "server/internal/attachments/attachments.h"
#include "server/internal/httpapi/threadapi/threadapi.h"
#include "server/internal/store/threadstore/attachment_adapter.h"
#include "server/internal/store/threadstore/store.h"
#include "server/internal/store/threadstore/testdb.h"
#include "tests/support/recording_writer.h"

namespace morvalix::httpapi::threadapi::testing {

// One question put to the fake registry: the operation and its arguments in order. The defaulted
// comparison covers both, so a test can compare a whole list of calls at once.
struct Call {
  std::string op;
  std::vector<std::string> args;
  bool operator==(const Call&) const = default;
};

class FakeProviders final : public Providers {
 public:
  std::vector<contract::Provider> List() override { return list; }
  Result<std::vector<contract::Provider>> Refresh(const Context&) override {
    // A set error wins even when refreshed holds a list, so a test can switch from success to
    // failure without clearing it.
    if (refresh_err) return fail(*refresh_err);
    return refreshed;
  }
  // A null tracker gives nullptr, the same answer as the default of Providers::Statuses.
  const providerstatus::ProviderStatuses* Statuses() const override { return tracker.get(); }

  std::vector<contract::Provider> list;
  std::vector<contract::Provider> refreshed;
  std::optional<Error> refresh_err;
  std::shared_ptr<providerstatus::Tracker> tracker;  // null: a lister without statuses
};

class FakeTexts final : public RunTexts {
 public:
  Result<std::string> RunPrompt(const Context&, const std::string& run_id) override { return find("prompt:" + run_id); }
  // The key joins both ids: run "run-1" and call "call/1" are looked up as "tool:run-1/call/1",
  // which is the key a test has to fill in.
  Result<std::string> ToolOutput(const Context&, const std::string& run_id, const std::string& call) override {
    return find("tool:" + run_id + "/" + call);
  }
  Result<std::string> find(const std::string& key) {
    auto it = texts.find(key);
    // The sentinel is wrapped, as an error with added context would be, so a route has to use is()
    // to recognise it and answer 404.
    if (it == texts.end()) return fail(Error(store::db::sqlite::ErrNoRows).wrap("read"));
    return it->second;
  }
  std::map<std::string, std::string> texts;
};

// Stands in for the thread store and the attachment service in tests of
// routes that never reach them.
class Unreached final : public Threads, public Files {
 public:
  static Error err() { return Error("not part of this test"); }
  Result<store::Thread> Thread(const Context&, const std::string&) override { return fail(err()); }
  Result<std::vector<store::Thread>> List(const Context&) override { return fail(err()); }
  Result<void> PutThread(const Context&, const store::Thread&) override { return fail(err()); }
  Result<void> PutQueue(const Context&, const std::string&, const store::RawJSON&) override { return fail(err()); }
  Result<void> RenameThread(const Context&, const std::string&, const std::string&) override { return fail(err()); }
  Result<void> SetArchived(const Context&, const std::string&, bool) override { return fail(err()); }
  Result<void> MarkSeen(const Context&, const std::string&, std::int64_t) override { return fail(err()); }
  Result<attachments::AttachmentRef> Upload(const Context&, const attachments::Upload&) override {
    return fail(err());
  }
  Result<attachments::Attachment> Get(const Context&, const std::string&) override { return fail(err()); }
};

// Builds the routes once per test and keeps the fakes as members, so a test sets the answers
// first, calls serve, then looks at starts or calls. A derived fixture picks between the real
// store and Unreached by overriding with_store.
class RoutesTest : public ::testing::Test {
 protected:
  // Whether the routes run over a real thread store on a SQLite file.
  virtual bool with_store() const { return true; }

  // This work can't move to the constructor: a virtual call made there would not reach a derived
  // class's with_store, and the SQLite store would be built regardless.
  void SetUp() override {
    Deps d;
    if (with_store()) {
      // Each object is built on the one before it: database, thread store, adapter, attachment
      // service.
      db_ = std::make_unique<store::testing::TestDB>();
      db_->exec("INSERT INTO projects(id, name, path, kind) VALUES('p1', 'One', '/tmp/one', 'folder')");
      // The drafts project comes with every fresh database.
      threads_ = std::make_unique<store::threadstore::Store>(**db_);
      adapter_ = std::make_unique<store::threadstore::AttachmentAdapter>(*threads_);
      // Ids count up from att1, so a test can predict the id of each upload.
      files_ = std::make_unique<attachments::Service>(db_->dir() / "attachments", *adapter_,
                                                      [this] { return "att" + std::to_string(++ids_); });
      // ThreadsOf and FilesOf keep only a reference. The fixture remains the owner of the store
      // and the service, and both must outlive the mux's handlers.
      d.Threads = std::make_shared<ThreadsOf<store::threadstore::Store>>(*threads_);
      d.Files = std::make_shared<FilesOf<attachments::Service>>(*files_);
    } else {
      // One object plays both parts, since Unreached implements both interfaces.
      auto unreached = std::make_shared<Unreached>();
      d.Threads = unreached;
      d.Files = unreached;
    }
    // Start does not go through record: it ignores run_err and leaves calls alone. Its outcome is
    // set with start_result.
    d.Runs.Start = [this](const Context&, const runs::StartRequest& req) {
      starts.push_back(req);
      return start_result;
    };
    d.Runs.Cancel = [this](const Context&, const std::string& run) { return record({"cancel", {run}}); };
    d.Runs.Respond = [this](const Context&, const std::string& run, const std::string& req, const std::string& dec) {
      return record({"respond", {run, req, dec}});
    };
    d.Runs.RespondWithValues = [this](const Context&, const std::string& run, const std::string& req,
                                      const PermissionAnswer& a) {
      return record({"respond_values", {run, req, a.Decision, a.Values.value_or("<none>")}});
    };
    d.Runs.Move = [this](const Context& ctx, const std::string& thread, const std::string& project) -> Result<void> {
      // The move is recorded first, and a set run_err ends it before the store is touched.
      // Otherwise the real store moves the thread, so this needs a fixture with a store: threads_
      // is null without one.
      if (auto r = record({"move", {thread, project}}); !r) return r;
      return threads_->MoveThread(ctx, thread, project, [](const std::string&) { return false; });
    };
    d.Runs.ThreadBusy = [this](const std::string& thread) { return busy.count(thread) > 0; };
    d.Providers = providers_;
    d.Texts = texts_;
    // The handlers share providers_ and texts_ with the fixture and the registry functions capture
    // this, so what a test changes after SetUp shows in the next request.
    Routes(mux_, std::move(d));
  }

  // The call is kept before run_err is looked at, so a refused call still shows up in calls.
  Result<void> record(Call c) {
    calls.push_back(std::move(c));
    if (run_err) return fail(*run_err);
    return {};
  }

  // Every request gets its own writer, so nothing of an earlier answer carries over. Headers are
  // added one by one, which allows a name to be given twice.
  morvalix::testing::RecordingWriter serve(const std::string& method, const std::string& target,
                                           const std::string& body = "",
                                           std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r = morvalix::testing::make_request(method, target, body);
    for (const auto& [k, v] : headers) r.headers.add(k, v);
    morvalix::testing::RecordingWriter w;
    mux_.serve(w, r);
    return w;
  }

  // The order of these members matters: destruction runs backwards, so the mux and its handlers go
  // first, then the attachment service, the adapter, the store and last the database.
  std::unique_ptr<store::testing::TestDB> db_;
  std::unique_ptr<store::threadstore::Store> threads_;
  std::unique_ptr<store::threadstore::AttachmentAdapter> adapter_;
  std::unique_ptr<attachments::Service> files_;
  std::shared_ptr<FakeProviders> providers_ = std::make_shared<FakeProviders>();
  std::shared_ptr<FakeTexts> texts_ = std::make_shared<FakeTexts>();
  int ids_ = 0;
  http::Mux mux_;

  // What the fake registry was asked and will answer.
  std::vector<runs::StartRequest> starts;
  // By default a start succeeds: a run id and no error, which the route answers with 202.
  Started start_result{"run-1", {}};
  std::vector<Call> calls;
  std::optional<Error> run_err;
  std::set<std::string> busy;
};

}  // namespace morvalix::httpapi::threadapi::testing
