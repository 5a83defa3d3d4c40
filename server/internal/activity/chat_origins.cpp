/*
 * Connects the feed's OriginStore interface to the chat store in the database. Calls go straight
 * through with arguments, results and errors unchanged; the one decision made here is which error
 * means a missing row.
 */
#include "server/internal/activity/chat_origins.h"

#include "server/internal/store/chatstore/store.h"

namespace morvalix::activity {

namespace {

class ChatOrigins final : public OriginStore {
 public:
  explicit ChatOrigins(store::db::DB& db) : store_(db) {}

  Result<std::vector<activity::Record>> Native(const Context& ctx, const std::string& project_id) override {
    return store_.Native(ctx, project_id);
  }
  Result<std::vector<activity::Record>> Origins(const Context& ctx, const Key& key) override {
    return store_.Origins(ctx, key);
  }
  Result<activity::Record> PlanOrigin(const Context& ctx, const std::string& plan_id) override {
    return store_.PlanOrigin(ctx, plan_id);
  }
  // Lets the feed recognise a missing plan without knowing database errors. Any other error gives
  // false, so a failed query is not mistaken for a plan that does not exist.
  bool IsMissing(const Error& err) const override { return err.is(store::db::ErrNoRows); }
  Result<std::int64_t> Cursor(const Context& ctx) override { return store_.Cursor(ctx); }
  Result<void> Record(const Context& ctx, const activity::Record& rec) override { return store_.Record(ctx, rec); }
  Result<std::string> Project(const Context& ctx, const std::string& thread_id) override {
    return store_.Project(ctx, thread_id);
  }
  Result<std::vector<activity::Record>> List(const Context& ctx, const std::string& project_id) override {
    return store_.List(ctx, project_id);
  }
  Result<void> Clear(const Context& ctx, const std::string& thread_id,
                     const std::vector<activity::Record>& records) override {
    return store_.Clear(ctx, thread_id, records);
  }

 private:
  store::chatstore::Store store_;
};

}  // namespace

// Callers see only the interface, which lets a test wrap this store in another OriginStore.
std::shared_ptr<OriginStore> NewChatOrigins(store::db::DB& db) { return std::make_shared<ChatOrigins>(db); }

}  // namespace morvalix::activity
