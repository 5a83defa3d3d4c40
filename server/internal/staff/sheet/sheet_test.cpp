/*
 * Checks Append and Preview on real workbooks in a temporary folder per test. openpyxl, run as a
 * child process, makes most fixtures and reads appended files back, so what Append writes is
 * judged by a second reader and not only by Preview. Refusals are checked twice over: by the
 * error's code and by comparing the file's bytes from before and after the call. The tests need
 * /usr/bin/python3 with openpyxl installed.
 */
#include "server/internal/staff/sheet/sheet.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/fs/fs.h"
#include "tests/support/process.h"

namespace morvalix::staff::sheet {
namespace {

namespace stdfs = std::filesystem;
using morvalix::testing::TempDir;
using json::Ordered;

// Runs a Python script with openpyxl, the second reader and the fixture
// maker; answers its standard output.
std::string python(const std::string& dir, const std::string& script) {
  // The script has one fixed name, so each call overwrites the last one and leaves it in the
  // folder; a test that lists the folder has to expect script.py.
  const std::string file = dir + "/script.py";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // script before the interpreter opens it.
  std::ofstream(file) << "import openpyxl, sys, json\n" << script;
  std::string out;
  // Standard error is folded into the output, so a Python traceback appears in the message of the
  // failed expectation below.
  FILE* p = ::popen(("/usr/bin/python3 " + file + " 2>&1").c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  // An EXPECT, because ASSERT cannot be used in a function that returns a value. A failing script
  // marks the test failed, and the caller still gets the output to compare.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  return out;
}

// Every sheet's rows as openpyxl reads them, as JSON: {"sheet": [[cell...]]}.
std::string rows_of(const std::string& dir, const std::string& path) {
  // openpyxl pads each row to the sheet's used width, so empty cells come out as null. The
  // dictionary keeps the workbook's sheet order, which lets callers compare the whole line of
  // JSON.
  return python(dir, "wb = openpyxl.load_workbook('" + path +
                         "')\n"
                         "print(json.dumps({ws.title: [list(r) for r in ws.iter_rows(values_only=True)] "
                         "for ws in wb.worksheets}))\n");
}

// An unreadable file yields a marker text and not an error, so a before and after comparison fails
// if the workbook vanished in between.
std::string bytes_of(const std::string& path) { return fs::read_file(path).value_or("<missing>"); }

// Preview works on an open descriptor. The Fd closes it only after the return value has been
// built, so the descriptor stays valid for the whole read.
Result<std::vector<Sheet>> preview(const std::string& path, int limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error("open"));
  fs::Fd owned(fd);
  return Preview(fd, limit);
}

TEST(StaffSheet, AMissingWorkbookIsMadeAndLaterRowsFollowTheFirstRowsColumns) {
  TempDir tmp;
  const std::string path = tmp.path + "/keywords.xlsx";
  const std::vector<std::string> cols = {"kw", "vol", "ok"};
  // This call makes the workbook with the columns as row 1 and the values as row 2; the later
  // calls take the other path, which rewrites an existing sheet.
  ASSERT_TRUE(Append(path, "Data", cols, {Ordered("shoes"), Ordered(120), Ordered(true)}));
  ASSERT_TRUE(Append(path, "Data", cols, {Ordered("hats"), Ordered(2.5), Ordered(nullptr)}));
  // A text of blanks only survives the rewrites of later appends.
  ASSERT_TRUE(Append(path, "Data", cols, {Ordered(" "), Ordered(-3), Ordered(false)}));
  // The text needs its leading and trailing blanks kept and its & and angle brackets escaped in
  // the XML. 1e21 is a number too large for a 64-bit integer, which Python prints as 1e+21.
  ASSERT_TRUE(Append(path, "Data", cols, {Ordered(" lead & <tail> "), Ordered(1e21), Ordered(false)}));
  EXPECT_EQ(rows_of(tmp.path, path),
            R"({"Data": [["kw", "vol", "ok"], ["shoes", 120, true], ["hats", 2.5, null], )"
            R"([" ", -3, false], [" lead & <tail> ", 1e+21, false]]})"
            "\n");

  // Taken after the last good append, so any write by the refused calls below would show as a
  // difference.
  const std::string before = bytes_of(path);
  struct Case {
    std::vector<std::string> columns;
  };
  // The same columns reordered, one too few and one too many: equality must hold in order and in
  // length, not just as a set or a prefix.
  for (const Case& c : {Case{{"vol", "kw", "ok"}}, Case{{"kw", "vol"}}, Case{{"kw", "vol", "ok", "x"}}}) {
    // One value for each column, so a mismatch between values and columns cannot be what causes
    // the refusal.
    auto r = Append(path, "Data", c.columns, std::vector<Ordered>(c.columns.size(), Ordered("v")));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrColumnsDiffer));
    EXPECT_EQ(r.error().message(),
              R"(sheet_columns_differ: Data has columns ["kw" "vol" "ok"]; send the same columns in the same order)");
  }
  EXPECT_EQ(bytes_of(path), before) << "a refused row changed the file";
  // No temporary file is left behind.
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(tmp.path)) names.push_back(e.path().filename());
  // A directory iterator gives entries in no fixed order, so the names are sorted before the
  // comparison.
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"keywords.xlsx", "script.py"}));
}

