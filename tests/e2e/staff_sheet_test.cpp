// Staff datasets and folders through the real programs: the server, the real
// runner whose claude is the stand-in. A routine run's agent calls
// append_row over "/mcp" with its own token and the rows land in a workbook
// of its folder, read back with openpyxl; the user lists and reads the
// folder's files and images through the staff routes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "common/fs/fs.h"
#include "tests/e2e/helpers.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"
#include "tests/support/standin.h"

namespace morvalix::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fsys = std::filesystem;

// Kept as text, since create() parses it into the schedule of each agent it makes.
const std::string kDaily = R"({"kind":"daily","at":"09:00","tz":"Europe/Berlin"})";

// Gives the 32 raw digest bytes, not hex, as they are only compared with each other. An unreadable
// file counts as empty data, so it yields the digest of the empty string, not an error.
std::string sha256(const std::string& path) {
  const std::string data = fs::read_file(path).value_or("");
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), n);
}

// Runs a Python script with openpyxl; answers its standard output.
std::string python(const std::string& dir, const std::string& script) {
  // The script file is overwritten on each call. Python's error output is joined to its standard
  // output, so a traceback shows up in the returned text and in the failure message.
  const std::string file = dir + "/script.py";
  std::ofstream(file) << "import openpyxl, json\n" << script;
  std::string out;
  FILE* p = ::popen(("/usr/bin/python3 " + file + " 2>&1").c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[4096];
  // Reads until fread returns 0, so the script can't block on a full pipe before pclose collects
  // its exit status.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  return out;
}

// The server's peak resident memory so far, in KiB.
long peak_kib(pid_t pid) {
  // VmHWM is a high-water mark: it keeps the highest value even after memory is given back. The
  // difference between two readings is therefore how far the peak rose in between.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // Six characters are the length of "VmHWM:"; stol skips the blanks after it and stops at the
    // unit.
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Sets the access and modification time to a chosen second since the epoch, so a test decides the
// age order of its files, not the speed at which they were written.
void write(const std::string& path, const std::string& data, std::time_t mtime) {
  fsys::create_directories(fsys::path(path).parent_path());
  // The temporary stream is flushed and closed at the end of this statement. That has to come
  // before utimensat, or a late write would replace the chosen time.
  std::ofstream(path, std::ios::binary) << data;
  const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Each test gets a fresh fixture, so its own temporary directory and its own server. The runner is
// left to the test that needs an agent run; the other tests talk to the server alone.
class StaffSheet : public ::testing::Test {
 protected:
  void SetUp() override { s = testing::start_server(MORVALIX_SERVER_BIN, dir); }
  // The runner goes first, while the server it was built on is still up; then the server is asked
  // to stop and given up to 20 seconds.
  void TearDown() override {
    runner.reset();
    s.proc->signal(SIGTERM);
    s.proc->wait(20s);
  }

  // A wrong status is recorded but doesn't end the test. Parsing has exceptions switched off, so a
  // body that isn't JSON gives a discarded value here instead of throwing.
  json ok(const testing::Response& r, int status) {
    EXPECT_EQ(r.status, status) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  std::string project() {
    const std::string folder = dir.path + "/shop";
    fsys::create_directories(folder);
    return ok(s.call("POST", "/v1/projects", json{{"path", folder}}.dump()), 201).value("id", "");
  }
  // Returns the raw response, because callers expect 201 for good outputs and 400 for bad ones.
  testing::Response create(const std::string& project, const json& outputs) {
    return s.call("POST", "/v1/projects/" + project + "/staff",
                  json{{"name", "Scout"}, {"provider", "claude"}, {"schedule", json::parse(kDaily)}, {"outputs", outputs}}
                      .dump());
  }
  std::string append_row(int n, const json& args) {
    const std::string token = testing::read_file(standin + "/role-runs/" + std::to_string(n) + "/mcp_token");
    auto r = testing::request(s.addr, "POST", "/mcp",
                              {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                              json{{"jsonrpc", "2.0"},
                                   {"id", 1},
                                   {"method", "tools/call"},
                                   {"params", {{"name", "append_row"}, {"arguments", args}}}}
                                  .dump());
    EXPECT_EQ(r.status, 200) << r.body;
    const json v = json::parse(r.body, nullptr, false);
    // A protocol error has no result; the whole answer is returned so the failed comparison shows
    // it.
    if (!v.contains("result")) return v.dump();
    return v["result"]["content"][0].value("text", "");
  }

  testing::TempDir dir;
  testing::StartedServer s;
  // Built from dir.path, so dir must stay declared above it: members are initialised in order of
  // declaration.
  std::string standin = dir.path + "/standin";
  std::unique_ptr<testing::StandinRunner> runner;
};

TEST_F(StaffSheet, ARunsRowsLandInTheAgentsWorkbookAndNoLinkOrBombIsFollowed) {
  runner = std::make_unique<testing::StandinRunner>(s, dir.path, standin, MORVALIX_RUNNER_BIN, MORVALIX_STANDIN_PATH);
  const json agent = ok(create(project(), json::parse(R"([{"name":"App","integration":"app"},
      {"name":"Keywords","integration":"xlsx","settings":{"file":"keywords.xlsx"}}])")),
                        201);
  const std::string id = agent.value("id", "");
  // No run yet: the folder is missing, and lists nothing.
  const json empty = ok(s.call("GET", "/v1/staff/agents/" + id + "/files"), 200);
  EXPECT_EQ(empty.at("files"), json::array());
  const std::string folder = empty.value("path", "");
  ASSERT_FALSE(folder.empty());

  const std::string routine = ok(s.call("GET", "/v1/staff/agents"), 200).at(0).at("routines").at(0).at("id");
  ok(s.call("POST", "/v1/staff/routines/" + routine + "/run"), 202);
  // Run 1 must have its input before append_row(1, ...) reads that run's token.
  ASSERT_FALSE(runner->input_text(1).empty());

  const std::string book = folder + "/keywords.xlsx";
  // The dataset was created as "Keywords" and is addressed here as "keywords": the name matches
  // whatever its case. The workbook doesn't exist yet, so this call creates it, with the columns
  // as its first row.
  EXPECT_EQ(append_row(1, json::parse(R"({"dataset":"keywords","columns":["kw","vol","ok"],"values":["shoes",120,true]})")),
            "Row added to " + book);
  // Dumping the cells as JSON shows their types too: 120 must come back as a number and true as a
  // boolean, not as text.
  EXPECT_EQ(python(dir.path, "wb = openpyxl.load_workbook('" + book +
                                 "')\nprint(wb.sheetnames, json.dumps([list(r) for r in wb['Sheet1'].iter_rows("
                                 "values_only=True)]))\n"),
            "['Sheet1'] [[\"kw\", \"vol\", \"ok\"], [\"shoes\", 120, true]]\n");
  // Comparing digests shows that a refused call leaves the file byte for byte as it was, which
  // comparing rows would not.
  const std::string before = sha256(book);
  struct Case {
    json args;
    std::string want;
  };
  // The first case sends the right columns in another order, which counts as different. App is an
  // output of this agent, but not a dataset, so it gets the same answer as a name that doesn't
  // exist.
  const Case refused[] = {
      {json::parse(R"({"dataset":"Keywords","columns":["vol","kw","ok"],"values":[1,"x",false]})"),
       R"(sheet_columns_differ: Sheet1 has columns ["kw" "vol" "ok"]; send the same columns in the same order)"},
      {json::parse(R"({"dataset":"Nosuch","columns":["kw"],"values":["x"]})"),
       "dataset_unknown: you have no dataset called Nosuch; use the names listed in your instructions"},
      {json::parse(R"({"dataset":"App","columns":["kw"],"values":["x"]})"),
       "dataset_unknown: you have no dataset called App; use the names listed in your instructions"},
  };
  for (const auto& c : refused) EXPECT_EQ(append_row(1, c.args), c.want) << c.args.dump();
  EXPECT_EQ(sha256(book), before);
  EXPECT_EQ(append_row(1, json::parse(R"({"dataset":"KEYWORDS","columns":["kw","vol","ok"],"values":["hats",null,false]})")),
            "Row added to " + book);

  // A link in the workbook's place: the file it points at stays as it was.
  const std::string outside = dir.path + "/bashrc";
  write(outside, "export PATH=/usr/bin\n", 1000);
  // The good workbook is kept under another name, as the archive further down is built from it.
  fsys::rename(book, folder + "/kept.xlsx");
  fsys::create_symlink(outside, book);
  const std::string linked =
      append_row(1, json::parse(R"({"dataset":"Keywords","columns":["kw","vol","ok"],"values":["x",1,true]})"));
  EXPECT_FALSE(linked.starts_with("Row added")) << linked;
  EXPECT_EQ(fs::read_file(outside).value_or(""), "export PATH=/usr/bin\n");
  // The link itself must survive too: replacing it with a new workbook would also spare the
  // target.
  EXPECT_TRUE(fsys::is_symlink(book));

  // A small archive whose sheet unpacks to 1 GiB is refused before it is read.
  fsys::remove(book);
  // Copies every member of the good workbook except its sheet, which becomes 1024 blocks of 1 MiB
  // of spaces. The link had to be removed first, or opening the path for writing would have
  // overwritten its target.
  python(dir.path, "import zipfile\n"
                   "src = zipfile.ZipFile('" + folder + "/kept.xlsx')\n"
                   "out = zipfile.ZipFile('" + book + "', 'w', zipfile.ZIP_DEFLATED)\n"
                   "for i in src.infolist():\n"
                   "  if i.filename != 'xl/worksheets/sheet1.xml': out.writestr(i.filename, src.read(i.filename))\n"
                   "with out.open('xl/worksheets/sheet1.xml', 'w', force_zip64=True) as w:\n"
                   "  block = b' ' * (1 << 20)\n"
                   "  for _ in range(1024): w.write(block)\n"
                   "out.close()\n");
  ASSERT_LT(fsys::file_size(book), 8u << 20);
  // Read before both attempts, so the limit below covers the append and the file route together:
  // the peak may grow by less than 64 * 1024 KiB, which is 64 MiB.
  const long peak = peak_kib(s.proc->pid());
  EXPECT_EQ(append_row(1, json::parse(R"({"dataset":"Keywords","columns":["kw","vol","ok"],"values":["x",1,true]})")),
            "sheet_too_large: xl/worksheets/sheet1.xml unpacks to more than 64 MiB");
  auto shown = s.call("GET", "/v1/staff/agents/" + id + "/files/keywords.xlsx");
  EXPECT_EQ(shown.status, 500) << shown.body;
  EXPECT_LT(peak_kib(s.proc->pid()) - peak, 64 * 1024) << "the bomb was unpacked";
  // The run is answered only now, so all the calls above are made while it is still open.
  runner->answer(1, "Done.");
}

TEST_F(StaffSheet, DatasetOutputsNeedAPlainWorkbookNameAndASheetExcelTakes) {
  const std::string p = project();
  // One broken rule per entry: no file, a path leading out of the folder, a leading dot, another
  // extension, a sheet name of 32 characters where Excel takes 31, and a colon, which Excel
  // forbids.
  const json bad[] = {
      json::parse(R"({})"),
      json::parse(R"({"file":"../x.xlsx"})"),
      json::parse(R"({"file":".a.xlsx"})"),
      json::parse(R"({"file":"a.xls"})"),
      json{{"file", "a.xlsx"}, {"sheet", std::string(32, 's')}},
      json::parse(R"({"file":"a.xlsx","sheet":"a:b"})"),
  };
  for (const auto& settings : bad) {
    auto r = create(p, json::array({{{"name", "Rows"}, {"integration", "xlsx"}, {"settings", settings}}}));
    EXPECT_EQ(r.status, 400) << settings.dump() << " " << r.body;
    EXPECT_EQ(r.body, "{\"code\":\"invalid_request\"}\n") << settings.dump();
  }
  // None of the refused requests left an agent behind.
  EXPECT_EQ(ok(s.call("GET", "/v1/staff/agents"), 200), json::array());
  auto fine = create(p, json::parse(R"([{"name":"Rows","integration":"xlsx","settings":{"file":"keywords.xlsx",
      "sheet":" Week 1 "}}])"));
  EXPECT_EQ(fine.status, 201) << fine.body;
  // The registry lists the dataset third, with its settings.
  const json listed = ok(s.call("GET", "/v1/staff/integrations"), 200);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed.at(2), json::parse(R"({"id":"xlsx","kind":"dataset","agent":[{"key":"file","type":"text",
      "required":true},{"key":"sheet","type":"text","required":false}],"account":[]})"));
}

