#include "server/internal/browser/browser.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/chromium/jpeg.h"
#include "server/internal/browser/browsertest/pages.h"
#include "server/internal/httpapi/server/server.h"
#include "server/internal/browser/browsertest/guest_desktop.h"
#include "tests/support/process.h"
#include "tests/support/standin.h"
#include "tests/support/json_parse.h"

namespace morvalix::browser {
namespace {

using morvalix::testing::parse_json;

using namespace std::chrono_literals;
using browsertest::PageServer;
using Clock = std::chrono::steady_clock;

// The deadline runs from this call, so tests build a new context for each operation instead of
// sharing one between slow steps.
Context within(std::chrono::milliseconds d) { return Context::Background().with_timeout(d); }

template <class T>
bool fails_with(const Result<T>& r, const Sentinel& s) {
  // A success counts as no match. The short circuit also keeps error() from being read on a result
  // that holds a value.
  return !r && r.error().is(s);
}

// The ref of the first snapshot line that holds `what` (such as `link "Partner site"`).
std::string ref_of(const std::string& snapshot, const std::string& what) {
  std::istringstream in(snapshot);
  for (std::string line; std::getline(in, line);) {
    // From `[e5] textbox "Email"` this cuts `e5`: the closing bracket is at index 3, so the length
    // is 2. A line without a leading bracket is passed over even if it holds the text.
    if (line.find(what) != std::string::npos && line.starts_with("[")) return line.substr(1, line.find(']') - 1);
  }
  // Empty means that no ref line held the text.
  return {};
}

// Leaves out the two marker lines, so that tests of the character budget count just the lines that
// came from the page.
std::vector<std::string> body_lines(const std::string& snapshot) {
  std::vector<std::string> out;
  std::istringstream in(snapshot);
  for (std::string line; std::getline(in, line);) {
    if (line != page::kUntrustedOpen && line != page::kUntrustedClose) out.push_back(line);
  }
  return out;
}

// A loopback port that nothing listens on: bound once and let go.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind lets the kernel pick a free one and getsockname then writes the
  // chosen number back into this struct.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The socket address holds the port in network byte order.
  return ntohs(addr.sin_port);
}

// One announcement as a test sees it, with the payload already parsed so that fields can be
// indexed.
struct Emitted {
  std::string type;
  json::Value payload;
  // Records just whether the payload came with an action pointer, not what it pointed to.
  bool action = false;
};

// Members are built before SetUp runs and anew for each test, so tests share no profile folder,
// page server, tab or recorded event.
class BrowserTabs : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, but TearDown still runs, which is why
    // it checks both pointers before closing.
    ASSERT_FALSE(chromium::chrome::Installation("unused").Find().empty()) << "no chromium on PATH (dev.sh installs it)";
    pool = std::make_unique<chromium::chrome::Pool>(Context::Background(), chromium::chrome::Installation(root),
                                                     ProjectProfiles(root));
    Options o;
    // The opener is made from the pool, so the pool has to exist before the options and outlive
    // the service.
    o.Open = PoolOpener(*pool);
    o.HumanCheckHosts = {"challenge.test"};
    // A tab opened the default way carries this string as its context; one that comes from an
    // opener the caller brought reads "profile" instead.
    o.OpenContext = "pooled";
    // The callback may run on a thread other than the test's, so the list is changed under the
    // lock.
    o.Emit = [this](std::string_view type, const Payload& p) {
      std::lock_guard lock(mu);
      events.push_back({std::string(type), parse_json(p.json), p.action != nullptr});
    };
    // No picture is stored. The run id is noted so that a test can count the kept captures, and
    // the answer is a fixed reference whose size is that of the JPEG passed in.
    o.Save = [this](const Context&, const model::Actor& a, const std::string& jpeg) {
      std::lock_guard lock(mu);
      saved.push_back(a.RunID);
      return Saved{attachments::AttachmentRef{"att1", "browser-screenshot.jpg", "image/jpeg",
                                              static_cast<std::int64_t>(jpeg.size()), "image"},
                   {}};
    };
    svc = Service::New(std::move(o));
  }
  void TearDown() override {
    // The service goes first, because its tabs live in browsers that the pool owns.
    if (svc) svc->Close();
    if (pool) pool->Close();
  }

  // The project is fixed at p1. Either id may be passed empty, which builds the callers that must
  // be refused a tab.
  static model::Actor actor(std::string run, std::string thread, bool ephemeral = false) {
    model::Actor a;
    a.Ephemeral = ephemeral;
    a.ProjectID = "p1";
    a.RunID = std::move(run);
    a.Owner = model::Owner{.kind = "thread", .thread_id = std::move(thread)};
    return a;
  }
  // Hands over the recorded events and leaves the list empty. Tests call it once before a step to
  // drop older events and again after it, so that what they count belongs to that step.
  std::vector<Emitted> take_events() {
    std::lock_guard lock(mu);
    return std::exchange(events, {});
  }
  int count(const std::vector<Emitted>& evs, std::string_view type) {
    return static_cast<int>(std::count_if(evs.begin(), evs.end(), [&](const Emitted& e) { return e.type == type; }));
  }
  // A page value read through the agent's own tab.
  json::Value eval(Agent& a, const std::string& tab, const std::string& expr) {
    json::Value out;
    // Goes through the agent's own access to the tab, so the caller must be allowed to use it and
    // the tab must be alive.
    auto r = a.WithPage(within(10s), tab, "read", [&](const Context& c, page::Client& p) -> Result<void> {
      // Asked for by value, so the answer is plain JSON and not a handle to an object in the page.
      // An expression that yields undefined carries no value and becomes JSON null.
      auto v = p.Do(c, "Runtime.evaluate", {{"expression", expr}, {"returnByValue", true}});
      if (!v) return fail(v.error());
      out = (*v)["result"].value("value", json::Value());
      return {};
    });
    // The message is evaluated only when the expectation fails, so error() is not read on success.
    // After a failure the test goes on with null as the value.
    EXPECT_TRUE(r) << r.error().message();
    return out;
  }

  testing::TempDir tmp;
  std::filesystem::path root = std::filesystem::path(tmp.path) / "browser";
  PageServer other{browsertest::PagesFolder()};
  // Has to come after `other`, since members are built in declaration order and this server is
  // given the origin of that one.
  PageServer site{browsertest::PagesFolder(), {{"OTHER", other.origin()}}};
  std::unique_ptr<chromium::chrome::Pool> pool;
  std::shared_ptr<Service> svc;
  // Held by the callbacks while they append and by take_events while it empties the list.
  std::mutex mu;
  std::vector<Emitted> events;
  std::vector<std::string> saved;
};

TEST(BrowserProfiles, PrivateFolderPerSafeProjectIdNeverThroughALink) {
  testing::TempDir tmp;
  const auto root = std::filesystem::path(tmp.path) / "browser";
  // The result is a function from project id to folder; calling it also creates the folder.
  auto rule = ProjectProfiles(root);
  auto p1 = rule("p1");
  ASSERT_TRUE(p1) << p1.error().message();
  EXPECT_EQ(*p1, root / "profiles" / "p1");
  struct stat st{};
  ASSERT_EQ(::stat(p1->c_str(), &st), 0);
  // The mask drops the file type bits; what is left must give access to the owner alone, since a
  // profile holds a project's browser data.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second start finds the same folder.
  EXPECT_TRUE(rule("p1"));

  // A link planted where a profile would go is not followed.
  std::filesystem::create_symlink(tmp.path, root / "profiles" / "planted");
  // Following the link would put this profile in the temporary folder itself, outside `profiles`.
  EXPECT_FALSE(rule("planted"));

  // Covers path steps, an empty id, a separator, a dot, one character too many and an embedded
  // NUL. The last is built with an explicit length, because a plain literal would end at the NUL
  // and become `p`.
  for (const std::string& bad :
       std::vector<std::string>{"../x", "", "a/b", "p.1", std::string(101, 'a'), std::string("p\0", 2)}) {
    auto r = rule(bad);
    EXPECT_TRUE(fails_with(r, model::ErrInvalidRequest)) << bad;
  }
  // Taken as a path, `../x` would lead from `profiles` up to this place, so its absence shows that
  // the refused id created nothing there.
  EXPECT_FALSE(std::filesystem::exists(root / "x"));
  // The length limit is inclusive: 100 characters pass, while the 101 in the list above do not.
  EXPECT_TRUE(rule(std::string(100, 'a')));
}

