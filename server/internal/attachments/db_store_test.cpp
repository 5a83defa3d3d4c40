/*
 * Runs the attachment service and Load against a migrated database and a real folder, so the SQL
 * rules and the file handling are checked together. Each test starts from the same seeded rows,
 * uploads through the service, then changes rows with plain SQL to reach states such as sent,
 * planned or removed. Ids come from a fixed list in draw order, which lets the tests name stored
 * rows and files in advance.
 */
#include "server/internal/attachments/db_store.h"

#include <gtest/gtest.h>

#include "server/internal/projects/test_repo.h"
#include "server/internal/store/db/template_test.h"

namespace morvalix::attachments {
namespace {

namespace stdfs = std::filesystem;
using projects::testing::TempDir;

const Context kCtx = Context::Background();

// A real database with two projects (P2 removed later) and their threads.
class DBStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store::db::Config cfg;
    cfg.DatabasePath = (tmp.path() / "morvalix.db").string();
    auto db = store::db::testing::OpenMigratedCopy(cfg);
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    for (const char* sql : {
             "INSERT INTO projects(id, name, path) VALUES('P1', 'one', '/p1'), ('P2', 'two', '/p2')",
             "INSERT INTO threads(id, project_id, provider) VALUES('T1', 'P1', 'claude'), ('T2', 'P1', 'claude'), "
             "('T3', 'P2', 'claude')",
             "INSERT INTO runs(id, thread_id, client_request_id, provider) VALUES('R1', 'T1', 'c1', 'claude')",
             "INSERT INTO agent_plans(id, thread_id, project_id, status, team_snapshot) "
             "VALUES('PL1', 'T1', 'P1', 'working', '{}')",
         }) {
      auto r = db_->Exec(kCtx, sql);
      ASSERT_TRUE(r) << sql << ": " << r.error().message();
    }
    store_ = std::make_unique<DBStore>(*db_);
    // The id source is called once for each upload that gets past the thread and type checks, so a
    // refused upload uses up no id; at() throws once the five ids are spent.
    service_ = std::make_unique<Service>(folder, *store_, [this] { return ids_.at(next_++); });
  }
  void TearDown() override {
    if (db_) db_->Close();
  }
  void exec(const std::string& sql) {
    auto r = db_->Exec(kCtx, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }

  // Declaration order matters: folder is built from tmp, and destruction runs backwards, so the
  // service goes before the store it refers to, and the store before the database.
  TempDir tmp;
  stdfs::path folder = tmp.path() / "attachments";
  std::unique_ptr<store::db::DB> db_;
  std::unique_ptr<DBStore> store_;
  std::unique_ptr<Service> service_;
  // Not in alphabetical order, so creation order and id order can be told apart.
  std::vector<std::string> ids_{"Z1", "A2", "M3", "Q4", "Q5"};
  std::size_t next_ = 0;
};

TEST_F(DBStoreTest, UploadGetAndLoad) {
  auto png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
  ASSERT_TRUE(service_->Upload(kCtx, {"T1", "shot.png", "", png}));
  ASSERT_TRUE(service_->Upload(kCtx, {"T1", "notes.txt", "text/plain", "hello"}));
  auto rec = service_->Get(kCtx, "Z1");
  ASSERT_TRUE(rec) << rec.error().message();
  // Size 12 is the 8 signature bytes plus the 4 of "rest"; the type comes from the bytes, as none
  // was declared.
  EXPECT_EQ(*rec, (attachments::Attachment{"Z1", "shot.png", "image/png", 12, "image", "T1",
                                           (folder / "T1" / "Z1").string(), false}));

  // Creation order, not id order.
  auto loaded = Load(kCtx, *store_, "T1", {"A2", "Z1"});
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0].id, "Z1");
  EXPECT_EQ((*loaded)[1].id, "A2");

  // Z1 belongs to T1; asking for it through T2 fails although both threads are in P1.
  auto other = Load(kCtx, *store_, "T2", {"Z1"});
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is(ErrInvalid));

  // The sent flag follows sent_run_id: naming a run there is enough to turn it on.
  exec("UPDATE attachments SET sent_run_id = 'R1' WHERE id = 'Z1'");
  EXPECT_TRUE(service_->Get(kCtx, "Z1")->sent);
}

TEST_F(DBStoreTest, RemovedProjectsHideThreadsAndFiles) {
  ASSERT_TRUE(service_->Upload(kCtx, {"T3", "a.txt", "", "a"}));
  exec("UPDATE projects SET removed_at = now() WHERE id = 'P2'");
  auto up = service_->Upload(kCtx, {"T3", "b.txt", "", "b"});
  ASSERT_FALSE(up);
  EXPECT_TRUE(up.error().is(ErrThreadNotFound));
  auto get = service_->Get(kCtx, "Z1");
  ASSERT_FALSE(get);
  EXPECT_TRUE(get.error().is(ErrAttachmentNotFound));
  auto load = Load(kCtx, *store_, "T3", {"Z1"});
  ASSERT_FALSE(load);
  EXPECT_TRUE(load.error().is(ErrInvalid));

  auto unknown = service_->Upload(kCtx, {"T9", "b.txt", "", "b"});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is(ErrThreadNotFound));

  // A thread that vanished between the check and the insert.
  auto put = store_->PutAttachment(kCtx, {"X", "x", "text/plain", 1, "text", "T-gone", "/x", false});
  ASSERT_FALSE(put);
  EXPECT_TRUE(put.error().is(ErrThreadNotFound)) << put.error().message();
}

TEST_F(DBStoreTest, DeleteRefusesSentAndPlannedFiles) {
  // Draws Z1, A2 and M3: one to be sent, one to be planned, one left free.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(service_->Upload(kCtx, {"T1", "f.txt", "", "x"}));
  exec("UPDATE attachments SET sent_run_id = 'R1' WHERE id = 'Z1'");
  exec("INSERT INTO plan_attachments(plan_id, attachment_id) VALUES('PL1', 'A2')");
  for (const char* id : {"Z1", "A2"}) {
    auto r = service_->Delete(kCtx, id);
    ASSERT_FALSE(r) << id;
    EXPECT_TRUE(r.error().is(ErrAttachmentSent)) << id << ": " << r.error().message();
    // Service::Delete asks the store first and unlinks after it agrees, so a refusal leaves the
    // file in place.
    EXPECT_TRUE(stdfs::exists(folder / "T1" / id));
    EXPECT_TRUE(service_->Get(kCtx, id));
  }
  ASSERT_TRUE(service_->Delete(kCtx, "M3"));
  EXPECT_FALSE(stdfs::exists(folder / "T1" / "M3"));
  auto again = service_->Delete(kCtx, "M3");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrAttachmentNotFound));
}

}  // namespace
}  // namespace morvalix::attachments
