/*
 * Builds event envelopes from hand-written JSON and checks the folds, the handover and the chat
 * budget against expected texts. Small builders make one event each, and tables of cases run them
 * through Chat and Capture. The last test builds the same handover in three ways, by a full fold,
 * by feeding Handover run by run and by HandoverOf, and requires equal results.
 */
#include "server/internal/runs/transcript/transcript.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace morvalix::runs::transcript {
namespace {

// The fixed run id is what Chat turns into the user message id run1:user.
contract::Envelope env(std::uint64_t seq, std::string type, std::string payload) {
  contract::Envelope e;
  e.seq = seq;
  e.run_id = "run1";
  e.type = std::move(type);
  e.payload = std::move(payload);
  return e;
}
// Arguments are pasted into the JSON unescaped, here and in the builders below, so they must hold
// no quotes or backslashes.
contract::Envelope started(std::uint64_t seq, const std::string& id, const std::string& role) {
  return env(seq, "message.started", R"({"message_id":")" + id + R"(","role":")" + role + R"("})");
}
contract::Envelope delta(std::uint64_t seq, const std::string& id, const std::string& text,
                         const std::string& part = "p1") {
  return env(seq, "message.delta",
             R"({"message_id":")" + id + R"(","part_id":")" + part + R"(","text":")" + text + R"("})");
}
// Uses part p1, the default of delta(), so both act on the same part. covers is the highest seq
// whose delta the snapshot already includes.
contract::Envelope snapshot(std::uint64_t seq, const std::string& id, const std::string& text, int rev, int covers) {
  return env(seq, "message.snapshot",
             R"({"message_id":")" + id + R"(","part_id":"p1","text":")" + text + R"(","content_revision":)" +
                 std::to_string(rev) + R"(,"covers_seq":)" + std::to_string(covers) + "}");
}
// The seq can be fixed because the folds do not read it for run.accepted.
contract::Envelope accepted(const std::string& payload) { return env(1, "run.accepted", payload); }

std::string assistant_of(std::vector<contract::Envelope> events) {
  auto msgs = Chat({"claude", std::move(events)});
  return msgs.empty() || msgs.back().role != contract::Speaker::assistant ? "<none>" : msgs.back().text;
}

TEST(RunTranscript, FoldsDeltasAndSnapshots) {
  struct Case {
    std::string name;
    std::vector<contract::Envelope> events;
    std::string want;
  };
  // Covers both arrival orders: a snapshot that removes deltas already held, and one that comes
  // first and makes the later delta 3 be ignored. In the case of joined parts, the blank p2 is
  // skipped and adds no separator of its own.
  const Case cases[] = {
      {"deltas in order", {delta(2, "m", "Hel"), delta(3, "m", "lo")}, "Hello"},
      {"snapshot keeps later deltas",
       {delta(2, "m", "a"), delta(3, "m", "b"), delta(4, "m", "c"), snapshot(5, "m", "AB", 1, 3)},
       "ABc"},
      {"covered delta dropped", {snapshot(2, "m", "AB", 1, 3), delta(3, "m", "b"), delta(4, "m", "c")}, "ABc"},
      {"revision 0 never replaces", {delta(2, "m", "x"), snapshot(3, "m", "IGNORED", 0, 9)}, "x"},
      {"older revision ignored", {snapshot(2, "m", "new", 2, 1), snapshot(3, "m", "old", 1, 1)}, "new"},
      {"system message left out", {started(1, "s", "system"), delta(2, "s", "secret")}, "<none>"},
      {"last non-empty message", {delta(2, "a", "first"), delta(3, "b", "second"), delta(4, "c", "  ")}, "second"},
      {"parts joined", {delta(2, "m", "one", "p1"), delta(3, "m", " ", "p2"), delta(4, "m", "two", "p3")},
       "one\n\ntwo"},
      {"bad payload skipped", {env(2, "message.delta", "{"), env(3, "message.delta", R"({"message_id":""})")},
       "<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(assistant_of(c.events), c.want) << c.name;
}

TEST(RunTranscript, ChatAndRunMessages) {
  store::CarriedRun run{"codex",
                        {accepted(R"({"text":"fix it"})"), delta(2, "a", "looking"), delta(3, "b", "done")}};
  auto chat = Chat(run);
  // Three events carry text, but looking is left out because Chat keeps only the last assistant
  // message.
  ASSERT_EQ(chat.size(), 2u);
  EXPECT_EQ(chat[0].message_id, "run1:user");
  EXPECT_EQ(chat[0].text, "fix it");
  EXPECT_EQ(chat[1].message_id, "b");
  EXPECT_EQ(chat[1].text, "done");

  auto msgs = RunMessages(run);
  // RunMessages keeps both assistant messages after the user's, hence three.
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].String(), "User: fix it");
  EXPECT_EQ(msgs[2].String(), "Assistant (codex): done");

  // A blank prompt gives no user message, and no assistant text follows it.
  EXPECT_TRUE(Chat({"codex", {accepted(R"({"text":"  "})")}}).empty());
}

TEST(RunTranscript, CaptureFollowsTheActorRole) {
  // The stream is the same for each case. Message u is a user echo that must not be captured, x
  // starts with an empty role and y has no start event; the last two both count as the
  // assistant's.
  auto events = [](const std::string& acc) {
    return std::vector<contract::Envelope>{accepted(acc),       started(2, "u", "user"), delta(3, "u", "echo"),
                                           started(4, "x", ""), delta(5, "x", "one"),    delta(6, "y", "two")};
  };
  struct Case {
    std::string accepted, user, assistant;
  };
  // Without a role the prompt and both answers are captured. With a role the prompt t is replaced
  // by user_messages; lead keeps only the last answer and reviewer keeps none.
  const Case cases[] = {
      {R"({"text":"hi"})", "hi", "one\n\ntwo"},
      {R"({"text":"t","actor_role":"lead","user_messages":["a","b"]})", "a\n\nb", "two"},
      {R"({"text":"t","actor_role":"reviewer","user_messages":["a"]})", "a", ""},
  };
  for (const auto& c : cases) {
    auto [user, assistant] = Capture({"claude", events(c.accepted)});
    EXPECT_EQ(user, c.user) << c.accepted;
    EXPECT_EQ(assistant, c.assistant) << c.accepted;
  }
}

TEST(RunTranscript, HandoverBudgetInCodePoints) {
  // Runs without messages give no handover, even though there are providers to list.
  EXPECT_FALSE(HandoverOf({{"claude", {}}, {"codex", {}}}, std::nullopt).has_value());

  std::string big;
  // Each é is two bytes, so a count in bytes would give a different cut. The ellipsis and the last
  // 7999 code points make up the 8000.
  for (int i = 0; i < 9000; ++i) big += "é";
  auto h = HandoverOf({{"claude", {delta(2, "m", big)}}}, contract::HandoverReason::moved_to_project);
  ASSERT_TRUE(h);
  EXPECT_EQ(codepoints(h->text), 8000u);
  EXPECT_TRUE(h->text.starts_with("…"));
  EXPECT_EQ(h->handover.messages, 1u);

  // The codex run holds no events, yet it is still listed as a provider; claude ran twice and is
  // listed once, at its first place.
  auto two = HandoverOf({{"claude", {accepted(R"({"text":"a"})")}}, {"codex", {}}, {"claude", {delta(2, "m", "b")}}},
                        contract::HandoverReason::provider_changed);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->text, "User: a\n\nAssistant (claude): b");
  EXPECT_EQ(two->handover.from, (std::vector<std::string>{"claude", "codex"}));
  EXPECT_EQ(two->handover.messages, 2u);