TEST(StaffSheet, AnAppendKeepsTheOtherSheetsStylesAndLayout) {
  TempDir tmp;
  const std::string path = tmp.path + "/book.xlsx";
  // The fixture carries what a careless rewrite would lose: a font, a fill, a number format, a
  // column width, and a second sheet with a merged range. The merge at A3:B3 also stretches that
  // sheet to three rows, hence its two rows of nulls below.
  python(tmp.path, "from openpyxl.styles import Font, PatternFill\n"
                   "wb = openpyxl.Workbook()\n"
                   "ws = wb.active\nws.title = 'Sheet1'\n"
                   "ws.append(['kw', 'vol'])\nws.append(['boots', 7])\n"
                   "ws['A1'].font = Font(bold=True, color='FF0000')\n"
                   "ws['B2'].number_format = '0.00%'\n"
                   "ws['A2'].fill = PatternFill('solid', fgColor='00FF00')\n"
                   "ws.column_dimensions['A'].width = 33\n"
                   "o = wb.create_sheet('Other')\no.append(['keep', 'me', 1.5])\no.merge_cells('A3:B3')\n"
                   "wb.save('" + path + "')\n");
  // The sheet is called Sheet1, so names are matched without regard to case. Were they not, this
  // call would add a second sheet and the expected rows would differ.
  ASSERT_TRUE(Append(path, "sheet1", {"kw", "vol"}, {Ordered("shoes"), Ordered(120)}));
  ASSERT_TRUE(Append(path, "New one", {"a"}, {Ordered(1)}));
  EXPECT_EQ(rows_of(tmp.path, path),
            R"({"Sheet1": [["kw", "vol"], ["boots", 7], ["shoes", 120]], "Other": [["keep", "me", 1.5], [null, null, null], )"
            R"([null, null, null]], )"
            R"("New one": [["a"], [1]]})"
            "\n");
  // openpyxl stores a six-digit colour with 00 in front as alpha, so FF0000 reads back as
  // 00FF0000. The final 3 is the row count after one append to two rows.
  EXPECT_EQ(python(tmp.path, "wb = openpyxl.load_workbook('" + path +
                                 "')\nws = wb['Sheet1']\n"
                                 "print(ws['A1'].font.b, ws['A1'].font.color.rgb, ws['B2'].number_format, "
                                 "ws['A2'].fill.fgColor.rgb, ws.column_dimensions['A'].width, "
                                 "wb['Other'].merged_cells.ranges[0].coord, ws.max_row)\n"),
            "True 00FF0000 0.00% 0000FF00 33.0 A3:B3 3\n");
  // The new sheet takes further rows like any other.
  ASSERT_TRUE(Append(path, "NEW ONE", {"a"}, {Ordered("x")}));
  // The limit of 10 exceeds the three rows, so Rows holds the whole sheet and Total equals its
  // size. The number 1 comes back as the text "1".
  auto sheets = preview(path, 10);
  ASSERT_TRUE(sheets) << sheets.error().message();
  ASSERT_EQ(sheets->size(), 3u);
  EXPECT_EQ((*sheets)[2], (Sheet{.Name = "New one", .Rows = {{"a"}, {"1"}, {"x"}}, .Total = 3}));
}