TEST_F(BrowserTabs, OpenNeedsARunAndAnnouncesTheTab) {
  // A caller needs both a run and a thread to open a tab; this one lacks the run and the next one
  // the thread.
  auto nobody = svc->ForAgent(actor("", "t1"));
  EXPECT_TRUE(fails_with(nobody.Open(within(30s), site.url("/login.html")), model::ErrNotOwner));
  auto no_thread = svc->ForAgent(actor("r1", ""));
  EXPECT_TRUE(fails_with(no_thread.Open(within(30s), site.url("/login.html")), model::ErrNotOwner));

  auto a = svc->ForAgent(actor("r1", "t1"));
  // These addresses are refused by their scheme as bad requests, which is a different error from a
  // navigation that was tried and failed.
  for (const char* bad : {"file:///etc/passwd", "chrome://settings", "javascript:alert(1)"}) {
    EXPECT_TRUE(fails_with(a.Open(within(30s), bad), model::ErrInvalidRequest)) << bad;
  }
  // Clears the list, so that the counts below belong to the one successful open.
  take_events();
  auto tab = a.Open(within(30s), site.url("/login.html"));
  ASSERT_TRUE(tab) << tab.error().message();
  EXPECT_EQ(tab->owner.kind, "thread");
  EXPECT_EQ(tab->owner.thread_id, "t1");
  EXPECT_EQ(tab->project_id, "p1");
  EXPECT_EQ(tab->url, site.url("/login.html"));
  EXPECT_EQ(tab->title, "Sign in");
  EXPECT_EQ(tab->context, "pooled");
  EXPECT_EQ(tab->driver, (model::Driver{.kind = "agent", .run_id = "r1"}));
  auto evs = take_events();
  EXPECT_EQ(count(evs, kTabsChanged), 1);
  EXPECT_EQ(count(evs, kActionDone), 1);
  // One event of each kind and two in total, so the open announced nothing else.
  EXPECT_EQ(evs.size(), 2u);
  // The test does not fix which of the two events comes first, so each is checked by its type.
  for (const auto& e : evs) {
    if (e.type == kTabsChanged) {
      EXPECT_EQ(e.payload["tabs"][0]["id"], tab->id);
    } else {
      // The finished action also comes as a structured value beside its JSON text, while the tab
      // list is checked by its JSON alone.
      EXPECT_TRUE(e.action);
      EXPECT_EQ(e.payload["action"], "open");
      EXPECT_EQ(e.payload["run_id"], "r1");
    }
  }

  // Nothing listens on the port of a socket closed again.
  const std::string dead = "http://127.0.0.1:" + std::to_string(free_port()) + "/";
  auto failed = a.Open(within(30s), dead);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(model::ErrNavigationFailed)) << failed.error().message();
  // A failed navigation takes its new tab with it, so the earlier tab is the one left.
  auto tabs = a.Tabs();
  ASSERT_EQ(tabs.size(), 1u);
  EXPECT_EQ(tabs[0].id, tab->id);
}

// A page that goes elsewhere on its own, after the tool that was using it
// returned: the tab's record and the announced lists follow it.
TEST_F(BrowserTabs, APageThatMovesOnItsOwnIsFollowed) {
  auto a = svc->ForAgent(actor("r1", "t1"));
  auto tab = a.Open(within(30s), site.url("/login.html"));
  ASSERT_TRUE(tab) << tab.error().message();
  take_events();
  const std::string to = site.url("/landing.html");
  // The 300 ms delay lets this evaluation return before the page moves, so no tool call is there
  // to notice the move. The trailing `, 1` makes the expression yield a plain number.
  eval(a, tab->id, "setTimeout(() => { location.href = '" + to + "'; }, 300), 1");
  std::string seen;
  // Polls for up to 15 seconds and stops at the first record with the new address. If the agent
  // does not have exactly one tab, `seen` is emptied and the wait goes on.
  for (auto until = Clock::now() + 15s; seen != to && Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    auto tabs = a.Tabs();
    seen = tabs.size() == 1 ? tabs[0].url : "";
  }
  EXPECT_EQ(seen, to);
  bool announced = false;
  for (const auto& e : take_events()) {
    // Several lists may have been announced on the way; one with the new address is enough.
    if (e.type == kTabsChanged && e.payload["tabs"][0].value("url", "") == to) announced = true;
  }
  EXPECT_TRUE(announced);
}

TEST_F(BrowserTabs, SnapshotListsNamedNodesWithStableRefsInsideMarkers) {
  auto a = svc->ForAgent(actor("r1", "t1"));
  auto tab = a.Open(within(30s), site.url("/login.html"));
  ASSERT_TRUE(tab) << tab.error().message();
  auto full = a.Snapshot(within(10s), tab->id, {});
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_TRUE(full->starts_with("<untrusted_page_content>\n")) << *full;
  EXPECT_TRUE(full->ends_with("\n</untrusted_page_content>")) << *full;
  const auto email = ref_of(*full, "textbox \"Email\"");
  ASSERT_FALSE(email.empty()) << *full;
  // Refs are the letter `e` and what follows it, without the brackets that the snapshot puts
  // around them.
  EXPECT_EQ(email[0], 'e');
  // The newline in the pattern shows that the line ends right after the name.
  EXPECT_NE(full->find("[" + email + "] textbox \"Email\"\n"), std::string::npos);
  EXPECT_NE(full->find("heading \"Sign in\""), std::string::npos) << *full;
  EXPECT_NE(full->find("button \"Sign in\""), std::string::npos) << *full;
  // Only "<" is written as an entity; the page's text never closes the markers.
  EXPECT_NE(full->find("Terms &lt;apply> to everyone"), std::string::npos) << *full;

  // Reading the same document again must give a node the same ref, or an agent could not act on a
  // ref from an older snapshot.
  auto again = a.Snapshot(within(10s), tab->id, {});
  ASSERT_TRUE(again);
  EXPECT_EQ(ref_of(*again, "textbox \"Email\""), email);

  auto interactive = a.Snapshot(within(10s), tab->id, {.InteractiveOnly = true});
  ASSERT_TRUE(interactive);
  EXPECT_EQ(interactive->find("heading"), std::string::npos) << *interactive;
  // Leaving out the headings does not renumber the nodes that remain.
  EXPECT_EQ(ref_of(*interactive, "textbox \"Email\""), email);

  auto small = a.Snapshot(within(10s), tab->id, {.MaxChars = 40});
  ASSERT_TRUE(small);
  std::size_t used = 0;
  const auto full_lines = body_lines(*full);
  for (const auto& line : body_lines(*small)) {
    // Lines are counted with their newline, so `[e1] textbox "Email"` costs 21 of the 40
    // characters. The markers are not part of the budget.
    used += line.size() + 1;
    // Each kept line must also be a whole line of the full snapshot, so a small budget drops lines
    // and does not cut through one.
    EXPECT_NE(std::find(full_lines.begin(), full_lines.end(), line), full_lines.end()) << "cut line: " << line;
  }
  EXPECT_GT(used, 0u);
  EXPECT_LE(used, 40u);

  ASSERT_TRUE(a.Navigate(within(30s), tab->id, {.URL = site.url("/busy.html")}));
  auto busy = a.Snapshot(within(10s), tab->id, {});
  // The message prints the snapshot if one came back, since there is no error to read in that
  // case.
  EXPECT_TRUE(fails_with(busy, model::ErrStaleRef)) << (busy ? *busy : busy.error().message());
  // A ref of the earlier document no longer resolves.
  EXPECT_TRUE(fails_with(a.Click(within(10s), tab->id, {.Ref = email}), model::ErrStaleRef));
}