TEST_F(StaffSheet, TheUserReadsTheAgentsVisibleFilesAndImages) {
  const json agent = ok(create(project(), json::parse(R"([{"name":"App","integration":"app"}])")), 201);
  const std::string id = agent.value("id", "");
  const std::string folder = ok(s.call("GET", "/v1/staff/agents/" + id + "/files"), 200).value("path", "");
  ASSERT_FALSE(folder.empty());
  // The agent's own files: no route writes them, so the test does.
  write(folder + "/.hidden", "h", 5000);
  // The times fix the expected order, newest first: notes.md 4000, sub/data.xlsx 3000, app.log
  // 2000. The hidden file and the deep one are newer, so they would head the list if they were let
  // in.
  write(folder + "/notes.md", "# Notes", 4000);
  write(folder + "/a/b/c.txt", "deep", 6000);
  write(folder + "/app.log", std::string(3u << 20, 'l'), 2000);
  // The header plus the numbers 1 to 299 make 300 rows, more than the 200 the route returns.
  python(dir.path, "wb = openpyxl.Workbook()\nws = wb.active\nws.append(['n'])\n"
                   "for i in range(1, 300): ws.append([i])\n"
                   "wb.create_sheet('Two').append(['x'])\n"
                   "wb.save('" + dir.path + "/data.xlsx')\n");
  fsys::create_directories(folder + "/sub");
  fsys::copy_file(dir.path + "/data.xlsx", folder + "/sub/data.xlsx");
  const struct timespec times[2] = {{3000, 0}, {3000, 0}};
  // The copy would otherwise carry the current time and sort ahead of notes.md.
  ASSERT_EQ(::utimensat(AT_FDCWD, (folder + "/sub/data.xlsx").c_str(), times, 0), 0);
  write(dir.path + "/secret.md", "outside", 7000);
  fsys::create_symlink(dir.path + "/secret.md", folder + "/link.md");

  const json files = ok(s.call("GET", "/v1/staff/agents/" + id + "/files"), 200);
  EXPECT_EQ(files.value("path", ""), folder);
  std::vector<std::string> names;
  for (const auto& f : files.at("files")) names.push_back(f.value("name", ""));
  // A file one folder down is listed, but a/b/c.txt, two folders down, is not; nor are the dot
  // file and the link.
  EXPECT_EQ(names, (std::vector<std::string>{"notes.md", "sub/data.xlsx", "app.log"}));
  EXPECT_EQ(files.at("files").at(2).value("size", 0), 3 << 20);
  EXPECT_EQ(files.at("files").at(1).value("kind", ""), "sheet");

  const json sheet = ok(s.call("GET", "/v1/staff/agents/" + id + "/files/sub/data.xlsx"), 200);
  EXPECT_EQ(sheet.value("kind", ""), "sheet");
  ASSERT_EQ(sheet.at("sheets").size(), 2u);
  EXPECT_EQ(sheet.at("sheets").at(0).value("name", ""), "Sheet");
  EXPECT_EQ(sheet.at("sheets").at(0).at("rows").size(), 200u);
  // Row 0 is the header, so row 1 holds the first number, which comes back as text.
  EXPECT_EQ(sheet.at("sheets").at(0).at("rows").at(1), json::array({"1"}));
  EXPECT_EQ(sheet.at("sheets").at(0).value("total", 0), 300);
  EXPECT_EQ(sheet.at("sheets").at(1), json::parse(R"({"name":"Two","rows":[["x"]],"total":1})"));
  const json log = ok(s.call("GET", "/v1/staff/agents/" + id + "/files/app.log"), 200);
  // Of the 3 MiB log only 1 MiB is returned, and the truncated flag says so.
  EXPECT_EQ(log.value("text", "").size(), 1u << 20);
  EXPECT_EQ(log.value("truncated", false), true);
  EXPECT_EQ(ok(s.call("GET", "/v1/staff/agents/" + id + "/files/notes.md"), 200).value("text", ""), "# Notes");

  // What the list leaves out can't be read by name either. An encoded "sub/./data.xlsx" is refused
  // although it would resolve to a listed file.
  for (const std::string name : {"a/b/c.txt", ".hidden", "link.md", "reports%2F..%2Fx.md", "sub%2F.%2Fdata.xlsx",
                                 "nosuch.md"}) {
    auto r = s.call("GET", "/v1/staff/agents/" + id + "/files/" + name);
    EXPECT_EQ(r.status, 404) << name;
    EXPECT_EQ(r.body, "{\"code\":\"staff_not_found\"}\n") << name;
  }

  // The upper-case extension is deliberate: it must still be served as image/png.
  write(folder + "/chart.PNG", "\x89PNG\r\n\x1a\nbytes", 8000);
  write(folder + "/chart.gif", "GIF89a", 8000);
  auto img = s.call("GET", "/v1/staff/agents/" + id + "/images/chart.PNG");
  EXPECT_EQ(img.status, 200);
  EXPECT_EQ(img.body, "\x89PNG\r\n\x1a\nbytes");
  // These headers make a browser treat an opened image as sandboxed content and keep to the
  // declared type instead of guessing one.
  EXPECT_EQ(img.header("Content-Security-Policy").value_or(""), "sandbox");
  EXPECT_EQ(img.header("X-Content-Type-Options").value_or(""), "nosniff");
  EXPECT_EQ(img.header("Content-Type").value_or(""), "image/png");
  // The first two files exist, so their 404 comes from their type: the images route serves neither
  // the GIF nor the text file that the files route returned above.
  for (const std::string name : {"chart.gif", "notes.md", "nosuch.png"}) {
    auto r = s.call("GET", "/v1/staff/agents/" + id + "/images/" + name);
    EXPECT_EQ(r.status, 404) << name;
  }
  EXPECT_EQ(s.call("GET", "/v1/staff/agents/nosuch/files").status, 404);
}

}  // namespace
}  // namespace morvalix::e2e
