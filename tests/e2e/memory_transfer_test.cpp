// The memory archive through the real morvalix-server binary: the export of
// an installation and of one project, its Markdown zip, the import into a
// second server with a project mapping (twice), the refusals of the import
// route, and the memory scope of backup copies.
#include <zip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"
#include "tests/support/standin.h"

namespace morvalix::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::StartedServer;
using testing::TempDir;
namespace fsys = std::filesystem;

// Equals 21 * 1024 * 1024 bytes. The limit test sends a body of exactly this size, which must be
// taken, and one a byte longer, which must be refused.
constexpr std::size_t kMaxImportBody = 22020096;
// An archive with this many records plus one must be refused however few bytes it takes.
constexpr std::size_t kMaxImportRecords = 20000;

// One server in its own temporary folder, with helpers that send the requests the tests repeat. A
// helper that gets an unexpected status records a failure without stopping the test and returns an
// empty value, so callers that depend on the value assert on it themselves.
struct Server {
  Server() : s(testing::start_server(MORVALIX_SERVER_BIN, dir)) {}

  std::string project(const std::string& name) {
    // The folder is made before the request, so the path sent to the server exists inside this
    // server's own temporary directory.
    const auto folder = fsys::path(dir.path) / name;
    fsys::create_directories(folder);
    auto r = s.call("POST", "/v1/projects", json{{"path", folder.string()}, {"name", name}}.dump());
    EXPECT_EQ(r.status / 100, 2) << r.body;
    return r.status / 100 == 2 ? json::parse(r.body).at("id").get<std::string>() : "";
  }
  // An empty project id means a global memory: the scope changes and project_id is left out of the
  // body altogether.
  std::string memory(const std::string& project, const std::string& text, const std::string& kind = "fact") {
    json body = {{"kind", kind}, {"text", text}, {"scope", project.empty() ? "global" : "project"}};
    if (!project.empty()) body["project_id"] = project;
    auto r = s.call("POST", "/v1/memories", body.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? json::parse(r.body).at("id").get<std::string>() : "";
  }
  // The texts of the project-scoped memories alone; a global one in the same listing is dropped.
  // Being a set, the result compares without regard to order, and two memories with equal text
  // would count as one.
  std::set<std::string> texts(const std::string& project) {
    auto r = s.call("GET", "/v1/memories?project_id=" + project);
    EXPECT_EQ(r.status, 200) << r.body;
    std::set<std::string> out;
    if (r.status != 200) return out;
    const json body = json::parse(r.body);
    for (const auto& m : body.at("memories")) {
      if (m.value("scope", "") == "project") out.insert(m.at("text").get<std::string>());
    }
    return out;
  }
  // The query is appended as it stands, so it must bring its own question mark. After a failed
  // request the result is a null value, on which at() throws and so ends the test.
  json exported(const std::string& query = "") {
    auto r = s.call("GET", "/v1/memory/export" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? json::parse(r.body) : json();
  }
  // Takes the raw body rather than a json value, so that a test can send malformed JSON, a
  // repeated member or an exact number of bytes.
  testing::Response import(const std::string& body) { return s.call("POST", "/v1/memory/import", body); }

  // Must stay declared before s: members are initialised in this order and the server is started
  // in this folder. Destruction runs the other way, so the folder outlives the server handle.
  TempDir dir;
  StartedServer s;
};

// Header names are compared without regard to case, as HTTP asks. The first match wins, and an
// absent header gives an empty string.
std::string header(const testing::Response& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

// Reads an archive held in memory into a map from entry name to content. An archive that cannot be
// opened records a failure and gives an empty map.
std::map<std::string, std::string> unzip(const std::string& bytes) {
  std::map<std::string, std::string> out;
  zip_error_t err;
  zip_error_init(&err);
  // The zero tells libzip not to free the buffer. The source reads straight from the bytes of the
  // caller's string, which therefore has to live until zip_close below.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* za = src != nullptr ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err) : nullptr;
  EXPECT_NE(za, nullptr) << zip_error_strerror(&err);
  zip_error_fini(&err);
  if (za == nullptr) {
    // A successful zip_open_from_source takes over the source and zip_close releases it; after a
    // failed open it still belongs to this function.
    if (src != nullptr) zip_source_free(src);
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, i, 0, &st);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
    // Sized from the entry's uncompressed length. An entry that cannot be opened keeps these NUL
    // bytes, so a check of its text fails.
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, i, 0);
    if (f != nullptr) {
      zip_fread(f, data.data(), data.size());
      zip_fclose(f);
    }
    out[st.name] = data;
  }
  zip_close(za);
  return out;
}

TEST(MemoryTransfer, ExportsImportsIntoASecondServerAndRefuses) {
  Server one;
  ASSERT_FALSE(one.s.token.empty()) << one.s.proc->stderr_text();

  // A fresh installation: nothing but the memory settings it starts with.
  json empty = one.exported();
  EXPECT_EQ(empty.at("schema_version"), 1);
  // Walks the members instead of naming them, so a member added to the export later is also
  // required to start as an empty array, or this test has to be told about it.
  for (const auto& [name, value] : empty.items()) {
    if (name == "schema_version") continue;
    if (name == "settings") {
      EXPECT_EQ(value.size(), 4u) << value.dump();
      continue;
    }
    EXPECT_EQ(value, json::array()) << name;
  }

  const std::string a = one.project("alpha");
  const std::string c = one.project("gamma");
  ASSERT_FALSE(a.empty());
  one.memory("", "Answer in short sentences", "preference");
  one.memory(a, "The billing service deploys on fridays");
  one.memory(a, "Alpha keeps its api under src/api");
  // Its id is kept because this memory is deleted again below. It must then be missing from the
  // records and show up as alpha's one tombstone.
  const std::string gone = one.memory(a, "Alpha once used ftp for deploys");
  one.memory(c, "Gamma stores its data in postgres");
  ASSERT_EQ(one.s.call("DELETE", "/v1/memories/" + gone).status, 204);

  json whole = one.exported();
  // Five memories were written and one deleted: one global, two of alpha and one of gamma remain.
  EXPECT_EQ(whole.at("records").size(), 4u);
  EXPECT_EQ(whole.at("projects").size(), 2u);
  json alpha = one.exported("?project_id=" + a + "&format=json");
  ASSERT_EQ(alpha.at("projects").size(), 1u);
  EXPECT_EQ(alpha.at("projects")[0].at("id"), a);
  EXPECT_EQ(alpha.at("records").size(), 2u) << "no global records, no other project";
  for (const auto& r : alpha.at("records")) EXPECT_EQ(r.at("project_id"), a);
  ASSERT_EQ(alpha.at("tombstones").size(), 1u);

  auto md = one.s.call("GET", "/v1/memory/export?format=markdown");
  ASSERT_EQ(md.status, 200) << md.body;
  EXPECT_EQ(header(md, "Content-Type"), "application/zip");
  auto files = unzip(md.body);
  // One file for the global memories and one for each of the two projects. Looking up a missing
  // name in the map gives an empty string, so the checks below fail instead of throwing.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_TRUE(files["global.md"].starts_with("# Global\n\n")) << files["global.md"];
  EXPECT_NE(files["project-2.md"].find("The billing service deploys on fridays"), std::string::npos);
  EXPECT_TRUE(files["project-3.md"].starts_with("# gamma\n\n")) << files["project-3.md"];
  EXPECT_EQ(one.s.call("GET", "/v1/memory/export?format=xml").body, "{\"code\":\"invalid_request\"}\n");
  auto unknown = one.s.call("GET", "/v1/memory/export?project_id=nope");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "{\"code\":\"project_not_found\"}\n");