TEST(StaffSheet, APreviewKeepsTheFirstRowsAndCountsThemAll) {
  TempDir tmp;
  const std::string path = tmp.path + "/big.xlsx";
  // One header and the rows for 1 to 249 make 250. The value in E2 leaves D2 as a gap inside that
  // row, and the second sheet has no cells.
  python(tmp.path, "wb = openpyxl.Workbook()\nws = wb.active\nws.title = 'Rows'\n"
                   "ws.append(['name', 'n', 'ok'])\n"
                   "for i in range(1, 250): ws.append(['r%d' % i, i, i % 2 == 0])\n"
                   "ws['E2'] = 'far'\n"
                   "wb.create_sheet('Empty')\n"
                   "wb.save('" + path + "')\n");
  // A limit below the row count shows that rows past it are still counted: 200 kept, 250 in Total.
  auto sheets = preview(path, 200);
  ASSERT_TRUE(sheets) << sheets.error().message();
  ASSERT_EQ(sheets->size(), 2u);
  const Sheet& s = (*sheets)[0];
  EXPECT_EQ(s.Name, "Rows");
  EXPECT_EQ(s.Total, 250);
  ASSERT_EQ(s.Rows.size(), 200u);
  EXPECT_EQ(s.Rows[0], (std::vector<std::string>{"name", "n", "ok"}));
  // The gap at D2 becomes an empty text so that "far" stays in the fifth place. Rows are not
  // padded to a common width: the next one ends after three cells.
  EXPECT_EQ(s.Rows[1], (std::vector<std::string>{"r1", "1", "FALSE", "", "far"}));
  EXPECT_EQ(s.Rows[2], (std::vector<std::string>{"r2", "2", "TRUE"}));
  EXPECT_EQ((*sheets)[1], (Sheet{.Name = "Empty"}));

  json::Writer w;
  write_json(w, Sheet{.Name = "S", .Rows = {{"a", ""}}, .Total = 9});
  EXPECT_EQ(w.str(), R"({"name":"S","rows":[["a",""]],"total":9})");
}

TEST(StaffSheet, ALinkInPlaceOfTheWorkbookOrItsFolderIsNeverFollowed) {
  TempDir tmp;
  const std::string outside = tmp.path + "/outside.xlsx";
  const std::string dir = tmp.path + "/agent";
  stdfs::create_directory(dir);
  ASSERT_TRUE(Append(outside, "Sheet1", {"a"}, {Ordered(1)}));
  const std::string before = bytes_of(outside);
  stdfs::create_symlink(outside, dir + "/keywords.xlsx");
  // Here the workbook's own entry is the link.
  EXPECT_FALSE(Append(dir + "/keywords.xlsx", "Sheet1", {"a"}, {Ordered(2)}));
  // Here the folder is the link: up leads back to the temporary folder, so following it would
  // reach outside.xlsx and append to it.
  stdfs::create_directory_symlink(tmp.path, dir + "/up");
  EXPECT_FALSE(Append(dir + "/up/outside.xlsx", "Sheet1", {"a"}, {Ordered(2)}));
  EXPECT_EQ(bytes_of(outside), before);
  // The link must also still be a link; a rename over the entry would have put a regular file in
  // its place.
  EXPECT_TRUE(stdfs::is_symlink(dir + "/keywords.xlsx"));
}

