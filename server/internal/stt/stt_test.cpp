/*
 * Checks the transcription settings and the client that uses them, from a file on disk up to HTTP
 * requests on the loopback interface. Fixture joins a temporary directory with an in-memory secret
 * backend, so a test can compare what the settings file holds with what the key item holds. The
 * store tests write or save a file and load it back; the service tests send updates through that
 * same store. The client tests talk to a scripted HTTP server, or to a socket that never answers,
 * and compare the exact request bytes and error messages.
 */
#include "server/internal/stt/stt.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "common/fs/fs.h"
#include "common/keychain/memory.h"
#include "tests/support/http_standin.h"
#include "tests/support/process.h"

namespace morvalix::stt {
namespace {

using namespace std::chrono_literals;
using testing::HttpStandin;
using testing::StandinAnswer;
using testing::TempDir;

// Members are initialised in the order they are declared, and each later one uses an earlier one:
// path needs dir, and store needs path and keys. Keep that order when adding a member. The test
// holds secrets as well as keys, so it can make the backend fail underneath the store.
struct Fixture {
  TempDir dir;
  std::shared_ptr<keychain::MemoryBackend> secrets = std::make_shared<keychain::MemoryBackend>();
  keychain::Keychain keys{.Service = keychain::ServiceName("stt", "dev"), .Limit = 0, .Backend = secrets};
  std::string path = dir.path + "/conf/stt.json";
  Store store{path, keys};

  // ASSERT_TRUE returns from this helper alone, so after a failed write the calling test still
  // runs on, already marked as failed.
  void write(const std::string& text) {
    std::filesystem::create_directories(dir.path + "/conf");
    ASSERT_TRUE(fs::write_file_atomic(path, text).has_value());
  }
  // A file that cannot be read gives the same "<missing>" that the load test expects for a case
  // without a file, so one comparison covers both.
  std::string file() { return fs::read_file(path).value_or("<missing>"); }
};

TEST(SttStore, LoadReadsModelAndDefaults) {
  struct Case {
    std::optional<std::string> file;
    std::string model;
  };
  // An absent, empty or null model falls back to the default. So does the one id
  // "openai/gpt-4o-mini-transcribe", although it is a well-formed string, while "m2" is kept as
  // written.
  const Case cases[] = {
      {std::nullopt, std::string(kDefaultModel)},
      {R"({"model":"m2"})", "m2"},
      {R"({"model":""})", std::string(kDefaultModel)},
      {R"({})", std::string(kDefaultModel)},
      {R"({"model":null})", std::string(kDefaultModel)},
      {R"({"model":"openai/gpt-4o-mini-transcribe"})", std::string(kDefaultModel)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("no file"));
    Fixture f;
    if (c.file) f.write(*c.file);
    auto cfg = f.store.Load();
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    EXPECT_EQ(cfg->Model, c.model);
    EXPECT_EQ(cfg->Key, "");
    // Loading writes nothing: the file changes at the next save.
    EXPECT_EQ(f.file(), c.file.value_or("<missing>"));
  }
}

TEST(SttStore, LoadFailures) {
  // The cases go from broken JSON to a wrong top-level type to a wrong member type. The last has a
  // valid model, so its failure comes from the boolean key.
  for (const std::string text : {"{", "[]", R"({"model":5})", R"({"model":"m","key":true})"}) {
    SCOPED_TRACE(text);
    Fixture f;
    f.write(text);
    auto cfg = f.store.Load();
    ASSERT_FALSE(cfg);
    EXPECT_TRUE(cfg.error().message().starts_with("stt config parse: ")) << cfg.error().message();
  }
  Fixture f;
  std::filesystem::create_directories(f.path);  // a folder where the file should be
  EXPECT_TRUE(f.store.Load().error().message().starts_with("stt config read: "));

  // A secret store that fails (not a missing item) fails the load.
  Fixture g;
  // This fixture has no settings file, which alone would load as defaults, so the error can come
  // from the secret lookup and nothing else. The sentinel attached with also() is what is() finds
  // after the error has passed through Load.
  g.secrets->fail_next(Error("keychain unavailable: no bus").also(keychain::ErrUnavailable));
  auto cfg = g.store.Load();
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(cfg.error().is(keychain::ErrUnavailable));
}

TEST(SttStore, SaveWritesTheModelAlonePrivately) {
  Fixture f;
  // The conf directory does not exist yet, since write() was not called. The 0700 checked below is
  // therefore the mode Save gives to a directory it creates.
  ASSERT_TRUE(f.store.Save(Config{.Key = "sk-never-in-the-file", .Model = "m3"}).has_value());
  EXPECT_EQ(f.file(), R"({"model":"m3"})");
  struct stat st{};
  ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries and leaves the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((f.dir.path + "/conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(SttStore, KeyLeftInTheFileMovesIntoTheSecretStore) {
  Fixture f;
  // The file starts with both members. One Load must return the key, put it into the secret store
  // and rewrite the file without it.
  f.write(R"({"model":"openai/gpt-4o-mini-transcribe","key":"sk-legacy-123456"})");
  auto cfg = f.store.Load();
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->Key, "sk-legacy-123456");
  // The model id is mapped to the default in the returned config, yet the rewritten file below
  // still has the old id. The mapping happens on reading and is not saved along with the key move.
  EXPECT_EQ(cfg->Model, kDefaultModel);
  EXPECT_EQ(f.keys.Get(kKeyItem).value_or(""), "sk-legacy-123456");
  // The model stays as written; only the key left.
  EXPECT_EQ(f.file(), R"({"model":"openai/gpt-4o-mini-transcribe"})");

  // An item that exists wins over a key in the file.
  f.write(R"({"model":"m","key":"sk-older-key-0000"})");
  // The file now offers a different key, but the item stored by the first Load is the one
  // returned.
  EXPECT_EQ(f.store.Load()->Key, "sk-legacy-123456");
}

TEST(SttStore, KeyTheStoreRefusesKeepsWorkingFromTheFile) {
  Fixture f;
  // The spaces make the secret store refuse this key. Load must still succeed and leave the file
  // byte for byte as it was, because the move has not happened.
  const std::string text = R"({"model":"m","key":"has a space"})";
  f.write(text);
  auto cfg = f.store.Load();
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->Key, "has a space");
  EXPECT_EQ(f.file(), text) << "the only copy of the key must not be dropped";
}

TEST(SttStatus, HintShowsOnlyTheEnds) {
  EXPECT_EQ(KeyHint(""), "");
  // Twelve bytes is the shortest key with a hint. Eleven give nothing, and twelve show the first
  // six and the last four, so "abcdefghijkl" hides just "gh".
  EXPECT_EQ(KeyHint("abcdefghijk"), "");
  EXPECT_EQ(KeyHint("abcdefghijkl"), "abcdef\u2026ijkl");
  EXPECT_EQ(KeyHint("sk-or-v1-0123456789abcdef"), "sk-or-\u2026cdef");
  json::Writer w;
  // An empty hint leaves the key_hint member out instead of writing an empty string.
  write_json(w, Status{.Configured = false, .Model = "m", .KeyHint = ""});
  EXPECT_EQ(w.str(), R"({"configured":false,"model":"m"})");
  json::Writer h;
  write_json(h, Status{.Configured = true, .Model = "m", .KeyHint = "abcdef\u2026ijkl"});
  EXPECT_EQ(h.str(), "{\"configured\":true,\"model\":\"m\",\"key_hint\":\"abcdef\u2026ijkl\"}");
}

// The steps share one store and build on each other: the model set to "m2" early on is what the
// later steps check for, so their order matters.
TEST(SttService, ApplyChangesOnlyWhatIsGiven) {
  Fixture f;
  HttpStandin upstream;
  Client client(upstream.url());
  Service svc(f.store, client);

  auto s = svc.Status();
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->Configured);
  EXPECT_EQ(s->Model, kDefaultModel);