  // The alpha record under src/api carries a file fingerprint, and a link
  // with a weight written to more digits than a double holds.
  std::string api_id;
  // The id is found through the text, in the export itself, because it has to match the archive
  // that is altered next.
  for (const auto& r : alpha.at("records")) {
    if (r.at("text") == "Alpha keeps its api under src/api") api_id = r.at("id");
  }
  ASSERT_FALSE(api_id.empty());
  alpha["file_fingerprints"].push_back(
      {{"memory_id", api_id}, {"project_id", a}, {"path", "src/api/**"}, {"revision", 1}, {"digest", "scope"}});
  // The weight is a placeholder string for now. A json number would be stored as a double and
  // written back in its shortest form, 0.1, losing the extra digits this link is meant to carry.
  alpha["links"].push_back({{"from_memory", api_id}, {"to_type", "path"}, {"to_ref", "src/api/**"},
                            {"relation", "applies_to"}, {"origin", "user"}, {"weight", "WEIGHT"}});
  alpha["links"].push_back({{"from_memory", api_id}, {"to_type", "path"}, {"to_ref", "src/api/weights"},
                            {"relation", "applies_to"}, {"origin", "user"}, {"weight", 0.6428571428571429}});
  std::string archive = alpha.dump();
  // Eight characters are the word WEIGHT with its two quotes, so a bare number takes the place of
  // the whole string.
  archive.replace(archive.find("\"WEIGHT\""), 8, "0.1000000000000000055511");