TEST(StaffSheet, PartsThatUnpackTooFarOrDamagedFilesAreRefused) {
  TempDir tmp;
  // One part of 100 MiB of zeros: a small file that unpacks past the limit.
  const std::string book = tmp.path + "/book.xlsx";
  const std::string armed = tmp.path + "/bomb.xlsx";
  // Copies every part of a valid workbook and swaps only the first sheet for 100 MiB of zeros, so
  // the rest of the archive still reads as a workbook.
  python(tmp.path, "import zipfile\n"
                   "openpyxl.Workbook().save('" + book + "')\n"
                   "src = zipfile.ZipFile('" + book + "')\n"
                   "out = zipfile.ZipFile('" + armed + "', 'w', zipfile.ZIP_DEFLATED)\n"
                   "for i in src.infolist():\n"
                   "  d = src.read(i.filename)\n"
                   "  if i.filename == 'xl/worksheets/sheet1.xml': d = b'\\0' * (100 << 20)\n"
                   "  out.writestr(i.filename, d)\n"
                   "out.close()\n");
  // Confirms the fixture itself: the archive stays under 1 MiB, so a check of the file's size
  // alone would let it through.
  ASSERT_LT(stdfs::file_size(armed), 1u << 20);
  const std::string before = bytes_of(armed);
  auto shown = preview(armed, 10);
  ASSERT_FALSE(shown);
  EXPECT_TRUE(shown.error().is(ErrTooLarge)) << shown.error().message();
  EXPECT_EQ(shown.error().message(), "sheet_too_large: xl/worksheets/sheet1.xml unpacks to more than 64 MiB");
  auto appended = Append(armed, "sheet", {"a"}, {Ordered(1)});
  ASSERT_FALSE(appended);
  EXPECT_TRUE(appended.error().is(ErrTooLarge));
  EXPECT_EQ(bytes_of(armed), before);

  // The same part stating a size of 1000 bytes in both headers: the
  // unpacked bytes are counted, not the stated size.
  const std::string lying = tmp.path + "/lying.xlsx";
  // Walks both kinds of zip header, the one before each part and the one in the central directory,
  // and compares the name stored there. Only the sheet's uncompressed size is overwritten with
  // 1000; its compressed data is unchanged and still yields 100 MiB.
  python(tmp.path, "import struct\n"
                   "data = bytearray(open('" + armed + "', 'rb').read())\n"
                   "name = b'xl/worksheets/sheet1.xml'\n"
                   "for sig, at in ((b'PK\\x03\\x04', 22), (b'PK\\x01\\x02', 24)):\n"
                   "  i = data.find(sig)\n"
                   "  while i >= 0:\n"
                   "    head = 30 if sig == b'PK\\x03\\x04' else 46\n"
                   "    n = struct.unpack_from('<H', data, i + (26 if head == 30 else 28))[0]\n"
                   "    if data[i + head:i + head + n] == name: struct.pack_into('<I', data, i + at, 1000)\n"
                   "    i = data.find(sig, i + 4)\n"
                   "open('" + lying + "', 'wb').write(data)\n");
  // The refusal must read the same as for the honest archive, although 1000 bytes would be well
  // within the limit.
  auto lied = preview(lying, 10);
  ASSERT_FALSE(lied);
  EXPECT_TRUE(lied.error().is(ErrTooLarge));
  EXPECT_EQ(lied.error().message(), "sheet_too_large: xl/worksheets/sheet1.xml unpacks to more than 64 MiB");

  const std::string junk = tmp.path + "/junk.xlsx";
  std::ofstream(junk) << "not a zip";
  EXPECT_TRUE(preview(junk, 10).error().is(ErrDamaged));
  auto on_junk = Append(junk, "Sheet1", {"a"}, {Ordered(1)});
  ASSERT_FALSE(on_junk);
  EXPECT_TRUE(on_junk.error().is(ErrDamaged));
  EXPECT_EQ(bytes_of(junk), "not a zip");
}

TEST(StaffSheet, ColumnNamesAndQuotedLists) {
  // The pairs sit on the carries. 26 single letters and 676 pairs make 702 names, so index 701 is
  // ZZ and index 702 is the first with three letters.
  const std::pair<std::size_t, std::string> names[] = {{0, "A"}, {25, "Z"}, {26, "AA"}, {701, "ZZ"}, {702, "AAA"}};
  for (const auto& [i, want] : names) EXPECT_EQ(column_name(i), want) << i;
  EXPECT_EQ(quote_list({}), "[]");
  // Quotes, backslashes and control characters are escaped, a printable non-ASCII letter is kept,
  // and items are parted by a blank without a comma.
  EXPECT_EQ(quote_list({"a b", "q\"\\", "l\n\x01", "ü"}), R"(["a b" "q\"\\" "l\n\x01" "ü"])");
}

}  // namespace
}  // namespace morvalix::staff::sheet
