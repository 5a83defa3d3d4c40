/*
 * Checks how a run is prepared before it starts: which attachments load, how they are handed to
 * the provider, and what brand, video and history text ends up in the run's memory. Each test
 * fills a fake Registry with catalog entries, files, threads and optional services, then calls
 * build() and drives the returned service directly. Options are set before build(), while files
 * and command fields may still be added after it. The table tests make a new Registry for each
 * case, so counts of what a fake was asked start from zero.
 */
#include <gtest/gtest.h>

#include "server/internal/attachments/errors.h"
#include "server/internal/runs/fakes_test.h"

namespace morvalix::runs {
namespace {

using fakes::Registry;

// The literal is shifted as an int (1048576) and then widened, so products such as 50 * MiB are
// worked out in 64 bits.
constexpr std::int64_t MiB = 1 << 20;

// One chat request per case goes through attachments(). The expected ids are compared in order, so
// a case also checks sorting: {"txt", "img", "txt"} must give {"img", "txt"}.
TEST(RunPreparation, AttachmentLimitsAndProviderKinds) {
  struct Case {
    std::string name;
    std::string provider;
    std::vector<std::string> ids;
    const Sentinel* want;  // null: loads
    // Read only when want is null, so refused cases leave it empty.
    std::vector<std::string> loaded;
  };
  // Eleven entries but only two distinct, loadable ids: the refusal shows that the count is
  // checked before repeats are dropped.
  const std::vector<std::string> eleven = {"img", "txt", "img", "txt", "img", "txt", "img", "txt", "img", "txt", "img"};
  const Case cases[] = {
      {"no ids", "claude", {}, nullptr, {}},
      {"eleven ids, even with repeats", "claude", eleven, &ErrAttachmentInvalid, {}},
      {"one id twice loads once", "claude", {"txt", "txt"}, nullptr, {"txt"}},
      {"sorted, repeats dropped", "claude", {"txt", "img", "txt"}, nullptr, {"img", "txt"}},
      {"unknown id", "claude", {"txt", "nope"}, &ErrAttachmentInvalid, {}},
      {"another thread's file", "claude", {"foreign"}, &ErrAttachmentInvalid, {}},
      {"image at its limit", "claude", {"img-max"}, nullptr, {"img-max"}},
      {"image over its limit", "claude", {"img-big"}, &attachments::ErrTooLarge, {}},
      {"empty file", "claude", {"empty"}, &attachments::ErrTooLarge, {}},
      {"kind without a limit", "claude", {"odd"}, &attachments::ErrTooLarge, {}},
      {"image to a text-only provider", "texty", {"img"}, &ErrAttachmentUnsupported, {}},
      {"text to a text-only provider", "texty", {"txt"}, nullptr, {"txt"}},
      {"provider the runner never reported", "ghost", {"txt"}, &ErrAttachmentUnsupported, {}},
  };
  for (const auto& c : cases) {
    Registry f;
    f.catalog.add("claude", {"image", "text", "pdf"});
    f.catalog.add("texty", {"text"});
    f.file("img", "t1", "image", 100);
    f.file("txt", "t1", "text", 100);
    // The limit is inclusive: an image of 10485760 bytes loads, and the next file, one byte
    // larger, is refused.
    f.file("img-max", "t1", "image", 10 * MiB);
    f.file("img-big", "t1", "image", 10 * MiB + 1);
    f.file("empty", "t1", "text", 0);
    // "video" is not among claude's kinds either, yet the case expects ErrTooLarge. The size check
    // therefore has to come before the check of the provider's kinds.
    f.file("odd", "t1", "video", 5);
    // Belongs to t2 while the request names t1; the expected error is the same as for an id that
    // does not exist.
    f.file("foreign", "t2", "text", 5);
    auto& svc = f.build();
    StartRequest req = fakes::chat_request("c1", "t1");
    req.Provider = c.provider;
    req.AttachmentIDs = c.ids;

    auto got = svc.attachments(Context{}, req);
    if (c.want) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().is(*c.want)) << c.name << ": " << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    std::vector<std::string> ids;
    for (const auto& a : *got) ids.push_back(a.id);
    EXPECT_EQ(ids, c.loaded) << c.name;
  }
}

// Two reports under one provider name are not merged: the first one's kinds stand. A provider that
// was not reported and an unset Providers option both give an empty list, not an error.
TEST(RunPreparation, AttachmentKindsComeFromTheFirstReportOfTheProvider) {
  Registry f;
  f.catalog.add("claude", {"image"});
  f.catalog.add("claude", {"text", "pdf"});
  auto& svc = f.build();
  EXPECT_EQ(svc.attachmentKinds("claude"), std::vector<std::string>{"image"});
  EXPECT_TRUE(svc.attachmentKinds("codex").empty());

  Registry g;
  g.opts.Providers = nullptr;
  EXPECT_TRUE(g.build().attachmentKinds("claude").empty());
}

// A role start can name files by id, which runs the chat checks, or by reference, which only needs
// the files to exist. Both the refusals and the order of the result are checked.
TEST(RunPreparation, RoleAttachmentsByIdOrByReference) {
  Registry f;
  f.catalog.add("codex", {"text"});
  f.file("img", "t1", "image", 100);
  f.file("txt", "t1", "text", 100);
  // Breaks two chat rules at once for codex, being an image and over 10 MiB, so loading it by
  // reference shows that neither rule is applied there.
  f.file("big", "t1", "image", 50 * MiB);
  auto& svc = f.build();

  RoleStart by_id;
  by_id.ThreadID = "t1";
  by_id.Provider = "codex";
  by_id.AttachmentIDs = {"img"};
  auto refused = svc.roleAttachments(Context{}, by_id);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrAttachmentUnsupported)) << "ids get the chat checks";

  // By reference neither the thread, the size nor the provider's kinds apply.
  RoleStart by_ref;
  by_ref.ThreadID = "t-other";
  by_ref.Provider = "codex";
  // Only the ids are filled in. Three references with one repeat come back as two files sorted by
  // id, "big" before "txt".
  by_ref.Attachments = {{"txt", "", "", 0, ""}, {"big", "", "", 0, ""}, {"txt", "", "", 0, ""}};
  auto got = svc.roleAttachments(Context{}, by_ref);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].id, "big");
  EXPECT_EQ((*got)[1].id, "txt");

  // One unknown reference fails the whole call, although the others still resolve.
  by_ref.Attachments.push_back({"gone", "", "", 0, ""});
  auto missing = svc.roleAttachments(Context{}, by_ref);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrAttachmentInvalid));

  // Taken after the earlier calls, so the later comparison counts only the reads of the empty
  // request.
  const int reads = f.store.attachment_reads;
  auto none = svc.roleAttachments(Context{}, RoleStart{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(f.store.attachment_reads, reads) << "nothing to read";
}

// attachRole splits the files by the provider's kinds: codex takes the text file as an attachment,
// while the image is only named by path in the prompt. The manifest records both outcomes.
TEST(RunPreparation, AttachRoleNamesFilesTheProviderCannotTake) {
  Registry f;
  f.catalog.add("codex", {"text", "hologram"});
  auto& txt = f.file("txt", "t1", "text", 12, "notes.txt");
  // The line break, tab and spaces test the prompt line, where each run of whitespace becomes one
  // space ("screen shot .png") so the name stays on one line. The manifest keeps the name
  // unchanged.
  auto& img = f.file("img", "t1", "image", 34, "screen\n shot\t.png");
  auto& svc = f.build();

  contract::RunStart cmd;
  cmd.provider = "codex";
  cmd.text = "review this";
  contract::RunAccepted accepted;
  accepted.text = "review this";
  accepted.memory = contract::MemoryManifest{.records = {"m1"}, .history = {"run-0"}, .chars = 40};
  svc.attachRole({img, txt}, cmd, accepted);

  EXPECT_EQ(cmd.text, "review this\nAttached file (not viewable by this engine): screen shot .png (image/png) — "
                      "/data/attachments/t1/img");
  ASSERT_EQ(cmd.attachments.size(), 1u);
  EXPECT_EQ(cmd.attachments[0],
            (contract::RunAttachment{txt.path, "notes.txt", "text/plain", contract::AttachmentKind::text}));
  ASSERT_TRUE(accepted.attachments);
  const std::vector<contract::AttachmentRef> handed = {{"txt", "notes.txt", "text/plain", 12, "text"}};
  EXPECT_EQ(*accepted.attachments, handed) << "only files handed over as files are listed";
  // The path line is added to the payload's text too, so both still hold the same prompt.
  EXPECT_EQ(accepted.text, cmd.text);
  // The earlier manifest is kept and names how each file was delivered.
  const std::vector<contract::AttachmentDelivery> delivered = {
      {"img", "screen\n shot\t.png", "image/png", 34, "image", "listed_as_path", img.path},
      {"txt", "notes.txt", "text/plain", 12, "text", "attached", txt.path}};
  EXPECT_EQ(accepted.memory, (contract::MemoryManifest{
                                 .attachments = delivered, .records = {"m1"}, .history = {"run-0"}, .chars = 40}));

  // Nothing attached leaves the command and the payload as they were.
  contract::RunStart plain;
  plain.text = "x";
  contract::RunAccepted untouched;
  svc.attachRole({}, plain, untouched);
  EXPECT_EQ(plain.text, "x");
  EXPECT_FALSE(untouched.memory);

  // Every file listed: no attachments member, but a manifest all the same.
  contract::RunStart listed;
  // A provider that is not in the catalog has no kinds, so even the image ends up as a path.
  listed.provider = "unknown";
  contract::RunAccepted payload;
  svc.attachRole({img}, listed, payload);
  EXPECT_TRUE(listed.attachments.empty());
  EXPECT_FALSE(payload.attachments);
  EXPECT_EQ(payload.memory, (contract::MemoryManifest{.attachments = {delivered[0]}}));
}

// marketing() adds to the command's memory, sets the run's Marketing flag and asks the video
// service only when a brand is active. Each case checks all three.
TEST(RunPreparation, MarketingExtendsTheMemoryOfBrandedProjects) {
  struct Case {
    std::string name;
    // False leaves the service out of the options altogether, which is a different case from a
    // wired service without an active brand.
    bool wire_marketing;
    Brand brand;
    std::string video;
    bool wire_video;
    std::optional<std::string> memory_before;
    std::optional<std::string> memory_after;
    bool flag;
  };
  // Parts are trimmed and joined by a blank line: "  notes", "Brand: calm" and "Video: cut" become
  // "notes\n\nBrand: calm\n\nVideo: cut". An empty part adds no separator, and without an active
  // brand the memory stays exactly as it was.
  const Case cases[] = {
      {"no brand service", false, {}, "", false, "notes", "notes", false},
      {"no active brand", true, {false, "Brand: x"}, "clip", true, "notes", "notes", false},
      {"brand and video", true, {true, "Brand: calm"}, "Video: cut", true, "  notes",
       "notes\n\nBrand: calm\n\nVideo: cut", true},
      {"brand without memory", true, {true, "\nBrand: calm\n"}, "", true, std::nullopt, "Brand: calm", true},
      {"active, empty block, video", true, {true, ""}, "Video: cut", true, "notes", "notes\n\nVideo: cut", true},
      {"active without video service", true, {true, "B"}, "ignored", false, "notes", "notes\n\nB", true},
  };
  for (const auto& c : cases) {
    Registry f;
    fakes::Brands brands;
    brands.brand = c.brand;
    fakes::Clips clips;
    clips.context = c.video;
    if (c.wire_marketing) f.opts.Marketing = &brands;
    if (c.wire_video) f.opts.Video = &clips;
    f.thread("t1", "/tmp");
    auto& svc = f.build();
    RoleStart role;
    role.ThreadID = "t1";
    role.WorkerID = "w1";
    role.TaskID = "T1";
    role.Role = "developer";
    role.Provider = "codex";
    // marketing() works on a reserved run, and the role passed here is where the worker and task
    // ids checked below come from.
    auto r = svc.reserve(StartRequest{"", "t1", "codex"}, f.store.threads["t1"], &role);
    ASSERT_TRUE(r);

    contract::RunStart cmd;
    cmd.memory = c.memory_before;
    ASSERT_TRUE(svc.marketing(Context{}, *r, cmd)) << c.name;
    EXPECT_EQ(cmd.memory, c.memory_after) << c.name;
    EXPECT_EQ(svc.RunScope((*r)->token).first.Marketing, c.flag) << c.name;
    // A wired brand service is asked exactly once, even when it then reports no active brand.
    if (c.wire_marketing) {
      ASSERT_EQ(brands.asked.size(), 1u);
      EXPECT_EQ(brands.asked[0].second.worker_id, "w1");
      EXPECT_EQ(brands.asked[0].second.task_id, "T1");
    }
    EXPECT_EQ(clips.asked.size(), c.flag && c.wire_video ? 1u : 0u) << c.name;
  }

  // An error from the brand service fails the call and keeps its message, instead of starting the
  // run without the brand.
  Registry f;
  fakes::Brands broken;
  broken.broken = "brand store down";
  f.opts.Marketing = &broken;
  f.thread("t1", "/tmp");
  auto& svc = f.build();
  auto r = svc.reserve(fakes::chat_request("c", "t1"), f.store.threads["t1"], nullptr);
  ASSERT_TRUE(r);
  contract::RunStart cmd;
  auto got = svc.marketing(Context{}, *r, cmd);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "brand store down");
}