  // A model alone creates the file and leaves the key item as it is.
  s = svc.Apply(Update{.Key = std::nullopt, .Model = "m2"});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(f.file(), R"({"model":"m2"})");
  EXPECT_FALSE(s->Configured);

  // An empty string means different things in the two fields: an empty model keeps the present
  // one, while an empty key, as in a later step, removes the key.
  s = svc.Apply(Update{.Key = "abcdefghijk", .Model = ""});
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->Configured);
  EXPECT_EQ(s->KeyHint, "") << "11 bytes are too short for a hint";
  EXPECT_EQ(s->Model, "m2") << "an empty model keeps the model";

  // Key and model come in one update. The model must stay "m2" even though "m3" was acceptable, so
  // a refused key has to stop the update before the model is saved.
  auto refused = svc.Apply(Update{.Key = "bad key!", .Model = "m3"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(keychain::ErrInvalid));
  EXPECT_EQ(svc.Status()->Model, "m2") << "a refused key changes nothing";

  s = svc.Apply(Update{.Key = "", .Model = std::nullopt});
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->Configured);
  // The item itself must be gone; an item holding an empty string would not give ErrNotFound.
  EXPECT_TRUE(f.keys.Get(kKeyItem).error().is(keychain::ErrNotFound));

  auto t = svc.Transcribe(Context(), Audio{.Data = "AAAA", .Format = "wav", .Language = ""});
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().is(ErrNotConfigured));
  // The missing key is noticed before any request is sent, so the upstream has seen nothing in the
  // whole test.
  EXPECT_EQ(upstream.count(), 0u);
}