TEST_F(BrowserTabs, ClickOnALinkAsksFirstAndReportsTheNavigationOnce) {
  auto a = svc->ForAgent(actor("r1", "t1"));
  auto tab = a.Open(within(30s), site.url("/links.html"));
  ASSERT_TRUE(tab) << tab.error().message();
  auto snap = a.Snapshot(within(10s), tab->id, {});
  ASSERT_TRUE(snap);
  const auto away = ref_of(*snap, "link \"Partner site\"");
  ASSERT_FALSE(away.empty()) << *snap;
  // Opening the page leaves no effect behind; effects tell what later actions led to.
  auto effects = a.Effects(tab->id);
  ASSERT_TRUE(effects);
  EXPECT_TRUE(effects->empty());

  std::vector<model::Intent> asked;
  bool allow = false;
  // Stands in for the permission prompt. It notes what it was asked and answers by `allow`, which
  // is captured by reference, so the same function first refuses and then grants.
  auto ask = [&](const Context& c, const model::Intent& i) -> Result<void> {
    // The context handed to the prompt carries the tab, so whoever answers can tell which tab is
    // meant.
    EXPECT_EQ(page::TabID(c), tab->id);
    asked.push_back(i);
    if (!allow) return fail(Error(model::ErrNotOwner).with_message("browser_user_denied"));
    return {};
  };
  // The prompt gets both the page the agent is on and the address that the link leads to.
  const model::Intent want{.current_url = site.url("/links.html"), .url = other.url("/landing.html")};
  auto refused = a.Click(page::WithPermission(within(10s), ask), tab->id, {.Ref = away});
  ASSERT_FALSE(refused);
  // The prompt's own message must reach the caller of Click unchanged.
  EXPECT_EQ(refused.error().message(), "browser_user_denied");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], want);
  // Gives a request that slipped out in spite of the refusal time to arrive before the server's
  // list is checked.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(other.paths().empty());

  allow = true;
  auto clicked = a.Click(page::WithPermission(within(10s), ask), tab->id, {.Ref = away});
  ASSERT_TRUE(clicked) << clicked.error().message();
  // The click came back once the page it led to had loaded.
  EXPECT_EQ(a.Tabs()[0].url, other.url("/landing.html"));
  // The address already matches, so this wait must hold at once and not sit out its limit for
  // another navigation.
  auto arrived = a.Wait(within(10s), tab->id, {.URL = other.url("/landing.html")});
  ASSERT_TRUE(arrived) << arrived.error().message() << " at " << a.Tabs()[0].url;
  const auto seen = other.paths();
  // Counted at the server, so a click that was sent twice, or an address loaded again after the
  // prompt, would show up as 2.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "/landing.html"), 1);
  effects = a.Effects(tab->id);
  ASSERT_TRUE(effects);
  ASSERT_EQ(effects->size(), 1u);
  EXPECT_EQ((*effects)[0].url, other.url("/landing.html"));
  EXPECT_FALSE((*effects)[0].form_submit);
  // Reading the effects clears them: the call above got the one navigation and this one must get
  // nothing.
  effects = a.Effects(tab->id);
  ASSERT_TRUE(effects);
  EXPECT_TRUE(effects->empty());

  // History moves go one entry and stop at either end (the tab began blank).
  struct Move {
    std::string action;
    std::string want;
  } moves[] = {{"back", site.url("/links.html")}, {"back", "about:blank"},    {"back", "about:blank"},
               {"forward", site.url("/links.html")}, {"forward", other.url("/landing.html")},
               {"forward", other.url("/landing.html")}};
  // The history is blank, links, landing, and the tab starts at landing. Two steps back reach
  // blank and the third stays there; two steps forward reach landing again and the third stays
  // there too.
  for (const auto& m : moves) {
    const auto t0 = Clock::now();
    ASSERT_TRUE(a.Navigate(within(30s), tab->id, {.Action = m.action}));
    EXPECT_EQ(a.Tabs()[0].url, m.want) << m.action;
    // A move past either end starts no load, so code that waited for one would use up the 30
    // second limit. Five seconds tells the two apart.
    EXPECT_LT(Clock::now() - t0, 5s) << m.action << " waited for a load that never came";
  }
  // A forbidden scheme, an unknown action, and an address together with an action. The last is
  // refused for giving both, as `reload` alone passes below.
  for (const Navigation& bad : {Navigation{.URL = "file:///etc/passwd"}, Navigation{.Action = "home"},
                                Navigation{.URL = site.url("/"), .Action = "reload"}}) {
    EXPECT_TRUE(fails_with(a.Navigate(within(10s), tab->id, bad), model::ErrInvalidRequest)) << bad.URL << bad.Action;
  }
  ASSERT_TRUE(a.Navigate(within(30s), tab->id, {.Action = "reload"}));
}

TEST_F(BrowserTabs, CredentialFieldsAreNeverTypedInto) {
  auto a = svc->ForAgent(actor("r1", "t1"));
  auto tab = a.Open(within(30s), site.url("/login.html"));
  ASSERT_TRUE(tab) << tab.error().message();
  auto snap = a.Snapshot(within(10s), tab->id, {});
  ASSERT_TRUE(snap);
  const auto email = ref_of(*snap, "textbox \"Email\"");
  const auto password = ref_of(*snap, "textbox \"Password\"");
  struct Case {
    std::string field;  // its label and id
    std::string id;
    std::string want;
  } cases[] = {{"Password", "password", "browser_blocked_field: password_field"},
               {"Code", "code", "browser_blocked_field: one_time_code"},
               {"New password", "fresh", "browser_blocked_field: password_field"},
               {"Card number", "card", "browser_blocked_field: payment_field"}};
  for (const auto& c : cases) {
    const auto ref = ref_of(*snap, "textbox \"" + c.field + "\"");
    ASSERT_FALSE(ref.empty()) << c.field << "\n" << *snap;
    // The snapshot does list these fields and gives them refs; the refusal comes when an agent
    // tries to type.
    auto r = a.Type(within(10s), tab->id, {.Ref = ref, .Text = "hunter2"});
    ASSERT_FALSE(r) << c.field;
    EXPECT_TRUE(r.error().is(model::ErrBlockedField));
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
    // Reads the field back from the page, to show that the refusal came before a single character
    // was written.
    EXPECT_EQ(eval(a, tab->id, "document.getElementById('" + c.id + "').value"), "") << c.field;
  }

  // Enter on a focused credential field is refused as well.
  eval(a, tab->id, "document.getElementById('password').focus()");
  EXPECT_TRUE(fails_with(a.Press(within(10s), tab->id, "Enter"), model::ErrBlockedField));
  // An ordinary character is refused too, since it would land in the focused password field just
  // as typing by ref would.
  EXPECT_TRUE(fails_with(a.Press(within(10s), tab->id, "a"), model::ErrBlockedField));
  // The password field still has the focus, yet an empty key name and one of 65 characters come
  // back as bad requests, so a malformed key is reported ahead of the blocked field.
  EXPECT_TRUE(fails_with(a.Press(within(10s), tab->id, ""), model::ErrInvalidRequest));
  EXPECT_TRUE(fails_with(a.Press(within(10s), tab->id, std::string(65, 'k')), model::ErrInvalidRequest));

  // One character more than 65536, sent to a field that takes text, so the length alone is what is
  // refused.
  EXPECT_TRUE(fails_with(a.Type(within(10s), tab->id, {.Ref = email, .Text = std::string(65537, 'x')}),
                         model::ErrInvalidRequest));
  ASSERT_TRUE(a.Type(within(10s), tab->id, {.Ref = email, .Text = "ada@example.com"}));
  EXPECT_EQ(eval(a, tab->id, "document.querySelector('[name=email]').value"), "ada@example.com");

  // Typing with submit asks as a form submission to the form's action.
  std::vector<model::Intent> asked;
  auto ask = [&](const Context&, const model::Intent& i) -> Result<void> {
    asked.push_back(i);
    return {};
  };
  // The ref from the first snapshot still holds, because the page has not navigated since. The
  // empty text makes this step about the submission alone.
  ASSERT_TRUE(a.Type(page::WithPermission(within(10s), ask), tab->id, {.Ref = email, .Text = "", .Submit = true}));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0].form_submit);
  EXPECT_EQ(asked[0].url, site.url("/submitted.html"));
  // The text belongs to the page that follows the submission, so finding it shows that the form
  // was really sent.
  ASSERT_TRUE(a.Wait(within(10s), tab->id, {.Text = "Thank you"}));
}