  // Two messages of 5 code points ("U: ab" forms) need 5 + 2 + 5.
  std::vector<Message> m = {{"U", "ab"}, {"U", "cd"}};
  EXPECT_EQ(transcript(m, 12).second, 2u);
  EXPECT_EQ(transcript(m, 11).second, 1u);
  EXPECT_EQ(transcript(m, 11).first, "U: cd");
}

TEST(RunTranscript, ChatBudgetKeepsTheNewest) {
  auto msg = [](std::size_t n) { return contract::TranscriptMessage{"m", contract::Speaker::user, std::string(n, 'x')}; };
  // The newest message exceeds the default limit of 24000 by itself and is still kept; the older
  // one is dropped.
  EXPECT_EQ(Budget({msg(10), msg(30000)}).size(), 1u) << "the newest alone is kept";
  // 10000 + 14000 is exactly the limit, so both stay, and the oldest 10 no longer fit.
  EXPECT_EQ(Budget({msg(10), msg(14000), msg(10000)}).size(), 2u);
  EXPECT_EQ(Budget({msg(1), msg(14000), msg(10000)}).size(), 2u) << "24001 is over the limit";
}

// Folding runs newest first and stopping where the text settles gives the
// handover a fold of every run gives, and reads no run past that point.
TEST(RunTranscript, HandoverNewestFirstStopsWhereTheTextSettles) {
  // An empty user or answer leaves its event out, so a run can hold two messages, one or none.
  auto run = [](const std::string& provider, const std::string& user, const std::string& answer) {
    std::vector<contract::Envelope> events;
    if (!user.empty()) events.push_back(accepted(R"({"text":")" + user + R"("})"));
    if (!answer.empty()) events.push_back(delta(2, "m", answer));
    return store::CarriedRun{provider, std::move(events)};
  };
  // Varies the runs by index: i % 4 == 1 picks codex, and i % 9 == 4 leaves the answer out. A
  // last_answer adds one more run, the newest, with no user text.
  auto many = [&](int n, std::size_t answer_len, const std::string& last_answer = "") {
    std::vector<store::CarriedRun> runs;
    for (int i = 0; i < n; ++i) {
      runs.push_back(run(i % 4 == 1 ? "codex" : "claude", "question " + std::to_string(i),
                         i % 9 == 4 ? "" : std::string(answer_len, 'a' + static_cast<char>(i % 26))));
    }
    if (!last_answer.empty()) runs.push_back(run("acp", "", last_answer));
    return runs;
  };
  std::string huge;
  for (int i = 0; i < 8100; ++i) huge += "é";
  struct Case {
    std::string name;
    std::vector<store::CarriedRun> runs;
    bool reads_all;
  };
  // reads_all says whether the walk must reach the oldest run. The 150 short runs come to about
  // 7100 code points, below the limit of 8000, so nothing settles early. Runs without messages
  // cost nothing and never settle the text either.
  const Case cases[] = {
      {"all fit", many(150, 10), true},
      {"cut inside a run", many(300, 60), false},
      {"long answers", many(120, 300), false},
      {"the newest message alone is too long", many(40, 20, huge), false},
      {"no message at all", {{"claude", {}}, {"codex", {}}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fold of every run, as the handover was built before.
    std::vector<Message> all;
    std::vector<std::string> from;
    for (const auto& r : c.runs) {
      auto m = RunMessages(r);
      all.insert(all.end(), m.begin(), m.end());
      if (std::find(from.begin(), from.end(), r.provider) == from.end()) from.push_back(r.provider);
    }
    auto [want_text, want_count] = transcript(all, kHandoverLimit);

    Handover h;
    std::size_t read = 0;
    // Feeds the runs newest first, as Older() requires, and counts the run that settles the text
    // as read.
    for (auto it = c.runs.rbegin(); it != c.runs.rend(); ++it) {
      ++read;
      if (h.Older(*it)) break;
    }
    EXPECT_EQ(read == c.runs.size(), c.reads_all) << read << " of " << c.runs.size();
    auto got = h.Text(from, contract::HandoverReason::provider_changed);
    auto whole = HandoverOf(c.runs, contract::HandoverReason::provider_changed);
    // Without messages both ways must give no handover, and there is nothing further to compare.
    if (want_count == 0) {
      EXPECT_FALSE(got.has_value());
      EXPECT_FALSE(whole.has_value());
      continue;
    }
    ASSERT_TRUE(got);
    ASSERT_TRUE(whole);
    EXPECT_EQ(got->text, want_text);
    EXPECT_EQ(got->handover.messages, want_count);
    EXPECT_EQ(got->handover.from, from);
    EXPECT_EQ(whole->text, want_text);
    EXPECT_EQ(whole->handover.messages, want_count);
    EXPECT_EQ(whole->handover.from, from);
  }
}

}  // namespace
}  // namespace morvalix::runs::transcript
