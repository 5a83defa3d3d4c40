/*
 * Exercises the path of a chat message from text check and parsing to its effect on a role start.
 * The fixtures fit together: start() makes a request on thread t1 with model m2, providers() lists
 * what claude and codex offer, and Files stands in for the attachment store. Apply is then run on
 * fresh requests, and the tests look at both the error and what was left in the request.
 */
#include "server/internal/staff/message/message.h"

#include <gtest/gtest.h>

#include <map>

#include "server/internal/runs/errors.h"

namespace morvalix::staff::message {
namespace {

const Context kCtx;

// Attachment records by id; the reader answers those of the ids it knows.
class Files : public attachments::Reader {
 public:
  std::map<std::string, attachments::Attachment> byID;
  Result<std::vector<attachments::Attachment>> Attachments(const Context&,
                                                           const std::vector<std::string>& ids) override {
    std::vector<attachments::Attachment> out;
    for (const auto& id : ids) {
      // Ids that are not in the map are left out without an error, so noticing that one is missing
      // is up to the code that asked.
      if (auto it = byID.find(id); it != byID.end()) out.push_back(it->second);
    }
    return out;
  }
};

// The default thread matches the ThreadID that start() sets; passing another one makes a file that
// belongs to a different conversation.
attachments::Attachment file(std::string id, std::string kind, std::string thread = "t1") {
  return {.id = id, .name = id + ".bin", .mime = "x/y", .size = 10, .kind = kind, .thread_id = thread,
          .path = "/f/" + id};
}

contract::Provider provider(std::string id, std::string models, std::vector<std::string> kinds) {
  contract::Provider p;
  p.id = std::move(id);
  p.models = std::move(models);
  p.capabilities.attachments = std::move(kinds);
  return p;
}

// claude: m1 (default, low and high), m2 (no efforts); texts only.
std::vector<contract::Provider> providers() {
  // codex carries a model list that cannot be decoded, which lets a test reach a provider that is
  // found but has no usable models.
  return {provider("claude",
                   R"([{"id":"m1","is_default":true,"efforts":[{"id":"low"},{"id":"high"}]},{"id":"m2"}])",
                   {"text", "pdf"}),
          provider("codex", "not json", {"image", "text"})};
}

runs::RoleStart start(std::string provider = "claude") {
  runs::RoleStart r;
  r.Provider = std::move(provider);
  r.ThreadID = "t1";
  // The request begins with a model that is not the default, so a test can tell a kept model (m2)
  // from a cleared one (empty).
  r.Model = "m2";
  r.Effort = "";
  return r;
}

TEST(StaffMessageText, LengthsAndBlanks) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The limit itself passes and one character more fails; whitespace alone counts as blank
  // although it is not empty.
  const Case cases[] = {
      {"what did you find?", true},
      {std::string(20000, 'a'), true},
      // Code points, not bytes: 20000 two-byte letters pass.
      {[] {
         std::string s;
         for (int i = 0; i < 20000; ++i) s += "\xC3\xA9";
         return s;
       }(),
       true},
      {std::string(20001, 'a'), false},
      {"", false},
      {" \t\n ", false},
  };
  for (const auto& c : cases) {
    auto r = CheckText(Message{.Text = c.text});
    EXPECT_EQ(r.has_value(), c.ok) << c.text.size();
    if (!r) {
      EXPECT_TRUE(r.error().is(ErrTextInvalid));
    }
  }
}

TEST(StaffMessageRead, MembersNullsAndTypes) {
  auto m = Read(json::Ordered::parse(
      R"({"text":"hi","provider":"claude","model":"m1","effort":"low","tz":"Europe/Berlin",
          "attachment_ids":["a1","a2"],"history_refs":["h1"],"other":1})"));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Text, "hi");
  EXPECT_EQ(m->Provider, "claude");
  EXPECT_EQ(m->Model, "m1");
  EXPECT_EQ(m->Effort, "low");
  EXPECT_EQ(m->TZ, "Europe/Berlin");
  EXPECT_EQ(m->AttachmentIDs, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(m->HistoryRefs, (std::vector<std::string>{"h1"}));

  // A null reads like a missing member, so the string comes out empty and the list has no entries.
  auto nulls = Read(json::Ordered::parse(R"({"text":null,"attachment_ids":null})"));
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->Text, "");
  EXPECT_TRUE(nulls->AttachmentIDs.empty());
  // One member of the wrong type fails the whole read, be it a number for the text or a bare
  // string for a list, and so does a body that is not an object.
  EXPECT_FALSE(Read(json::Ordered::parse(R"({"text":5})")));
  EXPECT_FALSE(Read(json::Ordered::parse(R"({"attachment_ids":"a1"})")));
  EXPECT_FALSE(Read(json::Ordered::parse(R"([])")));
}

TEST(StaffMessageApply, ModelAndEffort) {
  struct Case {
    std::string name;
    runs::RoleStart req;
    Message msg;
    std::string model, effort;  // the request's after Apply
    const Sentinel* err;
  };
  // Each case gives the request, the message, then the model and effort expected in the request
  // afterwards, on failure too: effort max leaves an empty model and max behind with
  // ErrEffortInvalid. m2 lists no efforts, so asking it for low fails although the model exists.
  // An unknown provider matters only when there is a model or effort to check, which is why the
  // last case clears the model and passes.
  const Case cases[] = {
      {"nothing named keeps the request's", start(), {}, "m2", "", nullptr},
      // Only an effort: the model is cleared, so the default m1 is the one checked.
      {"effort alone checks the default model", start(), {.Effort = "high"}, "", "high", nullptr},
      {"effort the default model lacks", start(), {.Effort = "max"}, "", "max", &ErrEffortInvalid},
      {"a provider alone clears both", start(), {.Provider = "claude"}, "", "", nullptr},
      {"model and effort", start(), {.Model = "m1", .Effort = "low"}, "m1", "low", nullptr},
      {"a model without that effort", start(), {.Model = "m2", .Effort = "low"}, "m2", "low", &ErrEffortInvalid},
      {"unknown model", start(), {.Model = "m9"}, "m9", "", &ErrModelInvalid},
      {"undecodable models", start("codex"), {.Model = "gpt"}, "gpt", "", &ErrModelInvalid},
      {"unknown provider with a model", start("opencode"), {.Model = "m1"}, "m1", "", &ErrModelInvalid},
      {"unknown provider, nothing to check",
       [] {
         auto r = start("opencode");
         r.Model.clear();
         return r;
       }(),
       {.Text = "hi"},
       "",
       "",
       nullptr},
  };
  const Options opts{.Providers = providers};
  // Copied for each round, because Apply writes to the request and the table is const.
  for (auto c : cases) {
    auto r = opts.Apply(kCtx, c.req, c.msg);
    EXPECT_EQ(c.req.Model, c.model) << c.name;
    EXPECT_EQ(c.req.Effort, c.effort) << c.name;
    if (c.err) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().is(*c.err)) << c.name << ": " << r.error().message();
    } else {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    }
  }
  // No provider list at all: a named model has nothing to be checked against.
  auto req = start();
  EXPECT_TRUE(Options{}.Apply(kCtx, req, Message{.Model = "m1"}).error().is(ErrModelInvalid));
}