TEST_F(BrowserTabs, DownloadsAndFramesAreAskedAboutAndRefused) {
  auto a = svc->ForAgent(actor("r1", "t1"));
  auto tab = a.Open(within(30s), site.url("/links.html"));
  ASSERT_TRUE(tab) << tab.error().message();
  auto snap = a.Snapshot(within(10s), tab->id, {});
  ASSERT_TRUE(snap);
  std::vector<model::Intent> asked;
  auto ask = [&](const Context&, const model::Intent& i) -> Result<void> {
    asked.push_back(i);
    return {};
  };
  ASSERT_TRUE(a.Click(page::WithPermission(within(10s), ask), tab->id, {.Ref = ref_of(*snap, "link \"Download report\"")}));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0].download);
  EXPECT_EQ(asked[0].url, site.url("/report.txt"));
  std::vector<model::Intent> effects;
  // The effect may be recorded after the click has returned, so it is polled for. Reading clears
  // the record, so the first answer that holds something has to be kept.
  for (auto until = Clock::now() + 5s; Clock::now() < until && effects.empty(); std::this_thread::sleep_for(50ms)) {
    auto e = a.Effects(tab->id);
    ASSERT_TRUE(e);
    effects = *e;
  }
  ASSERT_EQ(effects.size(), 1u);
  EXPECT_TRUE(effects[0].download);
  EXPECT_EQ(effects[0].url, site.url("/report.txt"));
  // The page stays where it was.
  EXPECT_EQ(a.Tabs()[0].url, site.url("/links.html"));

  // Keys never go into an inline frame, whatever it holds.
  ASSERT_TRUE(a.Navigate(within(30s), tab->id, {.URL = site.url("/iframe.html")}));
  // With the focus on the frame element, a key press would go to the document inside it.
  eval(a, tab->id, "document.getElementById('inner').focus()");
  auto pressed = a.Press(within(10s), tab->id, "x");
  ASSERT_FALSE(pressed);
  EXPECT_NE(pressed.error().message().find("browser_blocked_field: frame_focus"), std::string::npos)
      << pressed.error().message();
}

TEST_F(BrowserTabs, SnapshotBudgetDefaultsAndCaps) {
  std::string rows = "data:text/html,";
  // A line such as `[e2000] button "Button number 1999"` takes 36 characters with its newline, so
  // 3000 rows come to roughly 100000, well past the largest budget tested.
  for (int i = 0; i < 3000; ++i) rows += "<button>Button number " + std::to_string(i) + "</button>";
  auto a = svc->ForAgent(actor("r1", "t1"));
  // A data address passes the scheme check that turns away file, chrome and javascript addresses.
  auto tab = a.Open(within(30s), rows);
  ASSERT_TRUE(tab) << tab.error().message();
  struct Case {
    int limit;
    std::size_t low, high;
  } cases[] = {{0, 15900, 16000}, {-5, 15900, 16000}, {100000, 63900, 64000}, {64000, 63900, 64000}};
  // Zero and negative limits mean the default of 16000, and a limit of 100000 is brought down to
  // 64000. Whole lines are kept, so the total may stop short of the budget by less than one line;
  // the low bounds allow 100 characters for that.
  for (const auto& c : cases) {
    auto s = a.Snapshot(within(30s), tab->id, {.MaxChars = c.limit});
    ASSERT_TRUE(s) << s.error().message();
    std::size_t used = 0;
    for (const auto& line : body_lines(*s)) used += line.size() + 1;
    EXPECT_GE(used, c.low) << c.limit;
    EXPECT_LE(used, c.high) << c.limit;
  }
}

TEST_F(BrowserTabs, SelectSetsAnExistingOptionOnly) {
  auto a = svc->ForAgent(actor("r1", "t1"));
  auto tab = a.Open(within(30s), site.url("/submit.html"));
  ASSERT_TRUE(tab) << tab.error().message();
  auto snap = a.Snapshot(within(10s), tab->id, {});
  ASSERT_TRUE(snap);
  const auto size = ref_of(*snap, "combobox \"Size\"");
  const auto name = ref_of(*snap, "textbox \"Name\"");
  ASSERT_FALSE(size.empty()) << *snap;
  // Three ways to fail: a value that is not among the options, a node that is no select, and a ref
  // that was not handed out. The last is a stale ref and not a bad request.
  EXPECT_TRUE(fails_with(a.Select(within(10s), tab->id, {.Ref = size, .Value = "xl"}), model::ErrInvalidRequest));
  EXPECT_TRUE(fails_with(a.Select(within(10s), tab->id, {.Ref = name, .Value = "s"}), model::ErrInvalidRequest));
  EXPECT_TRUE(fails_with(a.Select(within(10s), tab->id, {.Ref = "e9999", .Value = "s"}), model::ErrStaleRef));
  ASSERT_TRUE(a.Select(within(10s), tab->id, {.Ref = size, .Value = "l"}));
  // The page's change handler ran.
  EXPECT_EQ(a.Tabs()[0].title, "Order l");
}

TEST_F(BrowserTabs, ScreenshotsAreScaledJPEGsKeptForThreadsOnly) {
  auto a = svc->ForAgent(actor("r1", "t1"));
  auto tab = a.Open(within(30s), site.url("/login.html"));
  ASSERT_TRUE(tab) << tab.error().message();
  // Each of the three requests puts one value out of range: the width, the height and then the
  // scale factor. A factor of 3 is accepted further down.
  EXPECT_TRUE(fails_with(a.Viewport(within(10s), tab->id, {.Width = 319, .Height = 800}), model::ErrInvalidViewport));
  EXPECT_TRUE(fails_with(a.Viewport(within(10s), tab->id, {.Width = 800, .Height = 2561}), model::ErrInvalidViewport));
  EXPECT_TRUE(fails_with(a.Viewport(within(10s), tab->id, {.Width = 800, .Height = 800, .DeviceScaleFactor = 3.5}),
                         model::ErrInvalidViewport));
  ASSERT_TRUE(a.Viewport(within(10s), tab->id, {.Width = 1920, .Height = 1080}));
  auto shot = a.Screenshot(within(10s), tab->id, {});
  ASSERT_TRUE(shot) << shot.error().message();
  auto size = chromium::JPEGSize(shot->jpeg);
  ASSERT_TRUE(size);
  // The longer side is brought down to 1280: 1920 by 1080 times two thirds gives 1280 by 720.
  EXPECT_EQ(*size, (std::pair{1280, 720}));
  ASSERT_TRUE(shot->ref);
  EXPECT_EQ(shot->ref->name, "browser-screenshot.jpg");

  auto snap = a.Snapshot(within(10s), tab->id, {});
  ASSERT_TRUE(snap);
  auto element = a.Screenshot(within(10s), tab->id, {.Ref = ref_of(*snap, "heading \"Sign in\"")});
  ASSERT_TRUE(element) << element.error().message();
  auto esize = chromium::JPEGSize(element->jpeg);
  ASSERT_TRUE(esize);
  // The whole view was 720 high, so a height under 100 shows that the picture was cut to the
  // heading.
  EXPECT_LT(esize->second, 100);

  ASSERT_TRUE(a.Viewport(within(10s), tab->id, {.Width = 390, .Height = 844, .Mobile = true, .DeviceScaleFactor = 3}));
  // The page still measures itself in CSS pixels, so the scale factor of 3 does not show up here.
  EXPECT_EQ(eval(a, tab->id, "window.innerWidth"), 390);
  auto phone = a.Screenshot(within(10s), tab->id, {});
  ASSERT_TRUE(phone);
  auto psize = chromium::JPEGSize(phone->jpeg);
  ASSERT_TRUE(psize);
  // In portrait the height is the longer side, so it is the one held to 1280.
  EXPECT_EQ(psize->second, 1280);
  // The width follows the height: 1280 * 390 / 844 is 591 in whole numbers, and the added 1 allows
  // for rounding up.
  EXPECT_LE(psize->first, 1280 * 390 / 844 + 1);
  // Every capture of a thread's agent is kept on its thread.
  EXPECT_EQ(saved, (std::vector<std::string>{"r1", "r1", "r1"}));

  // An ephemeral caller (a terminal) gets the picture and leaves nothing behind.
  auto term = actor("r2", "t1", true);
  // The thread id stays t1, so closing the terminal run below has to go by the owner's kind and
  // run and leave the thread's own tab open.
  term.Owner.kind = "terminal";
  term.Owner.run_id = "r2";
  auto b = svc->ForAgent(term);
  auto ttab = b.Open(within(30s), site.url("/login.html"));
  ASSERT_TRUE(ttab) << ttab.error().message();
  auto tshot = b.Screenshot(within(10s), ttab->id, {});
  ASSERT_TRUE(tshot);
  EXPECT_FALSE(tshot->ref);
  // Still the three captures from before: full view, heading and phone view.
  EXPECT_EQ(saved.size(), 3u);
  svc->CloseTerminalRun("r2");
  EXPECT_TRUE(b.Tabs().empty());
  // Closing the run removes the tab altogether, so it is reported as not found, while a crashed
  // tab stays listed.
  EXPECT_TRUE(fails_with(b.Snapshot(within(10s), ttab->id, {}), model::ErrNotFound));
  EXPECT_EQ(a.Tabs().size(), 1u);
}