// roleHistory() fills role.Memory from the history runs. The builder is asked under the worker's
// id only in a staff thread, and not when that id is a "builder:" one; otherwise the name is
// empty.
TEST(RunPreparation, RoleHistoryReadsAsTheStaffAgent) {
  struct Case {
    std::string name;
    bool staff;
    std::string worker;
    std::vector<std::string> history;
    std::vector<std::string> asked_as;  // one entry per memory ask
  };
  const Case cases[] = {
      {"no history", true, "staff-1", {}, {}},
      {"staff agent", true, "staff-1", {"run-a"}, {"staff-1"}},
      {"agent builder", true, "builder:staff-1", {"run-a"}, {""}},
      {"project thread", false, "w1", {"run-a"}, {""}},
  };
  for (const auto& c : cases) {
    Registry f;
    fakes::MemoryBuilder memory;
    memory.answer.text = "history block";
    f.opts.Memory = &memory;
    f.store.session = "sess-9";
    auto& t = f.thread("t1", "/tmp");
    t.staff = c.staff;
    auto& svc = f.build();
    RoleStart role;
    role.ThreadID = "t1";
    role.Provider = "codex";
    role.WorkerID = c.worker;
    role.Text = "sum it up";
    role.HistoryRefs = c.history;
    const auto& file = f.file("a1", "t1", "text", 3, "a.txt");

    ASSERT_TRUE(svc.roleHistory(Context{}, {file}, role, t)) << c.name;
    EXPECT_EQ(memory.staff, c.asked_as) << c.name;
    // Without history the builder is not asked at all, so there is no request to look at below.
    if (c.history.empty()) {
      EXPECT_TRUE(role.Memory.text.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(role.Memory.text, "history block") << c.name;
    ASSERT_EQ(memory.asked.size(), 1u);
    EXPECT_EQ(memory.asked[0].session.session_id, "sess-9");
    EXPECT_EQ(memory.asked[0].history_refs, c.history);
    // One file is given in two spellings, its stored path and its name relative to the working
    // directory.
    EXPECT_EQ(memory.asked[0].attachment_paths, (std::vector<std::string>{file.path, "./a.txt"}));
  }
}

// Without a builder a plain request gets an empty memory, but one that names history runs is
// refused instead of silently losing them. With a builder, a thread of kind "drafts" sets the
// draft flag.
TEST(RunPreparation, MemoryWithoutABuilder) {
  Registry f;
  f.thread("t1", "/tmp");
  auto& svc = f.build();
  auto req = fakes::chat_request("c", "t1");
  auto none = svc.memory(Context{}, req, f.store.threads["t1"], {});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, MemoryContext{});
  req.HistoryRefs = {"run-a"};
  auto refused = svc.memory(Context{}, req, f.store.threads["t1"], {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "history run not in project");

  Registry g;
  fakes::MemoryBuilder memory;
  g.opts.Memory = &memory;
  auto& drafts = g.thread("t1", "/tmp");
  drafts.kind = "drafts";
  ASSERT_TRUE(g.build().memory(Context{}, fakes::chat_request("c", "t1"), drafts, {}));
  ASSERT_EQ(memory.asked.size(), 1u);
  EXPECT_TRUE(memory.asked[0].draft);
}

}  // namespace
}  // namespace morvalix::runs
