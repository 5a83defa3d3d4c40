/*
 * Pins down how a team suggestion becomes concrete changes: comparing two workers, merging the
 * chosen fields or profile sections into what exists, building the view of an option, and decoding
 * the request that applies it. Workers start as JSON from the answers helpers, are edited in that
 * form and then go through the store's decoder. Refused input is recognised by the error kind
 * ErrSelection, not by its message.
 */
#include <gtest/gtest.h>

#include "common/jsonread/parse.h"
#include "server/internal/teamsuggest/service.h"
#include "server/internal/teamsuggest/validation/answer_test.h"

namespace morvalix::teamsuggest {
namespace {

using json::Ordered;
namespace answers = validation::testing;

// EXPECT is used because ASSERT needs a function that returns void. After a decoding failure the
// test therefore goes on with an empty worker, and its first reported failure is the one to read.
store::Worker worker(Ordered v) {
  auto w = store::DecodeWorker(v);
  EXPECT_TRUE(w) << w.error().message();
  return w.value_or(store::Worker{});
}

teamprofile::Line line(std::string text) { return {std::move(text), {{"README.md", 1, "# Demo"}}, "", "", ""}; }

TEST(TeamReview, WorkerDiffCountsAbsentAsNullInKeyOrder) {
  Ordered cur = answers::worker("w2", "developer");
  cur.erase("specialty");
  cur.erase("write_scope");
  cur["instructions_version"] = 4;
  Ordered sug = answers::worker("w2", "developer");
  sug["model"] = "claude-sonnet-4";
  sug["copies"] = 3;
  sug["instructions_version"] = 9;  // never compared
  const auto changes = workerDiff(worker(cur), worker(sug));
  std::vector<std::string> keys;
  for (const auto& c : changes) {
    keys.push_back(c.field);
    EXPECT_EQ(c.worker_id, "w2");
    EXPECT_TRUE(c.selected);
  }
  // The expected order is alphabetical, not the order of the edits, which is what makes the fixed
  // indexes below valid: 0 is copies, 1 is model, 3 is write_scope.
  EXPECT_EQ(keys, (std::vector<std::string>{"copies", "model", "specialty", "write_scope"}));
  // copies is set to 3 in the suggestion only, so its old value is reported as null, which is what
  // a default-constructed Ordered holds.
  EXPECT_EQ(changes[0].before, Ordered());
  EXPECT_EQ(changes[0].after, 3);
  EXPECT_EQ(changes[1].before, "claude-opus-4");
  EXPECT_EQ(changes[3].after, Ordered::array({"src/*"}));
  EXPECT_TRUE(workerDiff(worker(cur), worker(cur)).empty());

  // fields leaves out id and instructions_version, which agrees with the diff above staying silent
  // about versions 4 and 9.
  const Ordered f = fields(worker(cur));
  EXPECT_FALSE(f.contains("id"));
  EXPECT_FALSE(f.contains("instructions_version"));
  EXPECT_FALSE(f.contains("paused")) << "an empty optional field is absent";
}

TEST(TeamReview, SelectWorker) {
  Ordered cur = answers::worker("w2", "developer");
  cur["copies"] = 2;
  cur["paused"] = true;
  cur["description"] = "does things";
  cur["instructions_version"] = 7;
  const store::Worker current = worker(cur);
  Ordered sug = answers::worker("dev", "developer");
  sug.erase("specialty");
  sug.erase("write_scope");
  sug["model"] = "claude-sonnet-4";
  const store::Worker suggested = worker(sug);

  // The five fields an option leaves empty are cleared; the rest stays.
  auto w = selectWorker({"w2", {"copies", "paused", "specialty", "description", "write_scope", "model"}, {}, false},
                        &current, suggested);
  ASSERT_TRUE(w) << w.error().message();
  // The suggestion's id is dev, yet the merged worker stays w2 with version 7: identity and
  // version come from the current worker, not from the option.
  EXPECT_EQ(w->id, "w2");
  EXPECT_EQ(w->instructions_version, 7);
  EXPECT_EQ(w->model, "claude-sonnet-4");
  EXPECT_FALSE(w->copies);
  EXPECT_FALSE(w->paused);
  EXPECT_EQ(w->specialty, "");
  EXPECT_EQ(w->description, "");
  // Accepts an absent scope as well as an empty list, since either form counts as cleared.
  EXPECT_FALSE(w->write_scope && !w->write_scope->empty());
  EXPECT_EQ(w->provider, current.provider);

  auto only_model = selectWorker({"w2", {"model"}, {}, false}, &current, suggested);
  ASSERT_TRUE(only_model);
  // Comparing the whole worker shows that nothing unselected moved; for example, copies stays 2
  // although the suggestion has none.
  store::Worker want = current;
  want.model = "claude-sonnet-4";
  EXPECT_EQ(*only_model, want);

  // With no current worker, * takes the suggested one whole, id included.
  auto whole = selectWorker({"dev", {"*"}, {}, false}, nullptr, suggested);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, suggested);

  struct Case {
    std::string name;
    std::vector<std::string> fields;
    const store::Worker* current;
  };
  // The last case passes a null current worker: a single field needs a worker to be merged into.
  const std::vector<Case> refused = {
      {"* with another field", {"*", "model"}, &current},
      {"a field twice", {"model", "model"}, &current},
      {"a field the option lacks that cannot be cleared", {"handoff_to_x"}, &current},
      {"fields of a worker not in the team", {"model"}, nullptr},
  };
  for (const auto& c : refused) {
    auto r = selectWorker({"w2", c.fields, {}, false}, c.current, suggested);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(ErrSelection)) << c.name;
  }
}