TEST_F(BrowserTabs, ConsoleKeepsTheNewestEntries) {
  auto a = svc->ForAgent(actor("r1", "t1"));
  auto tab = a.Open(within(30s), site.url("/console.html"));
  ASSERT_TRUE(tab) << tab.error().message();
  std::vector<page::ConsoleEntry> all;
  // The messages arrive as events, after the load.
  for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    // An empty level and an empty text both mean no filter.
    auto got = a.Console(within(10s), tab->id, "", "");
    ASSERT_TRUE(got);
    all = *got;
    // A warning at the end of the list is taken as the sign that the page's messages have arrived.
    if (!all.empty() && all.back().level == "warning") break;
  }
  ASSERT_EQ(all.size(), page::kConsoleEntries);
  EXPECT_EQ(all.front(), (page::ConsoleEntry{"log", "line 51"}));
  EXPECT_EQ(all.back().level, "warning");
  EXPECT_EQ(all.back().text.size(), page::kConsoleText);
  auto warnings = a.Console(within(10s), tab->id, "warning", "");
  ASSERT_TRUE(warnings);
  EXPECT_EQ(warnings->size(), 1u);
  auto grep = a.Console(within(10s), tab->id, "", "line 24");
  ASSERT_TRUE(grep);
  EXPECT_EQ(grep->size(), 10u);  // 240 to 249
}

TEST_F(BrowserTabs, WaitTakesExactlyOneCondition) {
  auto a = svc->ForAgent(actor("r1", "t1"));
  auto tab = a.Open(within(30s), site.url("/late.html"));
  ASSERT_TRUE(tab) << tab.error().message();
  ASSERT_TRUE(a.Wait(within(10s), tab->id, {.Text = "Ready now"}));
  // It came true: the text is on the page it returned on.
  auto after = a.Snapshot(within(10s), tab->id, {});
  ASSERT_TRUE(after);
  EXPECT_NE(after->find("Ready now"), std::string::npos);

  // The first two are out of range, the empty one names no condition, and the last two name two at
  // once.
  for (const WaitFor& bad : {WaitFor{.Ms = 30001}, WaitFor{.Ms = -1}, WaitFor{}, WaitFor{.Text = "a", .URL = "b"},
                             WaitFor{.Text = "a", .Ms = 5}}) {
    EXPECT_TRUE(fails_with(a.Wait(within(10s), tab->id, bad), model::ErrInvalidRequest)) << bad.Ms;
  }
  // A wait that does not come true ends with the caller's deadline.
  EXPECT_TRUE(fails_with(a.Wait(within(400ms), tab->id, {.Text = "never there"}), ErrDeadlineExceeded));
}

TEST_F(BrowserTabs, OnlyTheOwningRunOrASharedThreadUsesATab) {
  auto a = svc->ForAgent(actor("r1", "t1"));
  auto tab = a.Open(within(30s), site.url("/login.html"));
  ASSERT_TRUE(tab) << tab.error().message();
  auto stranger = svc->ForAgent(actor("r2", "t2"));
  EXPECT_TRUE(fails_with(stranger.Snapshot(within(10s), tab->id, {}), model::ErrNotOwner));
  // Effects needs ownership as well; since reading clears them, another run could otherwise take
  // them from their owner.
  EXPECT_TRUE(fails_with(stranger.Effects(tab->id), model::ErrNotOwner));
  EXPECT_TRUE(stranger.Tabs().empty());
  // A tab that does not exist and one that belongs to someone else give different errors.
  EXPECT_TRUE(fails_with(a.Snapshot(within(10s), "tab_nope", {}), model::ErrNotFound));
  // Run and thread match the owner here, so the project alone is the reason for the refusal.
  auto other_project = actor("r1", "t1");
  other_project.ProjectID = "p2";
  EXPECT_TRUE(fails_with(svc->ForAgent(other_project).Snapshot(within(10s), tab->id, {}), model::ErrNotOwner));

  ASSERT_TRUE(svc->Share(tab->id, "t2"));
  take_events();
  ASSERT_TRUE(stranger.Snapshot(within(10s), tab->id, {}));
  EXPECT_EQ(stranger.Tabs().size(), 1u);
  // The run that drives it now holds its lease.
  auto evs = take_events();
  ASSERT_EQ(count(evs, kDriverChanged), 1);
  // Indexing the first event also requires the driver change to come before anything else that the
  // snapshot announced.
  EXPECT_EQ(evs[0].payload["driver"]["run_id"], "r2");

  // Two operations on one tab run one after the other.
  const auto t0 = Clock::now();
  // Both waits start at once on threads of their own. Side by side they would take about 300 ms
  // together; one after the other they need at least 600 ms.
  auto w1 = std::async(std::launch::async, [&] { return a.Wait(within(10s), tab->id, {.Ms = 300}); });
  auto w2 = std::async(std::launch::async, [&] { return stranger.Wait(within(10s), tab->id, {.Ms = 300}); });
  EXPECT_TRUE(w1.get());
  EXPECT_TRUE(w2.get());
  EXPECT_GE(Clock::now() - t0, 600ms);
}

// A link whose browser end has already gone; it records being given back.
class GoneLink final : public Link {
 public:
  explicit GoneLink(std::atomic<int>& closed) : closed_(closed) {
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    ::close(sv[1]);
    // The other end of the pair is closed before the connection is made, so the connection starts
    // on a stream that has already ended.
    conn_ = std::make_shared<chromium::cdp::Connection>(fs::Fd(sv[0]));
  }
  // Counts destruction, which is how a test sees that the service gave the link up. The counter
  // belongs to the test and must outlive the link.
  ~GoneLink() override { ++closed_; }
  std::shared_ptr<chromium::cdp::Connection> Conn() override { return conn_; }

 private:
  std::atomic<int>& closed_;
  std::shared_ptr<chromium::cdp::Connection> conn_;
};