TEST(SttClient, SendsTheRequestInOrder) {
  HttpStandin upstream;
  upstream.fallback(StandinAnswer{.status = 200, .body = R"({"text":"hello","usage":{}})"});
  // The base URL ends in a slash here and has none in the other tests. The target checked below
  // must not contain a double slash.
  Client client(upstream.url() + "/");
  const Config cfg{.Key = "sk-abcdefghijkl", .Model = "m"};

  auto text = client.Transcribe(Context(), cfg, Audio{.Data = "UklGRg==", .Format = "wav", .Language = ""});
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(*text, "hello");
  text = client.Transcribe(Context(), cfg, Audio{.Data = "UklGRg==", .Format = "wav", .Language = "de"});
  ASSERT_TRUE(text.has_value());

  const auto reqs = upstream.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/v1/audio/transcriptions");
  EXPECT_EQ(reqs[0].header("Authorization").value_or(""), "Bearer sk-abcdefghijkl");
  EXPECT_EQ(reqs[0].header("Content-Type").value_or(""), "application/json");
  // With an Expect header the client could wait for an interim answer before sending the body.
  EXPECT_FALSE(reqs[0].header("Expect"));
  // The body is compared as text, so member order counts. An empty language is left out
  // altogether; "de" in the second request adds the member at the end.
  EXPECT_EQ(reqs[0].body, R"({"model":"m","input_audio":{"data":"UklGRg==","format":"wav"}})");
  EXPECT_EQ(reqs[1].body, R"({"model":"m","input_audio":{"data":"UklGRg==","format":"wav"},"language":"de"})");
}

TEST(SttClient, AnswersMapToErrors) {
  struct Case {
    StandinAnswer answer;
    const Sentinel* want;  // null: success
    std::string text;      // the text, or the error's message
  };
  // The status is judged before the body: the 401 has a JSON body and the 500 says "boom", yet
  // neither text reaches the message. A 302 is an error like any other status outside the success
  // range, and 201 succeeds just as 200 does. A success without a text member gives an empty
  // transcript, but a text of the wrong type is an error.
  const Case cases[] = {
      {{401, R"({"error":"no"})"}, &ErrAuth, "stt key rejected"},
      {{403, ""}, &ErrAuth, "stt key rejected"},
      {{402, ""}, &ErrCredits, "stt credits exhausted"},
      {{429, ""}, &ErrRateLimited, "stt rate limited"},
      {{500, "boom"}, &ErrUpstream, "stt upstream error: status 500"},
      {{302, ""}, &ErrUpstream, "stt upstream error: status 302"},
      {{200, "not json"}, &ErrUpstream, "stt upstream error: decode: invalid json"},
      {{200, R"({"text":7})"}, &ErrUpstream, "stt upstream error: decode: text is not a string"},
      {{200, R"({"other":1})"}, nullptr, ""},
      {{201, R"({"text":"ok"})"}, nullptr, "ok"},
  };
  HttpStandin upstream;
  Client client(upstream.url());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.answer.status) + " " + c.answer.body);
    // One server serves the whole table, and each round scripts the single answer that its single
    // request takes.
    upstream.script({c.answer});
    auto r = client.Transcribe(Context(), Config{.Key = "sk-abcdefghijkl", .Model = "m"},
                               Audio{.Data = "AAAA", .Format = "wav", .Language = ""});
    if (!c.want) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, c.text);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(*c.want));
    EXPECT_EQ(r.error().message(), c.text);
  }
}

// A port that takes connections and never answers.
struct Silent {
  // The kernel completes connections for a listening socket without accept being called. A client
  // can therefore connect and send, and then waits for an answer that does not come.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::string url;
  Silent() {
    // The zeroed port lets the kernel choose a free one. getsockname then reads the choice back
    // into the same struct for the URL, so tests do not compete for a fixed port.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd, 8);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    url = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  }
  ~Silent() { ::close(fd); }
};

TEST(SttClient, TransportFailuresAreUpstreamErrors) {
  const Config cfg{.Key = "sk-abcdefghijkl", .Model = "m"};
  const Audio audio{.Data = "AAAA", .Format = "wav", .Language = ""};
  Silent silent;

  // The short limit makes the client's own timeout the thing that ends this request.
  Client slow(silent.url, 300ms);
  auto r = slow.Transcribe(Context(), cfg, audio);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrUpstream));
  EXPECT_TRUE(r.error().message().starts_with("stt upstream error: ")) << r.error().message();

  // The caller's end stops the request long before the client's own limit.
  Client patient(silent.url);
  auto [ctx, cancel] = Context().with_cancel();
  // The delay lets the request get under way first, so the cancel has to interrupt a wait and is
  // not merely seen at the start.
  std::thread later([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  r = patient.Transcribe(ctx, cfg, audio);
  // Join comes before the assertions because a failed ASSERT returns from the test, and destroying
  // a thread that is still joinable ends the process.
  later.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "stt upstream error: context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // Nobody listening.
  Silent gone;
  // The port was bound a moment ago and is closed now, so connecting to it is refused at once
  // instead of timing out.
  const std::string gone_url = gone.url;
  ::close(gone.fd);
  // The destructor closes fd again. With -1 that call does nothing, whereas the old number could
  // by then belong to another descriptor.
  gone.fd = -1;
  Client refused(gone_url);
  r = refused.Transcribe(Context(), cfg, audio);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrUpstream));
  // The message may end up in logs or answers, so it must not contain the key from the request
  // header.
  EXPECT_EQ(r.error().message().find("sk-abcdefghijkl"), std::string::npos);
}

}  // namespace
}  // namespace morvalix::stt