  Server two;
  ASSERT_FALSE(two.s.token.empty()) << two.s.proc->stderr_text();
  const std::string b = two.project("beta");
  // Taken after beta was created, since a project is part of the export, and kept as raw text so
  // that the comparison after the refusals covers every byte.
  const std::string before = two.s.call("GET", "/v1/memory/export").body;

  struct Refusal {
    const char* name;
    std::string body;
    int status;
    std::string code;
  };
  std::string tokens = archive;
  // Twelve is the length of the searched text, so the insertion lands just inside the opening
  // brace of the first record and adds a member there without replacing anything.
  tokens.replace(tokens.find("\"records\":[{") + 12, 0, R"("tokens":"x",)");
  std::string v2 = archive;
  v2.replace(v2.find("\"schema_version\":1"), 18, "\"schema_version\":2");
  // The api record's id, written as the archive carries it, made unclean.
  auto with_id = [&](const std::string& id) {
    std::string out = R"({"archive":)" + archive + R"(,"projects":{")" + a + R"(":")" + b + R"("}})";
    // The opening quote before id matters: the fingerprint's memory_id member carries the same
    // value and would match without it. Only the record's own id is changed; the link and the
    // fingerprint go on naming the old one.
    const std::string written = "\"id\":\"" + api_id + "\"";
    out.replace(out.find(written), written.size(), "\"id\":\"" + id + "\"");
    return out;
  };
  // The codes differ by what is wrong. A body that is not an acceptable JSON object, including one
  // with a repeated member, 600 nested arrays or an escaped NUL, gives invalid_request; a readable
  // body whose archive or mapping does not fit gives a memory_import code. The doubled backslashes
  // put the escape itself into the body, for the server to decode.
  const Refusal refusals[] = {
      {"id holding a NUL", with_id("x\\u0000y"), 400, "invalid_request"},
      {"id holding a control character", with_id("x\\u001by"), 400, "memory_import_invalid"},
      {"id holding a C1 control", with_id("x\\u0085y"), 400, "memory_import_invalid"},
      {"id holding a slash", with_id("../x"), 400, "memory_import_invalid"},
      {"unmapped project missing here", R"({"archive":)" + archive + "}", 400, "memory_import_project_required"},
      {"generated column", R"({"archive":)" + tokens + R"(,"projects":{")" + a + R"(":")" + b + R"("}})", 400,
       "memory_import_invalid"},
      {"schema version 2", R"({"archive":)" + v2 + R"(,"projects":{")" + a + R"(":")" + b + R"("}})", 400,
       "memory_import_version"},
      {"request member the format lacks", R"({"archive":{"schema_version":1},"mode":"merge"})", 400,
       "memory_import_invalid"},
      {"archive member the format lacks", R"({"archive":{"schema_version":1,"notes":[]}})", 400,
       "memory_import_invalid"},
      {"not an object", "[]", 400, "invalid_request"},
      {"not JSON", "{\"archive\":", 400, "invalid_request"},
      {"repeated member", R"({"archive":{"schema_version":1},"archive":{"schema_version":1}})", 400, "invalid_request"},
      {"nested too deep", R"({"archive":{"schema_version":1},"projects":{"x":)" + std::string(600, '[') +
                              std::string(600, ']') + "}}",
       400, "invalid_request"},
  };
  for (const auto& r : refusals) {
    auto got = two.import(r.body);
    EXPECT_EQ(got.status, r.status) << r.name << ": " << got.body;
    EXPECT_EQ(got.body, "{\"code\":\"" + r.code + "\"}\n") << r.name;
  }
  EXPECT_EQ(two.s.call("GET", "/v1/memory/export").body, before) << "refusals change nothing";

