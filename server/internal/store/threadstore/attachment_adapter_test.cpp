#include "server/internal/store/threadstore/attachment_adapter.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::store::threadstore {
namespace {

using testing::kCtx;

TEST(AttachmentAdapterTest, ServiceRunsOnTheThreadStore) {
  testing::TestDB db;
  db.exec("INSERT INTO projects(id, name, path) VALUES('p1', 'One', '/one')");
  db.exec("INSERT INTO threads(id, project_id, provider) VALUES('t1', 'p1', 'claude')");
  Store store{*db};
  AttachmentAdapter adapter{store};
  int n = 0;
  attachments::Service service(db.dir() / "attachments", adapter, [&] { return "att" + std::to_string(++n); });

  auto up = service.Upload(kCtx, {.thread_id = "t1", .name = "notes.txt", .mime = "text/plain", .data = "hello"});
  ASSERT_TRUE(up) << up.error().message();
  auto missing = service.Upload(kCtx, {.thread_id = "nope", .name = "a.txt", .mime = "text/plain", .data = "x"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrThreadNotFound));

  auto loaded = attachments::Load(kCtx, adapter, "t1", {up->id});
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0].size, 5);
  EXPECT_TRUE(std::filesystem::exists((*loaded)[0].path));

  ASSERT_TRUE(store.ClaimRun(kCtx, {.id = "r1", .thread_id = "t1", .client_request_id = "c1", .provider = "claude"}));
  ASSERT_TRUE(store.MarkSent(kCtx, {up->id}, "r1"));
  auto sent = service.Delete(kCtx, up->id);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().is(ErrAttachmentSent));
  auto unknown = service.Get(kCtx, "zzz");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is(ErrAttachmentNotFound));
}

}  // namespace
}  // namespace morvalix::store::threadstore
