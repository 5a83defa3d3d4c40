// The phone's home screen and thread views: GET /m/v1/inbox gives in one
// answer the event cursor to resume the stream from, the threads, the open
// plans, the events of unfinished runs, the terminals waiting for the user
// and the marketing posts waiting for approval; GET
// /m/v1/threads/{id}/events pages a thread's history a few runs at a time,
// newest first. The handlers keep no state; each request reads the store
// on its own thread, in separate statements, the cursor first, so that an
// event stored after the lists were read always has a higher cursor.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.h"
#include "common/contract/envelope.h"
#include "common/error/error.h"
#include "common/json/json.h"
#include "server/internal/httpapi/http/http.h"
#include "server/internal/mobile/gate/gate.h"
#include "server/internal/store/db/db.h"
#include "server/internal/store/eventstore/store.h"
#include "server/internal/store/plan_types.h"
#include "server/internal/store/thread_types.h"

namespace morvalix::store::stores {
class Stores;
}

namespace morvalix::mobile::feed {

// The store operations the feed reads through.
class Store {
 public:
  virtual ~Store() = default;
  virtual Result<std::int64_t> CurrentCursor(const Context& ctx) = 0;
  virtual Result<std::vector<store::Thread>> Threads(const Context& ctx) = 0;
  virtual Result<store::PlanPage> BulkPlans(const Context& ctx, const store::PlanQuery& q) = 0;
  virtual Result<std::vector<contract::Envelope>> UnfinishedEvents(const Context& ctx) = 0;
  virtual Result<store::Thread> Thread(const Context& ctx, const std::string& id) = 0;
  virtual Result<store::eventstore::ThreadRunEventsResult> ThreadRunEvents(
      const Context& ctx, const store::eventstore::ThreadPageQuery& q) = 0;
  virtual Result<store::db::Rows> Query(const Context& ctx, std::string_view sql, store::db::Args args) = 0;
};

// Store over the server's stores aggregate.
class StoresOf final : public Store {
 public:
  explicit StoresOf(store::stores::Stores& s) : s_(s) {}
  Result<std::int64_t> CurrentCursor(const Context& ctx) override;
  Result<std::vector<store::Thread>> Threads(const Context& ctx) override;
  Result<store::PlanPage> BulkPlans(const Context& ctx, const store::PlanQuery& q) override;
  Result<std::vector<contract::Envelope>> UnfinishedEvents(const Context& ctx) override;
  Result<store::Thread> Thread(const Context& ctx, const std::string& id) override;
  Result<store::eventstore::ThreadRunEventsResult> ThreadRunEvents(
      const Context& ctx, const store::eventstore::ThreadPageQuery& q) override;
  Result<store::db::Rows> Query(const Context& ctx, std::string_view sql, store::db::Args args) override;

 private:
  store::stores::Stores& s_;
};

// A post's text for one platform and language.
struct Variant {
  std::string Platform;
  std::string Lang;
  std::string Text;
};

// A media entry as the phone sees it: what it is, never where it lies.
struct PostMedia {
  std::string Kind;
  std::int64_t DurationMS = 0;  // left out when 0
};

struct CheckSummary {
  std::int64_t Errors = 0;
  std::int64_t Warnings = 0;
};

struct WaitingPost {
  std::vector<PostMedia> Media;
  std::string ID;
  std::string ProjectID;
  std::string ProjectName;
  std::string Title;
  std::vector<std::string> Platforms;
  std::string Lang;  // the first variant's, empty without variants
  std::vector<Variant> Variants;
  std::int64_t MediaCount = 0;
  CheckSummary Checks;
  timefmt::Time CreatedAt{};
};

void write_json(json::Writer& w, const WaitingPost& p);

// The marketing posts waiting for approval, of projects that are neither
// removed nor the drafts project, newest first, in one read. A row whose
// stored lists do not decode fails the whole read.
Result<std::vector<WaitingPost>> WaitingPosts(const Context& ctx, Store& store);

// Serves "GET /m/v1/inbox" and "GET /m/v1/threads/{id}/events" (the gate
// routes them here after the device check). attention may be null: the
// inbox then lists no terminals. Both must outlive the handler.
http::Handler New(Store& store, gate::AttentionReader* attention);

}  // namespace morvalix::mobile::feed