TEST_F(BrowserTabs, AnOpenerOfTheCallersOwnAttachesAsProfile) {
  auto a = svc->ForAgentUsing(actor("r1", "t1"), PoolOpener(*pool));
  auto tab = a.Open(within(30s), site.url("/login.html"));
  ASSERT_TRUE(tab) << tab.error().message();
  EXPECT_EQ(tab->context, "profile");

  std::atomic<int> closed = 0;
  auto gone = svc->ForAgentUsing(actor("r2", "t1"), [&](const Context&, const std::string& project)
                                                         -> Result<std::unique_ptr<Link>> {
    EXPECT_EQ(project, "p1");
    return std::make_unique<GoneLink>(closed);
  });
  // The opener itself succeeds here, so the error has to come from using the dead connection,
  // which is reported as a crash.
  auto failed = gone.Open(within(10s), site.url("/login.html"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(model::ErrCrashed)) << failed.error().message();
  // The link is gone by the time Open returns, and was destroyed exactly once.
  EXPECT_EQ(closed, 1);
  EXPECT_TRUE(gone.Tabs().empty());
}

TEST_F(BrowserTabs, HumanCheckKeepsTheTab) {
  auto a = svc->ForAgent(actor("r1", "t1"));
  auto r = a.Open(within(30s), site.url("/challenge.html"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(model::ErrHumanCheck)) << r.error().message();
  // The open fails but its tab stays, unlike after a failed navigation, so the check can still be
  // dealt with on that page.
  auto tabs = a.Tabs();
  ASSERT_EQ(tabs.size(), 1u);
  EXPECT_EQ(tabs[0].url, site.url("/challenge.html"));
}

TEST_F(BrowserTabs, KilledBrowserMarksTheTabCrashed) {
  auto a = svc->ForAgent(actor("r1", "t1"));
  auto tab = a.Open(within(30s), site.url("/login.html"));
  ASSERT_TRUE(tab) << tab.error().message();
  // The pool hands out the browser that already runs for this project, so the process killed below
  // is the one that holds the tab.
  auto h = pool->Open(within(30s), "p1");
  ASSERT_TRUE(h) << h.error().message();
  take_events();
  ASSERT_EQ(::kill(h->Pid(), SIGKILL), 0);
  bool crashed = false;
  for (auto until = Clock::now() + 5s; Clock::now() < until && !crashed; std::this_thread::sleep_for(20ms)) {
    auto tabs = a.Tabs();
    // The tab must stay listed while it is marked; one that vanished would leave this false until
    // the time runs out.
    crashed = tabs.size() == 1 && tabs[0].crashed;
  }
  EXPECT_TRUE(crashed);
  EXPECT_GE(count(take_events(), kTabsChanged), 1);
  EXPECT_TRUE(fails_with(a.Snapshot(within(10s), tab->id, {}), model::ErrCrashed));
  EXPECT_TRUE(fails_with(a.Click(within(10s), tab->id, {.X = 1, .Y = 1}), model::ErrCrashed));
}

}  // namespace
}  // namespace morvalix::browser

namespace morvalix::browser {
namespace {

using morvalix::testing::parse_json;

TEST(BrowserEndSession, WaitsForTheEndAtMostItsLimit) {
  const attachments::AttachmentRef shot{"att_1", "browser-failure.jpg", "image/jpeg", 3, "image"};
  std::string seen;
  // The callback finishes well within the 30 seconds, so its references must come back as they
  // are.
  auto quick = EndSession(
      [&](const std::string& id, bool failed) {
        seen = id + (failed ? " failed" : " passed");
        return std::vector<attachments::AttachmentRef>{shot};
      },
      "job_1", true, std::chrono::seconds(30));
  EXPECT_EQ(seen, "job_1 failed");
  EXPECT_EQ(quick, std::vector<attachments::AttachmentRef>{shot});

  // A stuck end: the wait gives up with no references while the end goes on.
  auto release = std::make_shared<std::promise<void>>();
  // Both promises are shared because the callback goes on after EndSession has returned, so it
  // needs its own hold on them. It waits through a shared future, which keeps the callable
  // copyable where a plain future would not.
  auto finished = std::make_shared<std::promise<void>>();
  auto gone = finished->get_future();
  auto stuck = EndSession(
      [release, finished, held = release->get_future().share()](const std::string&, bool) {
        held.wait();
        finished->set_value();
        return std::vector<attachments::AttachmentRef>{attachments::AttachmentRef{"att_2"}};
      },
      "job_2", true, std::chrono::milliseconds(100));
  // The late callback does produce a reference, but the limit of 100 ms has passed by then, so the
  // caller gets none.
  EXPECT_TRUE(stuck.empty());
  // The callback is let go only here. If EndSession waited for it without a limit, the test would
  // hang before this line.
  release->set_value();
  EXPECT_EQ(gone.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the end went on";
}

}  // namespace
}  // namespace morvalix::browser

namespace morvalix::browser {
namespace {

using namespace std::chrono_literals;
using browsertest::PageServer;
using browsertest::HostRoute;
using browsertest::StandInDesktop;
using Clock = std::chrono::steady_clock;

Context soon(std::chrono::milliseconds d) { return Context::Background().with_timeout(d); }

std::vector<std::string> lines_without_refs(const std::string& snapshot) {
  std::vector<std::string> out;
  std::istringstream in(snapshot);
  for (std::string line; std::getline(in, line);) {
    // Turns `[e5] button "Hit"` into ` button "Hit"`. Two browsers may number the same page
    // differently, so what is compared is the rest of the line, in order.
    if (line.starts_with("[")) out.push_back(line.substr(line.find(']') + 1));
  }
  return out;
}

std::string ref_in(const std::string& snapshot, const std::string& what) {
  std::istringstream in(snapshot);
  for (std::string line; std::getline(in, line);) {
    if (line.find(what) != std::string::npos && line.starts_with("[")) return line.substr(1, line.find(']') - 1);
  }
  return {};
}

// Starts without a desktop: tests call link_desktop before opening a tab if they want a guest, and
// a tab opened without one comes from the pool.
class BrowserGuests : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(chromium::chrome::Installation("unused").Find().empty()) << "no chromium on PATH (dev.sh installs it)";
    pool = std::make_unique<chromium::chrome::Pool>(Context::Background(), chromium::chrome::Installation(root),
                                                     ProjectProfiles(root));
    Options o;
    o.Open = PoolOpener(*pool);
    // Set beside the pool's opener and not instead of it, so an open can go to the desktop when
    // one is linked and to the pool otherwise.
    o.Guest = NativeOpener(host.svc);
    o.Emit = [this](std::string_view type, const Payload& p) {
      std::lock_guard lock(mu);
      // The payload is kept as text, because the tests here search it for the exact JSON of the
      // driver.
      events.emplace_back(type, p.json);
    };
    svc = Service::New(std::move(o));
  }
  void TearDown() override {
    if (svc) svc->Close();
    desktop.reset();
    desk.reset();
    if (pool) pool->Close();
  }
  void link_desktop(bool world = true) {
    if (!desk) {
      auto h = pool->Open(soon(30s), "desk");
      // A fatal failure ends this helper alone and the calling test goes on.
      ASSERT_TRUE(h) << h.error().message();
      desk = std::make_unique<chromium::chrome::Handle>(std::move(*h));
    }
    desktop = std::make_unique<StandInDesktop>(host.addr, desk->SharedConn(), world);
    ASSERT_TRUE(desktop->ready());
  }
  static model::Actor actor(std::string run) {
    model::Actor a;
    a.ProjectID = "p1";
    a.RunID = std::move(run);
    a.Owner = model::Owner{.kind = "thread", .thread_id = "t1"};
    return a;
  }
  // A page value read in the page's main world through the agent's tab.
  json::Value eval(Agent& a, const std::string& tab, const std::string& expr) {
    json::Value out;
    auto r = a.WithPage(soon(10s), tab, "read", [&](const Context& c, page::Client& p) -> Result<void> {
      auto v = p.Do(c, "Runtime.evaluate", {{"expression", expr}, {"returnByValue", true}});
      if (!v) return fail(v.error());
      out = (*v)["result"].value("value", json::Value());
      return {};
    });
    EXPECT_TRUE(r) << r.error().message();
    return out;
  }
  // Copies without clearing, so the result reaches back to the start of the test and the newest
  // change is at the back.
  std::vector<std::string> driver_events() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& [type, payload] : events) {
      if (type == kDriverChanged) out.push_back(payload);
    }
    return out;
  }
  // Gives an empty record for a tab that is not listed, so a polling loop can read its fields
  // without a check of its own.
  model::Tab tab_record(Agent& a, const std::string& id) {
    for (const auto& t : a.Tabs()) {
      if (t.id == id) return t;
    }
    return {};
  }

  testing::TempDir tmp;
  std::filesystem::path root = std::filesystem::path(tmp.path) / "browser";
  PageServer site{browsertest::PagesFolder()};
  HostRoute host;
  std::unique_ptr<chromium::chrome::Pool> pool;
  // Declared after the pool, so the handle is destroyed before the pool it came from.
  std::unique_ptr<chromium::chrome::Handle> desk;  // the desktop's browser
  std::unique_ptr<StandInDesktop> desktop;
  std::shared_ptr<Service> svc;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;
};

