/*
 * Checks parsing, identifiers and input rules on plain strings, and the file operations on real
 * files. The string tests are mostly tables whose rows run through one loop, with the row's name
 * or identifier in the trace. The file tests share a fixture that gives each test its own
 * temporary folder, and they compare whole file contents, since keeping untouched bytes is the
 * main promise. Several also look for leftover temporary files at the end.
 */
#include "server/internal/apitool/httpfile/httpfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace morvalix::apitool::httpfile {
namespace {

namespace stdfs = std::filesystem;

// Pads to three digits so that byte order equals number order: 7 gives "f007.http". The number
// must have at most three digits, or the padding length would wrap around.
std::string fmt_name(int i) {
  std::string n = std::to_string(i);
  return "f" + std::string(3 - n.size(), '0') + n + ".http";
}

std::string code_of(const morvalix::Error& e) { return as_error(e).code; }

// Expected values of one block. line and end count from 1, and end includes the blank lines that
// trail the block.
struct Want {
  std::string id;
  std::string method;
  std::string url;
  std::string title;
  std::string body;
  std::int64_t line = 0;
  std::int64_t end = 0;
};

TEST(HttpfileParse, Blocks) {
  struct Case {
    std::string name;
    std::string data;
    std::vector<Want> blocks;
    // The first line of each block that must fail, in file order.
    std::vector<std::int64_t> failure_lines;
  };
  const std::vector<Case> cases = {
      {"no separator is one block #0", "# @name login\nPOST http://h/a?x=1\n",
       {{"f.http#0", "POST", "http://h/a?x=1", "login", "", 1, 2}}, {}},
      {"title from method and request target", "get http://h.example\n",
       {{"f.http#0", "GET", "http://h.example", "GET /", "", 1, 1}}, {}},
      {"unparsable url is the target as written", "GET {{base}}/x HTTP/1.1\n",
       {{"f.http#0", "GET", "{{base}}/x", "GET {{base}}/x", "", 1, 1}}, {}},
      {"one word is a GET", "### one\nhttp://h/x\n", {{"f.http#0", "GET", "http://h/x", "one", "", 1, 2}}, {}},
      {"comment-only block takes no index",
       "### empty\n# @name n\n# @expect status == 200\n# note\n\n### real\nGET /a\n",
       {{"f.http#0", "GET", "/a", "real", "", 6, 7}}, {}},
      {"three-word line fails and keeps its index",
       "GET /a\n\n### bad\nGET /b HTTP/2\n\n### ok\nGET /c\n",
       {{"f.http#0", "GET", "/a", "GET /a", "", 1, 2}, {"f.http#2", "GET", "/c", "ok", "", 6, 7}}, {3}},
      {"header without colon fails", "GET /a\nAccept\n", {}, {1}},
      {"variable in header name fails", "GET /a\n{{h}}: x\n", {}, {1}},
      {"comment among headers is skipped", "GET /a\n# c\nA: b\n", {{"f.http#0", "GET", "/a", "GET /a", "", 1, 3}}, {}},
      {"second blank line starts the body", "POST /a\nA: b\n\n\nx\n\n\n",
       {{"f.http#0", "POST", "/a", "POST /a", "\nx", 1, 7}}, {}},
      {"hash lines stay body", "POST /a\n\n# not a comment\n// nor this\n",
       {{"f.http#0", "POST", "/a", "POST /a", "# not a comment\n// nor this", 1, 4}}, {}},
      {"indented ### is no separator", "POST /a\n\nx\n ### y\n",
       {{"f.http#0", "POST", "/a", "POST /a", "x\n ### y", 1, 4}}, {}},
      {"name with a tab is a comment", "# @name\tx\nGET /a\n", {{"f.http#0", "GET", "/a", "GET /a", "", 1, 2}}, {}},
      {"body keeps trailing spaces", "POST /a\n\nx  \n", {{"f.http#0", "POST", "/a", "POST /a", "x  ", 1, 3}}, {}},
      {"CRLF body keeps CRLF", "### t \r\nPOST /a HTTP/1.1\r\nA:  b \r\n\r\nx\r\ny\r\n",
       {{"f.http#0", "POST", "/a", "t", "x\r\ny", 1, 6}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = Parse("f.http", c.data);
    // Must be an ASSERT, as the loop below uses the same index in both lists.
    ASSERT_EQ(p.blocks.size(), c.blocks.size());
    for (std::size_t i = 0; i < c.blocks.size(); ++i) {
      const Request& r = p.blocks[i].request;
      const Want& w = c.blocks[i];
      EXPECT_EQ(r.id, w.id);
      EXPECT_EQ(r.method, w.method);
      EXPECT_EQ(r.url, w.url);
      EXPECT_EQ(r.title, w.title);
      EXPECT_EQ(r.body, w.body);
      EXPECT_EQ(r.line, w.line);
      EXPECT_EQ(r.end, w.end);
    }
    std::vector<std::int64_t> lines;
    for (const Failure& f : p.failures) {
      EXPECT_EQ(f.file, "f.http");
      EXPECT_EQ(f.code, "api_parse_failed");
      lines.push_back(f.line);
    }
    // Compares the whole list, so an unexpected extra failure shows up too.
    EXPECT_EQ(lines, c.failure_lines);
  }
}

TEST(HttpfileParse, FieldsOfOneBlock) {
  // One block with many features at once: an empty title, a doubled space after "@name", an
  // expectation between request line and headers, a repeated header, a bare expectation after the
  // body, and CRLF throughout.
  const std::string data =
      "### \r\n# @name  first \r\nput http://h/{{p}}?q={{q}}\r\n# @expect status == 200 \r\n"
      "X-A: {{tok}} \r\nX-A: two\r\n\r\n{\"a\":\"{{p}}\"}\r\n# @expect\r\n\r\n";
  Parsed p = Parse("d/f.http", data);
  ASSERT_EQ(p.blocks.size(), 1u);
  const Block& b = p.blocks[0];
  const Request& r = b.request;
  // The text after "###" is blank, so the title falls back to the name.
  EXPECT_EQ(r.title, "first");
  EXPECT_EQ(r.name, "first");
  EXPECT_EQ(r.method, "PUT");
  // Repeated header names stay separate entries in file order.
  EXPECT_EQ(r.headers, (std::vector<Header>{{"X-A", "{{tok}}"}, {"X-A", "two"}}));
  // The expectation after the body is taken out and the blank line at the end is cut, so the body
  // is one line without its CRLF.
  EXPECT_EQ(r.body, "{\"a\":\"{{p}}\"}");
  EXPECT_EQ(r.expect_lines, (std::vector<std::string>{"status == 200", ""}));
  EXPECT_EQ(r.expects, 2);
  // "p" and "q" come from the URL, the second "p" in the body adds nothing, and "tok" is last
  // because headers are searched last.
  EXPECT_EQ(r.vars, (std::vector<std::string>{"p", "q", "tok"}));
  EXPECT_EQ(b.start, 0u);
  // The span reaches to the end of the data, including the blank line that is not part of the
  // body.
  EXPECT_EQ(b.stop, data.size());
}

TEST(HttpfileVariables, OrderRepeatsAndUnclosed) {
  // Blanks inside the braces are trimmed, so "{{ b }}" and "{{b}}" are one name.
  EXPECT_EQ(Variables("{{ b }} {{a}} {{b}} {{}} x"), (std::vector<std::string>{"b", "a", ""}));
  EXPECT_EQ(Variables("{{a}} {{b"), (std::vector<std::string>{"a"}));
  // The inner "{{" does not start over; it becomes part of the name.
  EXPECT_EQ(Variables("{{a {{b}}"), (std::vector<std::string>{"a {{b"}));
}

TEST(HttpfileID, Table) {
  struct Case {
    std::string id;
    std::string code;  // empty: accepted
    std::int64_t index = 0;
  };
  // Rows with a missing or malformed index expect the request error, and rows with a good index
  // but a bad path expect the file error. The last two show an accepted plus sign and a "#" inside
  // a folder name.
  for (const Case& c : std::vector<Case>{{"a.http", "api_request_not_found"},
                                         {"a.http#-1", "api_request_not_found"},
                                         {"a.http#x", "api_request_not_found"},
                                         {"a.http#", "api_request_not_found"},
                                         {"../a.http#0", "api_file_not_found"},
                                         {"a.txt#0", "api_file_not_found"},
                                         {"a\\b.http#0", "api_file_not_found"},
                                         {"/a.http#0", "api_file_not_found"},
                                         {"a//b.http#0", "api_file_not_found"},
                                         {"a.http#+3", "", 3},
                                         {"x#y/a.http#12", "", 12}}) {
    SCOPED_TRACE(c.id);
    auto ref = ID(c.id);
    if (c.code.empty()) {
      ASSERT_TRUE(ref.has_value());
      EXPECT_EQ(ref->index, c.index);
    } else {
      ASSERT_FALSE(ref.has_value());
      EXPECT_EQ(code_of(ref.error()), c.code);
    }
  }
}

TEST(HttpfileValidate, Table) {
  // Builds a fresh valid input for each row, so one row's change cannot affect the next. Its body
  // holds a "## y" line, which shows that two hashes are still allowed.
  auto base = [] {
    Input in;
    in.method = "post";
    in.url = "http://h/{{x}}";
    in.headers = {{"A", "b"}};
    in.body = "x\n## y";
    in.expect_lines = {"status == 200"};
    return in;
  };
  struct Case {
    std::string name;
    std::function<void(Input&)> change;
    bool ok;
  };
  // Each refused row breaks a single rule, so a failure points at the check that is responsible.
  const std::vector<Case> cases = {
      {"valid", [](Input&) {}, true},
      {"empty method", [](Input& in) { in.method.clear(); }, true},
      {"method with slash", [](Input& in) { in.method = "GE/T"; }, false},
      {"blank url", [](Input& in) { in.url = "  "; }, false},
      {"url with space", [](Input& in) { in.url = "http://h/a b"; }, false},
      {"title with line break", [](Input& in) { in.title = "a\nb"; }, false},
      {"header name with space", [](Input& in) { in.headers[0].name = " A"; }, false},
      {"header value with CR", [](Input& in) { in.headers[0].value = "a\rb"; }, false},
      {"expectation with LF", [](Input& in) { in.expect_lines[0] = "a\nb"; }, false},
      {"body line ###", [](Input& in) { in.body = "a\n### b"; }, false},
      {"body starting ###", [](Input& in) { in.body = "###"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Input in = base();
    c.change(in);
    auto r = Validate(in);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(code_of(r.error()), "api_parse_failed");
    }
  }
}

// Gives every test its own folder and removes it afterwards, so tests can reuse file names.
class HttpfileFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/httpfile-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  // Creates missing parent folders. Binary mode leaves line endings as given, which the CRLF cases
  // depend on.
  void put(const std::string& rel, const std::string& data) {
    stdfs::create_directories((stdfs::path(dir_) / rel).parent_path());
    std::ofstream(stdfs::path(dir_) / rel, std::ios::binary) << data;
  }
  std::string get(const std::string& rel) {
    std::ifstream f(stdfs::path(dir_) / rel, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // Finds leftovers of a save by the prefix that temp_name uses; the two must be changed together.
  std::vector<std::string> temps() {
    std::vector<std::string> out;
    for (const auto& e : stdfs::recursive_directory_iterator(dir_)) {
      std::string n = e.path().filename().string();
      if (n.starts_with(".http-")) out.push_back(n);
    }
    return out;
  }

  std::string dir_;
  Context ctx_;
};

TEST_F(HttpfileFiles, FindReportsBrokenBlockAndKeepsLaterIds) {
  // Three blocks with the middle one broken: #1 exists but cannot be parsed, #3 is past the end,
  // and #2 is still reachable under its own number.
  put("a.http", "GET /a\n\n### bad\nGET /b HTTP/2\n\n### ok\nGET /c\n");
  EXPECT_EQ(code_of(Find(ctx_, dir_, "a.http#1").error()), "api_parse_failed");
  EXPECT_EQ(code_of(Find(ctx_, dir_, "a.http#3").error()), "api_request_not_found");
  EXPECT_EQ(code_of(Find(ctx_, dir_, "b.http#0").error()), "api_file_not_found");
  auto found = Find(ctx_, dir_, "a.http#2");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->block.request.url, "/c");
}

TEST_F(HttpfileFiles, RewriteKeepsEveryOtherByte) {
  struct Case {
    std::string name;
    // The file is the three pieces joined, and the request under test is always #1, the block in
    // the middle.
    std::string before, block, after;
    std::string want_block;
  };
  // In the LF row the comment "# among" moves ahead of the request line, because kept lines are
  // written before the new request. The old header, body and expectation disappear. The last row
  // has no final newline, and the result must not gain one.
  const std::vector<Case> cases = {
      {"LF", "GET /a\n\n", "### t\n# @name n\n# lead\nget /old\n# among\nA: 1\n\nold body\n# @expect x\n\n",
       "### next\nGET /z\n", "### t\n# @name n\n# lead\n# among\nPUT http://h/new\nB: 2\n\nl1\nl2\n# @expect status == 201\n"},
      {"CRLF", "GET /a\r\n\r\n", "### t\r\nGET /old\r\n\r\n", "### next\r\nGET /z\r\n",
       "### t\r\nPUT http://h/new\r\nB: 2\r\n\r\nl1\r\nl2\r\n# @expect status == 201\r\n"},
      {"no final newline", "GET /a\n\n", "### t\n# @name n\nGET /old", "",
       "### t\n# @name n\nPUT http://h/new\nB: 2\n\nl1\nl2\n# @expect status == 201"},
  };
  Input in;
  in.method = "put";
  in.url = "http://h/new";
  in.headers = {{"B", "2"}};
  // Mixed on purpose: the "\r\n" must turn into the line ending of the file being edited.
  in.body = "l1\r\nl2";
  in.expect_lines = {"status == 201"};
  // A rewrite keeps the old "###" line, so the title read back must still be "t".
  in.title = "ignored";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put("r.http", c.before + c.block + c.after);
    auto r = Rewrite(ctx_, dir_, "r.http#1", in);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    std::string now = get("r.http");
    // Guards the subtractions below, which would wrap if the file came out too short.
    ASSERT_GE(now.size(), c.before.size() + c.after.size());
    EXPECT_EQ(now.substr(0, c.before.size()), c.before);
    EXPECT_EQ(now.substr(now.size() - c.after.size()), c.after);
    // What remains between the unchanged start and end must be exactly the new block.
    EXPECT_EQ(now.substr(c.before.size(), now.size() - c.before.size() - c.after.size()), c.want_block);
    EXPECT_EQ(r->title, "t");
    EXPECT_EQ(r->method, "PUT");
    EXPECT_EQ(r->headers, in.headers);
    std::string eol = c.name == "CRLF" ? "\r\n" : "\n";
    EXPECT_EQ(r->body, "l1" + eol + "l2");
    EXPECT_EQ(r->expect_lines, in.expect_lines);
  }
  EXPECT_TRUE(temps().empty());
}

TEST_F(HttpfileFiles, StaleOrBrokenRewriteLeavesFileAlone) {
  const std::string data = "GET /a\n\n### b\nGET /b\n\n### bad\nGET /c HTTP/2\n";
  put("r.http", data);
  Input in;
  in.url = "/new";
  in.line = 2;  // the block starts on line 3 now
  auto stale = Rewrite(ctx_, dir_, "r.http#1", in);
  ASSERT_FALSE(stale.has_value());
  Error e = as_error(stale.error());
  EXPECT_EQ(e.code, "api_request_not_found");
  EXPECT_EQ(Status(e), 409);
  in.line = 3;
  // The start is right now but the end is not, and one mismatch is enough for the 409.
  in.end = 4;
  stale = Rewrite(ctx_, dir_, "r.http#1", in);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(Status(as_error(stale.error())), 409);
  // Line and end are 0 here, so the position check plays no part and the error comes from the
  // block that does not parse.
  auto broken = Rewrite(ctx_, dir_, "r.http#2", Input{"GET", "/x", {}, "", {}, "", 0, 0});
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(code_of(broken.error()), "api_parse_failed");
  // Compared before the last rewrite, which is the one that succeeds and changes the file.
  EXPECT_EQ(get("r.http"), data);
  in.end = 5;
  EXPECT_TRUE(Rewrite(ctx_, dir_, "r.http#1", in).has_value());
}

TEST_F(HttpfileFiles, AppendCreatesAndSeparates) {
  Input in;
  in.method = "post";
  in.url = "http://h/x";
  in.body = "b";
  // An empty file name selects the default one; neither its folder nor the file exists yet.
  auto created = Append(ctx_, dir_, "", in);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  // Without a title the "###" line is made from the method and URL. A new file starts directly
  // with it, without a blank line.
  EXPECT_EQ(get("api/requests.http"), "### POST http://h/x\nPOST http://h/x\n\nb\n");
  EXPECT_EQ(created->id, "api/requests.http#0");
  EXPECT_EQ(created->title, "POST http://h/x");
  struct stat st{};
  ASSERT_EQ(::stat((dir_ + "/api/requests.http").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  put("n.http", "GET /a");
  // An unusual mode shows that replacing a file keeps its permission bits, although the content is
  // written to a new file.
  ASSERT_EQ(::chmod((dir_ + "/n.http").c_str(), 0600), 0);
  in.title = " mine ";
  in.body.clear();
  auto added = Append(ctx_, dir_, "n.http", in);
  ASSERT_TRUE(added.has_value());
  // "GET /a" had no line ending: one newline finishes it and one makes the gap. The blank line
  // after the request is there although the body is empty.
  EXPECT_EQ(get("n.http"), "GET /a\n\n### mine\nPOST http://h/x\n\n");
  EXPECT_EQ(added->id, "n.http#1");
  ASSERT_EQ(::stat((dir_ + "/n.http").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  put("c.http", "GET /a\r\n");
  ASSERT_TRUE(Append(ctx_, dir_, "c.http", in).has_value());
  // The existing CRLF decides the endings of the added lines.
  EXPECT_EQ(get("c.http"), "GET /a\r\n\r\n### mine\r\nPOST http://h/x\r\n\r\n");

  EXPECT_EQ(code_of(Append(ctx_, dir_, "../x.http", in).error()), "api_file_not_found");
  EXPECT_TRUE(temps().empty());
}

TEST_F(HttpfileFiles, SaveRefusesLinksAndLeavesNoTemporaryFile) {
  put("real.http", "GET /a\n");
  // The link points to a file inside the folder, so reading through it works and the refusal can
  // only come from the save.
  ASSERT_EQ(::symlink("real.http", (dir_ + "/link.http").c_str()), 0);
  Input in;
  in.url = "/b";
  // Reading follows a link that stays inside, so Rewrite reaches its save.
  EXPECT_EQ(code_of(Rewrite(ctx_, dir_, "link.http#0", in).error()), "api_save_failed");
  EXPECT_EQ(code_of(Append(ctx_, dir_, "link.http", in).error()), "api_save_failed");
  EXPECT_EQ(get("real.http"), "GET /a\n");
  // A rename onto the link would have replaced it with a regular file, so the link itself is
  // checked and not just its target.
  EXPECT_TRUE(stdfs::is_symlink(dir_ + "/link.http"));

  // A folder may carry a valid request file name; saving over it must fail as well.
  stdfs::create_directories(dir_ + "/d.http");
  EXPECT_EQ(code_of(save(ctx_, dir_, "d.http", "x").error()), "api_save_failed");
  // A parent folder that is a link is not followed either.
  stdfs::create_directories(dir_ + "/real");
  ASSERT_EQ(::symlink("real", (dir_ + "/via").c_str()), 0);
  EXPECT_EQ(code_of(save(ctx_, dir_, "via/x.http", "x").error()), "api_save_failed");
  EXPECT_FALSE(stdfs::exists(dir_ + "/real/x.http"));
  EXPECT_TRUE(temps().empty());

  // The context has ended before the call, so save stops at its first check and creates nothing.
  auto [cancelled, cancel] = ctx_.with_cancel();
  cancel();
  EXPECT_FALSE(save(cancelled, dir_, "new.http", "x").has_value());
  EXPECT_FALSE(stdfs::exists(dir_ + "/new.http"));
}

TEST_F(HttpfileFiles, SaveReplacesWhole) {
  put("a.http", "old");
  ASSERT_TRUE(save(ctx_, dir_, "a.http", "new").has_value());
  EXPECT_EQ(get("a.http"), "new");
  // Neither "x" nor "x/y" exists yet; the save creates both.
  ASSERT_TRUE(save(ctx_, dir_, "x/y/z.http", "deep").has_value());
  EXPECT_EQ(get("x/y/z.http"), "deep");
  struct stat st{};
  ASSERT_EQ(::stat((dir_ + "/x/y").c_str(), &st), 0);
  // New folders are subject to the umask, unlike files, whose mode is set by fchmod. The umask can
  // only be read by setting it, so the lambda sets 0 and puts the old value back at once.
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
}

TEST_F(HttpfileFiles, ReadIsConfinedAndBounded) {
  put("in.http", "GET /a\n");
  // A neighbour of the test folder, used as a target outside the root. TearDown removes only the
  // test folder, so this one is deleted further down.
  stdfs::create_directories(dir_ + "-out");
  std::ofstream(dir_ + "-out/o.http") << "GET /o\n";
  ASSERT_EQ(::symlink("in.http", (dir_ + "/ln.http").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ + "-out/o.http").c_str(), (dir_ + "/abs.http").c_str()), 0);
  // Leaves the folder through "..", where the link before it uses an absolute path; both ways out
  // must be refused.
  ASSERT_EQ(::symlink(("../" + stdfs::path(dir_ + "-out").filename().string() + "/o.http").c_str(),
                      (dir_ + "/rel.http").c_str()),
            0);
  EXPECT_EQ(Read(ctx_, dir_, "ln.http").value(), "GET /a\n");
  EXPECT_EQ(code_of(Read(ctx_, dir_, "abs.http").error()), "api_file_not_found");
  EXPECT_EQ(code_of(Read(ctx_, dir_, "rel.http").error()), "api_file_not_found");
  EXPECT_EQ(code_of(Read(ctx_, dir_, "missing.http").error()), "api_file_not_found");
  // One byte over the limit. Read reports it with the same code as a missing file.
  put("big.http", std::string(kMaxFileBytes + 1, 'x'));
  EXPECT_EQ(code_of(Read(ctx_, dir_, "big.http").error()), "api_file_not_found");
  stdfs::remove_all(dir_ + "-out");

  auto listed = Scan(ctx_, dir_);
  ASSERT_TRUE(listed.has_value());
  // "big.http" is listed because Scan checks type and name but not size. The links are left out,
  // even the one that Read follows.
  EXPECT_EQ(*listed, (std::vector<std::string>{"big.http", "in.http"}));
}

TEST_F(HttpfileFiles, ScanPrunesAndBounds) {
  // These 201 files and "a/b/c/d/e.http" make 202 matches, two more than the limit.
  for (int i = 0; i < 201; ++i) put(fmt_name(i), "GET /\n");
  put("node_modules/x.http", "");
  put("sub/build/x.http", "");
  put("a/b/c/d/e.http", "");     // four levels below: searched
  put("a/b/c/d/e/f.http", "");   // five levels below: not searched
  put("a/b/c/d/e/no.txt", "");
  put("A.HTTP", "");
  auto listed = Scan(ctx_, dir_);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), kMaxFiles);
  // Upper case sorts before lower case, so "A.HTTP" would stand first here if the ending were
  // matched without regard to case.
  EXPECT_EQ(listed->front(), "a/b/c/d/e.http");
  EXPECT_EQ((*listed)[1], fmt_name(0));
  // One place goes to the file under "a", leaving 199 for the numbered files, 0 to 198.
  EXPECT_EQ(listed->back(), fmt_name(198));
  for (const std::string& p : *listed) {
    EXPECT_EQ(p.find("node_modules"), std::string::npos);
    EXPECT_EQ(p.find("build"), std::string::npos);
  }
  // A missing root is an error, not an empty list.
  EXPECT_FALSE(Scan(ctx_, dir_ + "/nope").has_value());
}

}  // namespace
}  // namespace morvalix::apitool::httpfile
