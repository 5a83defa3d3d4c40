/*
 * Follows one provider description from the runner's record to JSON, into the server's record and
 * back to JSON. The populated fixture is shared, and two tests compare its exact bytes, so
 * changing it means changing both expected texts. Further cases use small literal texts or fields
 * set by hand to reach forms that the runner's writer does not produce.
 */
#include "common/contract/provider.h"

#include <gtest/gtest.h>

namespace morvalix::contract {
namespace {

// Passes false where the server tests pass true; the fixture's values come out the same either
// way.
std::string enc(const ProviderInfo& p) {
  json::Writer w(false);
  write(w, p);
  return w.take();
}

// Mixes set and unset optionals: a server with a type and one without, a catalog with an error and
// one without, a model with all but its description and a bare one. One comparison then covers
// both the written and the omitted form.
ProviderInfo full() {
  ProviderInfo p;
  p.binary_path = "/usr/bin/claude";
  p.user_mcp = {{UserMcpServer{"gh", "stdio"}, UserMcpServer{"db", {}}}, {}};
  p.user_skills = {{UserSkill{"lint", "Runs lint", "user"}}, "partial"};
  p.id = "claude";
  p.capabilities.incremental_text = true;
  // Set to false, not left unset, so it must appear in the output while explicit_resume does not.
  p.capabilities.native_cancel = false;
  p.capabilities.attachments = std::vector<AttachmentKind>{AttachmentKind::image, AttachmentKind::pdf};
  p.models = {ModelInfo{"opus", "Opus", "big", "4.1", {}, true, {EffortInfo{"high", "think"}, EffortInfo{"low", {}}}, "high"},
              ModelInfo{"haiku", "Haiku", {}, {}, {}, false, {}, {}}};
  p.auth = {true, "oauth"};
  return p;
}

TEST(ProviderInfo, RunnerGoldenBytes) {
  EXPECT_EQ(enc(full()),
            R"({"binary_path":"/usr/bin/claude","user_mcp":{"available":[{"name":"gh","type":"stdio"},{"name":"db"}]},)"
            R"("user_skills":{"available":[{"name":"lint","description":"Runs lint","source":"user"}],"error":"partial"},)"
            R"("id":"claude","capabilities":{"incremental_text":true,"native_cancel":false,"attachments":["image","pdf"]},)"
            R"("models":[{"id":"opus","name":"Opus","group":"big","version":"4.1","is_default":true,)"
            R"("efforts":[{"id":"high","description":"think"},{"id":"low"}],"default_effort":"high"},)"
            R"({"id":"haiku","name":"Haiku","is_default":false,"efforts":[]}],"auth":{"logged_in":true,"method":"oauth"}})");
  // The least a provider can write: the catalogs, models and capabilities remain as empty
  // containers, and logged_in is written as false.
  ProviderInfo bare;
  bare.id = "echo";
  EXPECT_EQ(enc(bare),
            R"({"user_mcp":{"available":[]},"user_skills":{"available":[]},"id":"echo","capabilities":{},"models":[],"auth":{"logged_in":false}})");
}

TEST(ProviderInfo, PathThatIsNotUtf8IsLeftOut) {
  ProviderInfo p = full();
  // The bytes FF and FE never occur in UTF-8, so this path has no JSON form.
  p.binary_path = std::string("/opt/\xFF\xFEtool");
  const std::string text = enc(p);
  EXPECT_EQ(text.find("binary_path"), std::string::npos);
  // With the path gone, user_mcp must be the first member, with no stray comma before it.
  EXPECT_TRUE(text.starts_with(R"({"user_mcp":)"));
  // The rest of the description still goes out and reads back.
  auto back = read_provider(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->binary_path, "");
  EXPECT_EQ(back->id, "claude");
}

TEST(Provider, ServerReadsAndWritesBack) {
  const std::string runner = enc(full());
  auto p = read_provider(runner);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->mcp_names(), (std::vector<std::string>{"gh", "db"}));
  EXPECT_EQ(p->skill_names(), (std::vector<std::string>{"lint"}));
  json::Writer w(true);
  ASSERT_TRUE(write(w, *p));
  // The content equals the runner's text, but id moves from behind the catalogs to just after
  // binary_path.
  EXPECT_EQ(w.str(),
            R"({"binary_path":"/usr/bin/claude","id":"claude","user_mcp":{"available":[{"name":"gh","type":"stdio"},{"name":"db"}]},)"
            R"("user_skills":{"available":[{"name":"lint","description":"Runs lint","source":"user"}],"error":"partial"},)"
            R"("capabilities":{"incremental_text":true,"native_cancel":false,"attachments":["image","pdf"]},)"
            R"("models":[{"id":"opus","name":"Opus","group":"big","version":"4.1","is_default":true,)"
            R"("efforts":[{"id":"high","description":"think"},{"id":"low"}],"default_effort":"high"},)"
            R"({"id":"haiku","name":"Haiku","is_default":false,"efforts":[]}],"auth":{"logged_in":true,"method":"oauth"}})");
  // Server twin: lists absent and errors empty leave the catalogs out; models
  // and auth are kept as text with their number forms.
  auto q = read_provider(R"({"id":"x","user_mcp":{"available":[]},"capabilities":{},"models":[{"v":1.0}],"auth":null,"zzz":1})");
  ASSERT_TRUE(q) << q.error().message();
  json::Writer w2(true);
  ASSERT_TRUE(write(w2, *q));
  // The empty list survives as [], the null auth and the unknown zzz are gone, and 1.0 has not
  // become 1.
  EXPECT_EQ(w2.str(), R"({"id":"x","user_mcp":{"available":[]},"capabilities":{},"models":[{"v":1.0}]})");
  // The second element comes from a default record with an empty id; it still reads, so an empty
  // id is not refused.
  auto providers = read_providers("[" + runner + "," + enc(ProviderInfo{}) + "]");
  ASSERT_TRUE(providers);
  EXPECT_EQ(providers->size(), 2u);
  // Unknown members are ignored, but a known one of the wrong type fails the whole provider.
  EXPECT_FALSE(read_provider(R"({"id":5})"));
  EXPECT_FALSE(read_provider(R"({"capabilities":{"usage_fields":"yes"}})"));
}

}  // namespace
}  // namespace morvalix::contract

namespace morvalix::contract {
namespace {

TEST(Provider, TargetChecksReadModelsAndAuth) {
  auto p = read_provider(enc(full()));
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->logged_in());
  auto models = p->model_list();
  ASSERT_EQ(models.size(), 2u);
  // Only the ids of the efforts are kept; the model's name, group and default effort have no place
  // in this view.
  EXPECT_EQ(models[0], (Provider::Model{"opus", "4.1", true, {"high", "low"}}));
  Provider q;
  // Set by hand, because read_provider would have turned a null into empty text. The accessor has
  // to cope with both.
  q.models = "null";
  // A string does not count as true; only a JSON boolean does.
  q.auth = R"({"logged_in":"yes"})";
  EXPECT_TRUE(q.model_list().empty());
  EXPECT_FALSE(q.logged_in());
  q.models = "not json";
  EXPECT_TRUE(q.model_list().empty());
}

}  // namespace
}  // namespace morvalix::contract