TEST_F(BrowserGuests, AGuestReadsAsThePoolDoesClicksAndRefusesCredentialFields) {
  link_desktop();
  auto a = svc->ForAgent(actor("r1"));
  auto guest = a.Open(soon(30s), site.url("/login.html"));
  ASSERT_TRUE(guest) << guest.error().message();
  // The guest's id is what tells the two kinds of tab apart: it starts with `ng_` for a guest and
  // is empty for a pool tab.
  EXPECT_TRUE(guest->native_guest.starts_with("ng_")) << guest->native_guest;
  EXPECT_EQ(guest->url, site.url("/login.html"));

  auto pooled_agent = svc->ForAgentUsing(actor("r1"), PoolOpener(*pool));
  auto pooled = pooled_agent.Open(soon(30s), site.url("/login.html"));
  ASSERT_TRUE(pooled) << pooled.error().message();
  EXPECT_EQ(pooled->native_guest, "");

  auto on_guest = a.Snapshot(soon(10s), guest->id, {});
  ASSERT_TRUE(on_guest) << on_guest.error().message();
  // This agent may read the pool tab because both agents were made for the same project, run and
  // thread.
  auto on_pool = a.Snapshot(soon(10s), pooled->id, {});
  ASSERT_TRUE(on_pool) << on_pool.error().message();
  EXPECT_EQ(lines_without_refs(*on_guest), lines_without_refs(*on_pool));
  // Without this, two empty snapshots would pass as equal.
  EXPECT_FALSE(lines_without_refs(*on_guest).empty());

  const std::string password = ref_in(*on_guest, "textbox \"Password\"");
  ASSERT_FALSE(password.empty()) << *on_guest;
  auto typed = a.Type(soon(10s), guest->id, {.Ref = password, .Text = "hunter2"});
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().message(), "browser_blocked_field: password_field");
  EXPECT_EQ(eval(a, guest->id, "document.getElementById('password').value"), "");

  const std::string submit = ref_in(*on_guest, "button \"Sign in\"");
  ASSERT_FALSE(submit.empty()) << *on_guest;
  auto clicked = a.Click(soon(15s), guest->id, {.Ref = submit});
  ASSERT_TRUE(clicked) << clicked.error().message();
  // The click answers once the page took it; the tab's record follows the
  // navigation it started a moment later.
  EXPECT_TRUE(testing::eventually([&] { return tab_record(a, guest->id).url.starts_with(site.url("/submitted.html")); },
                                  std::chrono::seconds(10)))
      << tab_record(a, guest->id).url;

  // Whatever went to the guest went under an admission, and nothing went
  // that the pool's form needs and a guest refuses.
  for (const auto& [method, admitted] : desktop->calls()) {
    EXPECT_NE(method, "Page.createIsolatedWorld");
    EXPECT_NE(method, "DOM.getNodeForLocation");
    EXPECT_NE(method, "Page.setDownloadBehavior");
    EXPECT_NE(method, "Page.startScreencast");
    // Commands that run script or send mouse input must carry an admission; the other recorded
    // calls are not checked for one.
    if (method == "Runtime.evaluate" || method == "Input.dispatchMouseEvent" || method == "Runtime.callFunctionOn") {
      EXPECT_TRUE(admitted) << method;
    }
  }
}

TEST_F(BrowserGuests, AHostileMainWorldCannotHideAFieldAndPointsNeedAScreenshot) {
  link_desktop();
  auto a = svc->ForAgent(actor("r1"));
  auto tab = a.Open(soon(30s), site.url("/hostile.html"));
  ASSERT_TRUE(tab) << tab.error().message();
  auto snap = a.Snapshot(soon(10s), tab->id, {});
  ASSERT_TRUE(snap) << snap.error().message();
  const std::string password = ref_in(*snap, "textbox \"Password\"");
  ASSERT_FALSE(password.empty()) << *snap;
  // The page's own world says it is a text field with no attributes.
  EXPECT_EQ(eval(a, tab->id, "document.getElementById('password').type"), "text");
  // The second round shows that the first refusal changed nothing that would let a later attempt
  // through.
  for (int i = 0; i < 2; ++i) {
    auto typed = a.Type(soon(10s), tab->id, {.Ref = password, .Text = "x"});
    ASSERT_FALSE(typed);
    EXPECT_TRUE(typed.error().is(model::ErrBlockedField)) << typed.error().message();
    // On an ordinary text box Select answers with a bad request. Here the blocked field wins, so
    // the field is judged before the kind of node.
    auto picked = a.Select(soon(10s), tab->id, {.Ref = password, .Value = "x"});
    ASSERT_FALSE(picked);
    EXPECT_TRUE(picked.error().is(model::ErrBlockedField)) << picked.error().message();
  }
  EXPECT_EQ(eval(a, tab->id, "document.getElementById('password').value"), "");

  // A point is given in pixels of a screenshot, so before the first one there is nothing to
  // measure it against and the click is refused.
  auto early = a.Click(soon(10s), tab->id, {.X = 160, .Y = 130});
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().is(model::ErrStaleFrame)) << early.error().message();
  // The title changes when the button is hit, so the old title shows that no click landed.
  EXPECT_EQ(eval(a, tab->id, "document.title"), "Hostile");

  auto shot = a.Screenshot(soon(10s), tab->id, {});
  ASSERT_TRUE(shot) << shot.error().message();
  auto size = chromium::JPEGSize(shot->jpeg);
  ASSERT_TRUE(size);
  // The point in image pixels over the button's centre in CSS pixels.
  const double css_width = eval(a, tab->id, "innerWidth").get<double>();
  // Image pixels per CSS pixel. A view 1920 wide in an image 1280 wide gives two thirds, so the
  // button's centre at 160, 130 is sent as about 106.7, 86.7.
  const double scale = size->first / css_width;
  auto clicked = a.Click(soon(10s), tab->id, {.X = 160 * scale, .Y = 130 * scale});
  ASSERT_TRUE(clicked) << clicked.error().message();
  EXPECT_EQ(eval(a, tab->id, "document.title"), "hit");
}

TEST_F(BrowserGuests, WithoutTheDesktopsWorldNothingFallsBackToThePagesOwn) {
  link_desktop(false);
  auto a = svc->ForAgent(actor("r1"));
  // The open's own look at the page needs the world already.
  auto tab = a.Open(soon(30s), site.url("/login.html"));
  ASSERT_FALSE(tab);
  // The failure must not look like a verdict on a field, since the page could not be examined at
  // all.
  EXPECT_FALSE(tab.error().is(model::ErrBlockedField)) << tab.error().message();
  EXPECT_TRUE(a.Tabs().empty());
  // Without the isolated world, a script command could only have run in the page's own world, so
  // even one such call fails the test.
  for (const auto& [method, admitted] : desktop->calls()) {
    if (method == "Runtime.evaluate" || method == "Runtime.callFunctionOn") ADD_FAILURE() << method << " was sent";
  }
}