TEST(StaffMessageApply, AttachmentsAndHistory) {
  Files files;
  // Three files on the request's thread and one on t2. claude takes text and pdf, so img is there
  // to be refused for its kind.
  files.byID = {{"f1", file("f1", "text")}, {"f2", file("f2", "pdf")}, {"img", file("img", "image")},
                {"other", file("other", "text", "t2")}};
  const Options opts{.Files = &files, .Providers = providers};

  auto req = start();
  // The message asks for f2 before f1. The loaded references are expected as f1, f2, while
  // AttachmentIDs must keep the message's own order.
  ASSERT_TRUE(opts.Apply(kCtx, req, Message{.AttachmentIDs = {"f2", "f1"}, .HistoryRefs = {"h1", "h2"}}));
  ASSERT_EQ(req.Attachments.size(), 2u);
  // In the order the reader loads them (the store's), each as a reference.
  EXPECT_EQ(req.Attachments[0].id, "f1");
  EXPECT_EQ(req.Attachments[1], (contract::AttachmentRef{"f2", "f2.bin", "x/y", 10, "pdf"}));
  EXPECT_EQ(req.AttachmentIDs, (std::vector<std::string>{"f2", "f1"}));
  EXPECT_EQ(req.HistoryRefs, (std::vector<std::string>{"h1", "h2"}));

  struct Case {
    std::string name;
    Options opts;
    std::vector<std::string> ids;
    const Sentinel* err;
  };
  // Each case breaks one condition of an otherwise valid message. In the second, f1 alone would
  // pass, so it shows that a single foreign file refuses the whole set.
  const Case refused[] = {
      {"a kind the provider cannot take", opts, {"img"}, &runs::ErrAttachmentUnsupported},
      {"another thread's file", opts, {"f1", "other"}, &attachments::ErrInvalid},
      {"an unknown file", opts, {"nosuch"}, &attachments::ErrInvalid},
      {"no attachment reader", Options{.Providers = providers}, {"f1"}, &attachments::ErrInvalid},
  };
  for (const auto& c : refused) {
    auto r2 = start();
    auto r = c.opts.Apply(kCtx, r2, Message{.AttachmentIDs = c.ids});
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(*c.err)) << c.name << ": " << r.error().message();
    // The message must be the sentinel's bare text, so nothing about the file or thread is added
    // to it.
    EXPECT_EQ(r.error().message(), std::string(c.err->text)) << c.name;
  }

  // History references are the message's whatever else it says, none included.
  auto plain = start();
  // These options have no providers, so a model left in the request would fail the check; with
  // model and effort both empty it is skipped.
  plain.Model.clear();
  // A leftover value makes the overwrite visible: the message has no references, and the old one
  // must be gone.
  plain.HistoryRefs = {"old"};
  ASSERT_TRUE(Options{}.Apply(kCtx, plain, Message{.Text = "hi"}));
  EXPECT_TRUE(plain.HistoryRefs.empty());
  EXPECT_TRUE(plain.Attachments.empty());
}

}  // namespace
}  // namespace morvalix::staff::message
