// Speech to text through the real server: its key in a real Secret Service
// (gnome-keyring on a private bus), the transcription endpoint a loopback
// stand-in behind MORVALIX_OPENROUTER_URL.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "common/fs/fs.h"
#include "tests/support/http_client.h"
#include "tests/support/http_standin.h"
#include "tests/support/keyring.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"

namespace morvalix::e2e {
namespace {

using namespace std::chrono_literals;
using testing::StandinAnswer;

// Fifteen characters, long enough for the hint to shorten: the tests expect "sk-abc…ijkl", the
// first six and the last four. The hint does not contain the whole key, so a search for the key
// does not match it.
constexpr const char* kKey = "sk-abcdefghijkl";
// Service and item under which the tests look the key up in the keyring; both must equal what the
// server stores it under.
constexpr const char* kService = "app.halvorek.stt.stable";
constexpr const char* kItem = "openrouter";

std::string base64(const std::string& bytes) {
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 = 2 groups, so
  // 8 characters. EncodeBlock also writes a closing zero, which lands on the string's own
  // terminator, and leaves it out of the count it returns.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string unbase64(const std::string& text) {
  // Room for the padded length: 8 characters make 6 bytes, and with two "=" at the end the loop
  // below brings that down to 4.
  std::string out(3 * text.size() / 4, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // A negative count means the text was not base64. Returning here keeps it from being cast to a
  // huge size.
  if (n < 0) return "";
  std::size_t len = static_cast<std::size_t>(n);
  // DecodeBlock counts the padding's zero bytes too.
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) --len;
  out.resize(len);
  return out;
}

// The raw 32 digest bytes, not hex. Comparing digests keeps a failed check from printing the whole
// audio.
std::string sha256(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  // The length is given because a digest may hold zero bytes, which would end a C string early.
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

// Speech made by espeak-ng, as the user interface would record it.
std::string spoken_wav(const std::string& dir, const std::string& words) {
  const std::string path = dir + "/speech.wav";
  // Both values stand in single quotes for the shell, so neither may contain one. The error output
  // joins the pipe to show up in the failure message.
  const std::string cmd = "espeak-ng -w '" + path + "' '" + words + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "";
  char buf[256];
  // Read to the end before pclose: closing the pipe early could kill the command on its next
  // write.
  std::string out;
  while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << "espeak-ng (install it with ./dev.sh setup): " << out;
  return fs::read_file(path).value_or("");
}

// Each test calls start() itself, since one has to put a file in the data directory first. Members
// are destroyed in reverse order, so the server object goes before the endpoint, keyring and
// directory it was started with.
class Stt : public ::testing::Test {
 protected:
  // `extra` is applied last and so wins over the keyring's variables and the endpoint's address. A
  // failed assertion leaves only this function; the calling test goes on.
  void start(testing::Env extra = {}) {
    ASSERT_TRUE(keyring.ok());
    testing::Env env = keyring.env();
    env["MORVALIX_OPENROUTER_URL"] = upstream.url();
    for (auto& [k, v] : extra) env[k] = v;
    server = testing::start_server(MORVALIX_SERVER_BIN, dir, env);
    settings = server.data_dir + "/stt.json";
  }
  // Text that is not JSON gives a discarded value here instead of a parse exception.
  nlohmann::json body(const testing::Response& r) { return nlohmann::json::parse(r.body, nullptr, false); }
  // Takes raw text rather than a JSON value, so that malformed bodies such as "{" can be sent too.
  testing::Response put(const std::string& json) { return server.call("PUT", "/v1/settings/stt", json); }
  testing::Response transcribe(const std::string& json) {
    return server.call("POST", "/v1/stt/transcriptions", json);
  }
  // Looks at the log and file as they are now, so it belongs after a test's last request of
  // interest. A missing stt.json reads as empty and passes.
  void expect_key_nowhere() {
    EXPECT_EQ(server.proc->stderr_text().find(kKey), std::string::npos) << "the key reached the log";
    EXPECT_EQ(fs::read_file(settings).value_or("").find(kKey), std::string::npos) << "the key reached stt.json";
  }

  testing::TempDir dir;
  testing::Keyring keyring;
  testing::HttpStandin upstream;
  testing::StartedServer server;
  // Path of stt.json; empty until start() has learned the server's data directory.
  std::string settings;
};

TEST_F(Stt, WithoutAKeyNothingIsSent) {
  start();
  auto r = server.call("GET", "/v1/settings/stt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"configured\":false,\"model\":\"x-ai/grok-stt-1.0\"}\n");
  r = transcribe(R"({"data":"UklGRg==","format":"wav"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(body(r)["code"], "stt_not_configured");
  EXPECT_EQ(upstream.count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(settings)) << "reading the status writes nothing";
}

TEST_F(Stt, SettingsKeepTheKeyInTheSecretStore) {
  start();
  auto r = put(std::string(R"({"key":")") + kKey + R"("})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r), nlohmann::json::parse(R"({"configured":true,"model":"x-ai/grok-stt-1.0","key_hint":"sk-abc…ijkl"})"));
  // The model is written out even though the request named only a key.
  EXPECT_EQ(fs::read_file(settings).value_or(""), R"({"model":"x-ai/grok-stt-1.0"})");
  EXPECT_EQ(keyring.lookup(kService, kItem), kKey);

  // A model alone keeps the key.
  r = put(R"({"model":"m2"})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(body(r)["configured"], true);
  EXPECT_EQ(body(r)["model"], "m2");
  // Compared as text, which also pins the member order, the closing newline and the ellipsis going
  // out as the character itself, not as a JSON escape.
  EXPECT_EQ(server.call("GET", "/v1/settings/stt").body,
            "{\"configured\":true,\"model\":\"m2\",\"key_hint\":\"sk-abc\u2026ijkl\"}\n");

  for (const std::string bad : {R"({"key":"bad key!"})", R"({"key":"short"})", R"({"key":5})", R"([])", "{",
                                R"({"model":true})"}) {
    r = put(bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(body(r)["code"], "invalid_request") << bad;
  }
  EXPECT_EQ(keyring.lookup(kService, kItem), kKey) << "a refused key changes nothing";

  // Removing the key leaves the model alone: "m2" from above stays, while key_hint goes from the
  // answer.
  r = put(R"({"key":""})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(body(r), nlohmann::json::parse(R"({"configured":false,"model":"m2"})"));
  EXPECT_EQ(keyring.lookup(kService, kItem), "");
  expect_key_nowhere();
}

TEST_F(Stt, TranscriptionGoesToTheEndpointWithTheKey) {
  start();
  ASSERT_EQ(put(std::string(R"({"key":")") + kKey + R"("})").status, 200);
  const std::string wav = spoken_wav(dir.path, "hello");
  ASSERT_GT(wav.size(), 44u) << "no speech";
  const std::string data = base64(wav);
  // The extra "id" must not reach the client: the answer below holds the text alone.
  upstream.script({StandinAnswer{.status = 200, .body = R"({"text":"hello","id":"x"})"}});

  nlohmann::ordered_json req = {{"data", data}, {"format", "wav"}, {"language", ""}};
  auto r = transcribe(req.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"text\":\"hello\"}\n");

  const auto seen = upstream.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/v1/audio/transcriptions");
  EXPECT_EQ(seen[0].header("Authorization").value_or(""), std::string("Bearer ") + kKey);
  EXPECT_EQ(seen[0].header("Content-Type").value_or(""), "application/json");
  // Members in their order, no language when it is empty, the audio as given.
  const std::string head = R"({"model":"x-ai/grok-stt-1.0","input_audio":{"data":")";
  // Closes both objects right after the format, so a language member sent after the audio would
  // fail the check.
  const std::string tail = R"(","format":"wav"}})";
  ASSERT_TRUE(seen[0].body.starts_with(head)) << seen[0].body.substr(0, 80);
  ASSERT_TRUE(seen[0].body.ends_with(tail)) << seen[0].body.substr(seen[0].body.size() - 80);
  // What lies between head and tail. The two assertions above must hold first, or the subtraction
  // could wrap around.
  const std::string sent = seen[0].body.substr(head.size(), seen[0].body.size() - head.size() - tail.size());
  EXPECT_EQ(sha256(unbase64(sent)), sha256(wav));

  // A language is passed on after the audio.
  upstream.script({StandinAnswer{.status = 200, .body = R"({"text":"hallo"})"}});
  r = transcribe(R"({"data":"UklGRg==","format":"mp3","language":"de"})");
  EXPECT_EQ(r.body, "{\"text\":\"hallo\"}\n");
  EXPECT_EQ(upstream.requests().back().body,
            R"({"model":"x-ai/grok-stt-1.0","input_audio":{"data":"UklGRg==","format":"mp3"},"language":"de"})");

  // `upstream` is the status the endpoint gives; `status` and `code` are what the client must get
  // for it.
  struct Case {
    int upstream;
    int status;
    std::string code;
  };
  // Only 402 and 429 keep their status; the other failures become 502. The 200 row is a success
  // whose body is not JSON.
  const Case cases[] = {
      {401, 502, "stt_key_rejected"}, {403, 502, "stt_key_rejected"},   {402, 402, "stt_credits_exhausted"},
      {429, 429, "stt_rate_limited"}, {500, 502, "stt_upstream_error"}, {200, 502, "stt_upstream_error"},
  };
  for (const auto& c : cases) {
    upstream.script({StandinAnswer{.status = c.upstream, .body = c.upstream == 200 ? "not json" : "{}"}});
    r = transcribe(R"({"data":"UklGRg==","format":"wav"})");
    EXPECT_EQ(r.status, c.status) << c.upstream;
    EXPECT_EQ(body(r)["code"], c.code) << c.upstream;
  }

  // A baseline, because the calls above have already been counted.
  const std::size_t sent_before = upstream.count();
  for (const std::string bad : {R"({"format":"wav"})", R"({"data":"UklGRg=="})", R"({"data":1,"format":"wav"})",
                                R"({"data":"UklGRg==","format":"wav","language":7})", "[]", "nope"}) {
    r = transcribe(bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(body(r)["code"], "invalid_request") << bad;
  }
  EXPECT_EQ(upstream.count(), sent_before) << "a refused body went out";
  expect_key_nowhere();
}

TEST_F(Stt, TranscriptionBodiesUpTo32MiB) {
  start();
  ASSERT_EQ(put(std::string(R"({"key":")") + kKey + R"("})").status, 200);
  // A standing answer instead of a script for single requests.
  upstream.fallback(StandinAnswer{.status = 200, .body = R"({"text":"long"})"});
  // Over the 1 MiB every other JSON route takes.
  const std::string data(3u << 20, 'A');
  auto r = transcribe(R"({"format":"wav","data":")" + data + "\"}");
  EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
  ASSERT_EQ(upstream.count(), 1u);
  EXPECT_NE(upstream.requests()[0].body.find(data), std::string::npos);

  // Too long is refused from the head, before a byte of the body is read.
  testing::Conn c(server.addr);
  c.send("POST /v1/stt/transcriptions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + server.token +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string((32u << 20) + 1) + "\r\n\r\n");
  EXPECT_EQ(c.read_response().status, 413);
  EXPECT_EQ(upstream.count(), 1u);
}

TEST_F(Stt, KeyOfAnEarlierVersionMovesOutOfTheFile) {
  // Must be the directory the server will use under `dir`, and the file must be there before
  // start().
  const std::string data_dir = dir.path + "/morvalix";
  std::filesystem::create_directories(data_dir);
  ASSERT_TRUE(fs::write_file_atomic(data_dir + "/stt.json",
                                    std::string(R"({"model":"openai/gpt-4o-mini-transcribe","key":")") + kKey + "\"}")
                  .has_value());
  start();
  auto r = server.call("GET", "/v1/settings/stt");
  ASSERT_EQ(r.status, 200) << r.body;
  // The status names the default model although the file keeps the older name, as checked below:
  // the two may differ after the move.
  EXPECT_EQ(body(r), nlohmann::json::parse(R"({"configured":true,"model":"x-ai/grok-stt-1.0","key_hint":"sk-abc…ijkl"})"));
  EXPECT_EQ(keyring.lookup(kService, kItem), kKey);
  EXPECT_EQ(fs::read_file(settings).value_or(""), R"({"model":"openai/gpt-4o-mini-transcribe"})");
  expect_key_nowhere();

  upstream.script({StandinAnswer{.status = 200, .body = R"({"text":"still works"})"}});
  // No key was put in this test, so the header checked below can only come from the moved one.
  r = transcribe(R"({"data":"UklGRg==","format":"wav"})");
  EXPECT_EQ(r.body, "{\"text\":\"still works\"}\n");
  EXPECT_EQ(upstream.requests().at(0).header("Authorization").value_or(""), std::string("Bearer ") + kKey);
}

// Does without the fixture, which would bring a working keyring. The bus address names a socket
// path in the fresh directory where nothing listens.
TEST(SttWithoutSecretService, AnswersUnavailableAndLogsOnce) {
  testing::TempDir dir;
  testing::HttpStandin upstream;
  auto server = testing::start_server(
      MORVALIX_SERVER_BIN, dir,
      {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.path + "/no-bus"}, {"MORVALIX_OPENROUTER_URL", upstream.url()}});
  // Asked twice, so that a warning logged per request would show up.
  for (int i = 0; i < 2; ++i) {
    auto r = server.call("GET", "/v1/settings/stt");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(nlohmann::json::parse(r.body, nullptr, false)["code"], "keychain_unavailable");
  }
  auto r = server.call("PUT", "/v1/settings/stt", std::string(R"({"key":")") + kKey + "\"}");
  EXPECT_EQ(r.status, 503);
  r = server.call("POST", "/v1/stt/transcriptions", R"({"data":"UklGRg==","format":"wav"})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(upstream.count(), 0u);
  // No clear-text fallback: nothing was written.
  EXPECT_FALSE(std::filesystem::exists(server.data_dir + "/stt.json"));
  const std::string log = server.proc->stderr_text();
  const auto first = log.find("keychain unavailable");
  EXPECT_NE(first, std::string::npos) << log;
  // `first` points at "keychain", behind its own "WARN ", so this search can only find a later
  // line. Four requests have met the missing store by now.
  EXPECT_EQ(log.find("WARN keychain unavailable", first + 1), std::string::npos) << "logged more than once:\n" << log;
  EXPECT_EQ(log.find(kKey), std::string::npos);
  // The missing store affects the speech routes, not the server's health.
  EXPECT_EQ(server.call("GET", "/v1/health").status, 200);
}

}  // namespace
}  // namespace morvalix::e2e