TEST_F(BrowserGuests, TheUserTakesATabOverAndHandsItBack) {
  link_desktop();
  auto a = svc->ForAgent(actor("r1"));
  auto tab = a.Open(soon(30s), site.url("/hostile.html"));
  ASSERT_TRUE(tab) << tab.error().message();
  auto snap = a.Snapshot(soon(10s), tab->id, {});
  ASSERT_TRUE(snap) << snap.error().message();
  const std::string hit = ref_in(*snap, "button \"Hit\"");
  ASSERT_FALSE(hit.empty()) << *snap;

  desktop->touch(tab->native_guest);
  bool user = false;
  // The touch reaches the service through the desktop's link, so the change of driver is polled
  // for.
  for (auto until = Clock::now() + 5s; Clock::now() < until && !user; std::this_thread::sleep_for(20ms)) {
    user = tab_record(a, tab->id).driver.kind == "user";
  }
  ASSERT_TRUE(user);
  auto drivers = driver_events();
  ASSERT_FALSE(drivers.empty());
  // The closing brace right after the kind shows that a user driver carries no run id.
  EXPECT_NE(drivers.back().find(R"("driver":{"kind":"user"})"), std::string::npos) << drivers.back();

  auto refused = a.Click(soon(10s), tab->id, {.Ref = hit});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrUserControl)) << refused.error().message();
  // The agent learns that the page may have changed once it has control again, not while the user
  // is still at work.
  EXPECT_FALSE(a.PageChanged()) << "told before the hand-back";

  auto back = svc->Control(soon(10s), tab->id, "hand_back");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->driver.kind, "agent");
  // The tab goes back to the run that drove it before the user stepped in.
  EXPECT_EQ(back->driver.run_id, "r1");
  EXPECT_TRUE(a.PageChanged());
  // Reading the notice clears it, so an agent is told once for each hand-back.
  EXPECT_FALSE(a.PageChanged()) << "told once";
  // The ref dates from before the user's touch and still resolves, as the document is the same.
  auto clicked = a.Click(soon(10s), tab->id, {.Ref = hit});
  ASSERT_TRUE(clicked) << clicked.error().message();
  EXPECT_EQ(eval(a, tab->id, "document.title"), "hit");

  // Taken over through the route, handed back untouched: nothing to tell.
  ASSERT_TRUE(svc->Control(soon(10s), tab->id, "take"));
  EXPECT_EQ(tab_record(a, tab->id).driver.kind, "user");
  ASSERT_TRUE(svc->Control(soon(10s), tab->id, "hand_back"));
  // Taking control does not by itself count as a change; the notice above came from the user's
  // input.
  EXPECT_FALSE(a.PageChanged());
}

TEST_F(BrowserGuests, AnAdmissionTheUserOvertookIsRenewedOnceThenTheOperationFails) {
  link_desktop();
  auto a = svc->ForAgent(actor("r1"));
  auto tab = a.Open(soon(30s), site.url("/login.html"));
  ASSERT_TRUE(tab) << tab.error().message();

  // `overtaken` is how many tree reads in a row find their admission outdated by user input, and
  // `prepares` is how many admissions one snapshot may ask for.
  struct Case {
    std::string name;
    int overtaken;
    bool ok;
    int prepares;
  };
  const Case cases[] = {
      {"overtaken once", 1, true, 2},
      {"overtaken twice", 2, false, 2},
  };
  for (const auto& c : cases) {
    desktop->overtake_tree_reads(c.overtaken);
    // The counter runs on through the test, so the difference is what belongs to this one
    // snapshot.
    const int before = desktop->prepares();
    auto snap = a.Snapshot(soon(10s), tab->id, {});
    EXPECT_EQ(snap.has_value(), c.ok) << c.name << ": " << (snap ? *snap : snap.error().message());
    if (!c.ok) {
      EXPECT_TRUE(snap.error().is(nativehost::ErrAdmissionStale)) << c.name << ": " << snap.error().message();
    }
    // Overtaken once, the first admission is lost and the second carries the read: 2 and a
    // success. Overtaken twice, the second is lost as well and no third is asked for: again 2, but
    // a failure.
    EXPECT_EQ(desktop->prepares() - before, c.prepares) << c.name;
    // Clears what is left of the setting before the next step.
    desktop->overtake_tree_reads(0);
    // The input made the tab the user's; the next case starts from the agent.
    ASSERT_TRUE(svc->Control(soon(10s), tab->id, "hand_back")) << c.name;
  }
}

TEST_F(BrowserGuests, ControlNeedsALiveGuestAndAFreshRevision) {
  link_desktop();
  auto a = svc->ForAgent(actor("r1"));
  auto guest = a.Open(soon(30s), site.url("/login.html"));
  ASSERT_TRUE(guest) << guest.error().message();
  auto pooled = svc->ForAgentUsing(actor("r1"), PoolOpener(*pool)).Open(soon(30s), site.url("/login.html"));
  ASSERT_TRUE(pooled) << pooled.error().message();
  ASSERT_TRUE(svc->Control(soon(10s), guest->id, "take"));  // revision 1

  // `want` points to the sentinel, so the check compares against that very object.
  struct Case {
    std::string name, tab, action;
    const Sentinel* want;
  };
  const Case cases[] = {
      {"unknown tab", "tab_nope", "take", &model::ErrNotFound},
      {"pooled tab", pooled->id, "take", &model::ErrInvalidRequest},
      {"unknown action", guest->id, "grab", &model::ErrInvalidRequest},
  };
  // A pool tab exists but has no guest to take over, so it is a bad request, while an unknown tab
  // is not found.
  for (const auto& c : cases) {
    auto r = svc->Control(soon(10s), c.tab, c.action);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(*c.want)) << c.name << ": " << r.error().message();
  }
  // The take brought the tab to revision 1, so an answer that carries 0 is older than what the
  // service has seen and the hand-back is refused as stale.
  desktop->answer_control_with(0);
  auto stale = svc->Control(soon(10s), guest->id, "hand_back");
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().is(nativehost::ErrControlStale)) << stale.error().message();
  EXPECT_EQ(tab_record(a, guest->id).driver.kind, "user") << "a refused hand-back keeps the user in control";
}

TEST_F(BrowserGuests, WithoutADesktopTabsOpenInThePoolAndGuestsComeBackWithIt) {
  // No desktop is linked yet, so the first open has to come from the pool.
  auto a = svc->ForAgent(actor("r1"));
  auto before = a.Open(soon(30s), site.url("/login.html"));
  ASSERT_TRUE(before) << before.error().message();
  EXPECT_EQ(before->native_guest, "");

  link_desktop();
  auto guest = a.Open(soon(30s), site.url("/login.html"));
  ASSERT_TRUE(guest) << guest.error().message();
  ASSERT_TRUE(guest->native_guest.starts_with("ng_"));

  desktop->quit();
  bool crashed = false;
  for (auto until = Clock::now() + 5s; Clock::now() < until && !crashed; std::this_thread::sleep_for(20ms)) {
    // The guest's tab must stay in the list to be marked; a missing record would read as not
    // crashed.
    crashed = tab_record(a, guest->id).crashed;
  }
  EXPECT_TRUE(crashed);
  EXPECT_TRUE(a.Snapshot(soon(10s), guest->id, {}).error().is(model::ErrCrashed));
  // The same agent opens again with nothing reset, so the choice between desktop and pool is made
  // anew at each open.
  auto after = a.Open(soon(30s), site.url("/login.html"));
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->native_guest, "");

  link_desktop();
  auto again = a.Open(soon(30s), site.url("/login.html"));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->native_guest.starts_with("ng_"));
  // The desktop coming back does not disturb the pool tab opened while it was away.
  EXPECT_FALSE(tab_record(a, after->id).crashed);
}

}  // namespace
}  // namespace morvalix::browser