TEST(TeamReview, SelectProfile) {
  spec::Member m;
  m.worker = worker(answers::worker("new-qa", "qa"));
  m.profile.commands = {line("run it")};
  m.profile.rules = {line("rule one"), line("rule two")};
  m.profile.focus = {line("focus")};

  // A new worker: a fresh profile with only the named sections.
  auto p = selectProfile("p1", m, {"rules", "focus"}, {});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->project_id, "p1");
  EXPECT_EQ(p->worker_id, "new-qa");
  EXPECT_EQ(p->role, "qa");
  // A profile that did not exist yet starts at version 0, while the existing one below keeps its
  // version 3.
  EXPECT_EQ(p->version, 0);
  EXPECT_TRUE(p->sections.commands.empty());
  EXPECT_EQ(p->sections.rules, m.profile.rules);
  EXPECT_EQ(p->sections.focus, m.profile.focus);

  // An existing profile keeps what is not named.
  teamprofile::Profile current{"p1", "new-qa", "qa", 3, {}, "fp", std::nullopt};
  current.sections.commands = {line("old command")};
  current.sections.rules = {line("old rule")};
  p = selectProfile("p1", m, {"rules"}, {current});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->version, 3);
  EXPECT_EQ(p->sections.commands, current.sections.commands);
  EXPECT_EQ(p->sections.rules, m.profile.rules);

  for (const auto& bad : std::vector<std::vector<std::string>>{{"rules", "rules"}, {"tools"}}) {
    auto r = selectProfile("p1", m, bad, {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrSelection));
  }
}

TEST(TeamReview, OptionViewMarksNewAndDroppedWorkers) {
  // w1 is in both the team and the option, dev only in the option and w9 only in the team. The
  // unchanged w1 yields no change, which leaves one addition and one removal.
  auto team = store::DecodeTeam(Ordered::array({answers::worker("w1", "lead"), answers::worker("w9", "custom")}),
                                Ordered{{"max_runs_per_plan", 20}});
  ASSERT_TRUE(team) << team.error().message();
  auto opt = spec::DecodeResult(Ordered{{"options", Ordered::array({answers::option("lean", {answers::worker("w1", "lead"),
                                                                                            answers::worker("dev", "developer")})})},
                                        {"unknowns", Ordered::array()}});
  ASSERT_TRUE(opt) << opt.error().message();
  teamprofile::Profile lead{"p1", "w1", "lead", 2, {}, "fp", std::nullopt};
  const auto view = optionView(opt->options[0], *team, {lead});
  ASSERT_EQ(view.changes.size(), 2u);
  EXPECT_EQ(view.changes[0].field, "*");
  EXPECT_EQ(view.changes[0].worker_id, "dev");
  EXPECT_EQ(view.changes[0].after["id"], "dev");
  EXPECT_TRUE(view.changes[0].selected);
  EXPECT_EQ(view.changes[1].field, "remove");
  EXPECT_EQ(view.changes[1].worker_id, "w9");
  EXPECT_EQ(view.changes[1].after, Ordered());
  // A removal starts out unselected, unlike the addition above.
  EXPECT_FALSE(view.changes[1].selected);
  ASSERT_EQ(view.profiles.size(), 2u);
  // Profile entries follow the option's workers: w1 has a stored profile at version 2, dev has
  // none and shows 0.
  EXPECT_EQ(view.profiles[0].current_version, 2);
  EXPECT_EQ(view.profiles[1].current_version, 0);
}

TEST(TeamReview, ApplyRequestsFollowTheSchema) {
  // A valid request that each case below copies and breaks in one place, so a refusal can be
  // traced to that edit.
  const Ordered good = {{"job_id", "j"}, {"fingerprint", "f"}, {"size", "balanced"},
                        {"selections", Ordered::array({{{"worker_id", "w2"}, {"fields", Ordered::array({"model"})},
                                                        {"sections", Ordered::array()}, {"remove", false}}})}};
  auto r = DecodeApply(good);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->selections.at(0).fields, std::vector<std::string>{"model"});
  EXPECT_EQ(r->template_name, "");

  struct Case {
    std::string name;
    std::function<void(Ordered&)> edit;
  };
  const std::vector<Case> cases = {
      {"no selections", [](Ordered& v) { v["selections"] = Ordered::array(); }},
      {"a template name of 201 characters", [](Ordered& v) { v["template_name"] = std::string(201, 'n'); }},
      {"an unknown field", [](Ordered& v) { v["selections"][0]["fields"] = Ordered::array({"colour"}); }},
      {"an unknown member", [](Ordered& v) { v["extra"] = 1; }},
      {"no remove", [](Ordered& v) { v["selections"][0].erase("remove"); }},
  };
  for (const auto& c : cases) {
    Ordered v = good;
    c.edit(v);
    auto bad = DecodeApply(v);
    ASSERT_FALSE(bad) << c.name;
    EXPECT_TRUE(bad.error().is(ErrSelection)) << c.name;
  }
}

}  // namespace
}  // namespace morvalix::teamsuggest