  // The mapping sends the archive's project, known by its id on the first server, to beta on the
  // second. The same string is imported twice below.
  const std::string mapped = R"({"archive":)" + archive + R"(,"projects":{")" + a + R"(":")" + b + R"("}})";
  auto first = two.import(mapped);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(json::parse(first.body), (json{{"imported", 2}, {"skipped", 0}}));
  EXPECT_EQ(two.texts(b), (std::set<std::string>{"The billing service deploys on fridays",
                                                 "Alpha keeps its api under src/api"}));
  json beta = two.exported("?project_id=" + b);
  // The deletion travels with the archive, and both the tombstone and the fingerprint must name
  // beta's id instead of alpha's.
  ASSERT_EQ(beta.at("tombstones").size(), 1u);
  EXPECT_EQ(beta.at("tombstones")[0].at("scope_key"), b);
  ASSERT_EQ(beta.at("file_fingerprints").size(), 1u);
  EXPECT_EQ(beta.at("file_fingerprints")[0].at("project_id"), b);
  // Counts the links that were checked. Without it the loop would pass just as well if the import
  // had dropped both of them.
  int found = 0;
  for (const auto& l : beta.at("links")) {
    if (l.at("origin") != "user") continue;
    // The database keeps the double that the decimal text names, and its
    // export names that double again.
    if (l.at("to_ref") == "src/api/**") {
      ++found;
      EXPECT_EQ(l.at("weight").get<double>(), 0.1);
    }
    if (l.at("to_ref") == "src/api/weights") {
      ++found;
      EXPECT_EQ(l.at("weight").get<double>(), 0.6428571428571429);
    }
  }
  EXPECT_EQ(found, 2) << beta.at("links").dump();
  // Looks at the raw response, because parsing would hide the spelling: a number written with more
  // digits can read back as the same double.
  EXPECT_NE(two.s.call("GET", "/v1/memory/export?project_id=" + b).body.find("\"weight\":0.6428571428571429"),
            std::string::npos);

  // The same records again: both are already there, so they count as skipped and none is imported
  // a second time.
  auto again = two.import(mapped);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(json::parse(again.body), (json{{"imported", 0}, {"skipped", 2}}));
  // The version is the one member an archive needs here; without records the import succeeds and
  // counts nothing.
  auto bare = two.import(R"({"archive":{"schema_version":1}})");
  EXPECT_EQ(bare.body, "{\"imported\":0,\"skipped\":0}\n");
}

TEST(MemoryTransfer, ImportBodyHasItsOwnLimit) {
  Server one;
  ASSERT_FALSE(one.s.token.empty()) << one.s.proc->stderr_text();
  // Larger than any other JSON route takes, and still read.
  std::string big = R"({"archive":{"schema_version":1},"projects":{"pad":")" + std::string(2 << 20, 'x') + "\"}}";
  auto ok = one.import(big);
  EXPECT_EQ(ok.status, 200) << ok.body.substr(0, 200);
  const std::string before = one.s.call("GET", "/v1/memory/export").body;
  // The largest body taken, and one byte more: refused before it is read.
  const std::string archive = R"({"archive":{"schema_version":1,"records":[]}})";
  // Spaces after a JSON value are allowed, so they bring the body to an exact size without
  // changing what it says.
  std::string largest = archive + std::string(kMaxImportBody - archive.size(), ' ');
  auto at_limit = one.import(largest);
  EXPECT_EQ(at_limit.status, 200) << at_limit.body.substr(0, 200);
  EXPECT_EQ(at_limit.body, "{\"imported\":0,\"skipped\":0}\n");
  // Carries a record on purpose: if this body were imported in spite of its size, the final
  // comparison of exports would show it.
  std::string over = R"({"archive":{"schema_version":1,"records":[{"id":"n","scope":"global","kind":"fact","text":"never"}]}})";
  over += std::string(kMaxImportBody + 1 - over.size(), ' ');
  auto refused = one.import(over);
  EXPECT_EQ(refused.status, 413) << refused.body.substr(0, 200);
  EXPECT_EQ(refused.body, "{\"code\":\"memory_import_too_large\"}\n");
  // Small records pack many into few bytes: their number has a limit too.
  std::string many = R"({"archive":{"schema_version":1,"records":[)";
  // Counts from 0 up to and including the limit, which makes 20001 records. At under 100 bytes
  // each they stay far below the body limit, so only their number can cause the refusal.
  for (std::size_t i = 0; i <= kMaxImportRecords; ++i) {
    if (i > 0) many += ',';
    many += R"({"id":"n)" + std::to_string(i) + R"(","scope":"global","kind":"fact","text":"note )" +
            std::to_string(i) + R"("})";
  }
  many += "]}}";
  auto too_many = one.import(many);
  EXPECT_EQ(too_many.status, 413) << too_many.body.substr(0, 200);
  EXPECT_EQ(too_many.body, "{\"code\":\"memory_import_too_large\"}\n");
  EXPECT_EQ(one.s.call("GET", "/v1/memory/export").body, before) << "nothing written";
}

// An import holds the single writer for seconds: reads are answered beside
// it at once, a new event stream opens, and a chat run started meanwhile
// waits for the writer and completes.
TEST(MemoryTransfer, ReadsAndRunsGoOnDuringALargeImport) {
  Server one;
  ASSERT_FALSE(one.s.token.empty()) << one.s.proc->stderr_text();
  const std::string standin = one.dir.path + "/standin";
  fsys::create_directories(standin);
  testing::write_file(standin + "/role/1", testing::assistant("Noted."));
  const std::string p = one.project("alpha");
  ASSERT_EQ(one.s.call("PUT", "/v1/settings/memory", json{{"auto", false}, {"budget_chars", 12000}}.dump()).status,
            200);
  ASSERT_EQ(one.s.call("PUT", "/v1/threads/t1", json{{"project_id", p}, {"provider", "claude"}, {"title", "t"}}.dump())
                .status / 100,
            2);
  // Declared after the server, so it is destroyed before the server it talks to.
  testing::StandinRunner runner(one.s, one.dir.path, standin, MORVALIX_RUNNER_BIN, MORVALIX_STANDIN_PATH);

  json archive = {{"schema_version", 1}, {"projects", json::array({{{"id", "A"}, {"name", "archived"}}})}};
  json records = json::array();
  // Each text holds its own number and so is unique, while the other numbers recur: record 317
  // speaks of service 6 (317 % 311) and release 45 (317 / 7). 3000 records stay well within the
  // limit on their number.
  for (int i = 0; i < 3000; ++i) {
    records.push_back({{"id", "import-" + std::to_string(i)},
                       {"scope", "project"},
                       {"project_id", "A"},
                       {"kind", i % 2 == 0 ? "fact" : "decision"},
                       {"status", "verified"},
                       {"origin", "user"},
                       {"text", "Imported note " + std::to_string(i) + ": service " + std::to_string(i % 311) +
                                    " clears the deploy cache after release " + std::to_string(i / 7)}});
  }
  archive["records"] = records;
  const std::string body = json{{"archive", archive}, {"projects", {{"A", p}}}}.dump();

  // The one value both threads touch while the import runs. The response itself is read only after
  // join, so it needs no lock.
  std::atomic<bool> finished = false;
  testing::Response imported;
  std::thread importer([&] {
    imported = one.s.call("POST", "/v1/memory/import", body);
    finished = true;
  });
  // Gives the import time to get under way, so that the requests below meet it at work.
  std::this_thread::sleep_for(1s);
  const auto asked = std::chrono::steady_clock::now();
  auto health = one.s.call("GET", "/v1/health");
  const auto health_took = std::chrono::steady_clock::now() - asked;
  const auto streamed = std::chrono::steady_clock::now();
  // The stream is opened before the run is posted, so that the run's events arrive on it. The
  // request is written by hand and read only up to the blank line after the headers, because the
  // body stays open.
  testing::Conn events(one.s.addr);
  events.send("GET /v1/events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + one.s.token + "\r\n\r\n");
  const std::string head = events.read_until("\r\n\r\n", 20s);
  const auto events_took = std::chrono::steady_clock::now() - streamed;
  // Read before the run is posted, since that request may itself have to wait until the import is
  // over.
  const bool during = !finished;
  auto started = one.s.call("POST", "/v1/runs",
                            json{{"client_request_id", "req-1"}, {"thread_id", "t1"}, {"provider", "claude"},
                                 {"text", "hello"}}
                                .dump());
  // Comes before the first assertion after the thread was started: a failed ASSERT returns from
  // the test, and destroying a thread that is still joinable ends the whole process.
  importer.join();

  EXPECT_TRUE(during) << "the import ended before the reads: make it larger";
  EXPECT_EQ(health.status, 200) << health.body;
  EXPECT_LT(health_took, 1s);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  // The stream's head does not wait for the import's write: its
  // subscription does, on the bus's worker, and the stream goes on after.
  // `during` was read after the head came, so the head came first.
  EXPECT_TRUE(during) << "the head waited " << std::chrono::duration<double>(events_took).count() << " s";
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(json::parse(imported.body), (json{{"imported", 3000}, {"skipped", 0}}));
  ASSERT_EQ(started.status, 202) << started.body;
  const std::string run = json::parse(started.body).at("run_id").get<std::string>();
  // This test starts a single run, so the first completion on the stream must be its own; the text
  // read up to there is searched for the run's id.
  const std::string seen = events.read_until("\"run.completed\"", 30s);
  EXPECT_NE(seen.find(run), std::string::npos) << seen.substr(0, 2000) << runner.stderr_text();
  EXPECT_NE(seen.find("\"run.completed\""), std::string::npos) << runner.stderr_text();
}

TEST(MemoryTransfer, MemoryBackupsWriteTheArchive) {
  Server one;
  ASSERT_FALSE(one.s.token.empty()) << one.s.proc->stderr_text();
  const std::string a = one.project("alpha");
  one.memory(a, "Backups keep the memory of alpha");
  TempDir dest;
  auto put = one.s.call("PUT", "/v1/settings/backups",
                        json{{"folder", dest.path}, {"scope", "memory"}, {"time", "04:15"}, {"daily", 5},
                             {"pre_migration", 2}}
                            .dump());
  ASSERT_EQ(put.status, 200) << put.body;
  json status;
  // Asks every 50 ms, 200 times at most, so about ten seconds, and leaves the last answer in
  // status for the checks below. Running out of time is not reported here.
  auto settle = [&] {
    for (int i = 0; i < 200; ++i) {
      status = json::parse(one.s.call("GET", "/v1/backups").body);
      if (!status["copy"]["running"].get<bool>()) return;
      std::this_thread::sleep_for(50ms);
    }
  };
  // A snapshot starts a copy of its own; the copy route then makes another.
  ASSERT_EQ(one.s.call("POST", "/v1/backups").status, 200);
  // The first copy has to be finished before the next is requested, so that the two do not
  // overlap.
  settle();
  auto copy = one.s.call("POST", "/v1/backups/copy");
  ASSERT_EQ(copy.status, 200) << copy.body;
  settle();
  EXPECT_EQ(status["copy"]["folder"], dest.path) << status.dump();
  EXPECT_EQ(status["copy"]["scope"], "memory") << status.dump();
  EXPECT_FALSE(status["copy"].contains("error")) << status.dump();

  std::vector<std::string> names;
  for (const auto& e : fsys::directory_iterator(dest.path)) names.push_back(e.path().filename().string());
  // A directory is listed in no particular order; sorting puts the daily file before the weekly
  // one.
  std::sort(names.begin(), names.end());
  // Two copies were made, yet the folder must end up with one daily and one weekly file.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[0].starts_with("morvalix-memory-daily-") && names[0].ends_with("Z.json")) << names[0];
  EXPECT_TRUE(names[1].starts_with("morvalix-memory-weekly-") && names[1].ends_with("Z.json")) << names[1];
  std::string bytes[2];
  for (int i = 0; i < 2; ++i) {
    std::ifstream in(fsys::path(dest.path) / names[i]);
    bytes[i].assign(std::istreambuf_iterator<char>(in), {});
  }
  // With equal bytes it is enough to parse one of the two below.
  EXPECT_EQ(bytes[0], bytes[1]);
  json archive = json::parse(bytes[0]);
  EXPECT_EQ(archive.at("schema_version"), 1);
  ASSERT_EQ(archive.at("records").size(), 1u);
  EXPECT_EQ(archive.at("records")[0].at("text"), "Backups keep the memory of alpha");
  EXPECT_EQ(archive.at("projects")[0].at("id"), a);
}

}  // namespace
}  // namespace morvalix::e2e
