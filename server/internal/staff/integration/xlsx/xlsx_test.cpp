/*
 * Checks the workbook dataset from its description down to rows on disk. The settings tests call
 * Validate and sheet_of directly with names on both sides of the limits. The append test writes a
 * real workbook in a temporary folder and reuses one target, so its second append meets the
 * columns the first one left there.
 */
#include "server/internal/staff/integration/xlsx/xlsx.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "server/internal/staff/sheet/sheet.h"
#include "tests/support/process.h"

namespace morvalix::staff::integration::xlsx {
namespace {

TEST(XlsxDataset, DescribesItselfAsADatasetThatChecksItsSettings) {
  Dataset d;
  EXPECT_EQ(d.Spec(), (integration::Spec{.ID = "xlsx",
                                         .Kind = "dataset",
                                         .Agent = {{.Key = "file", .Type = "text", .Required = true},
                                                   {.Key = "sheet", .Type = "text"}}}));
  EXPECT_NE(role_of<Validator>(&d), nullptr);
  EXPECT_EQ(role_of<Connector>(&d), nullptr);
}

TEST(XlsxDataset, SettingsNameAPlainWorkbookAndASheetExcelTakes) {
  struct Case {
    std::string file, sheet;
    bool ok;
  };
  // A file name may have 81 characters before .xlsx, so 82 letters fail. The sheet of 31 letters
  // padded with spaces passes because trimming comes before counting. a..b.xlsx fits the pattern
  // and fails on the double dot alone, and a.XLSX fails because the extension is matched
  // case-sensitively.
  const Case cases[] = {
      {"keywords.xlsx", "", true},
      {"Weekly report_2-b.xlsx", "Prices 2024", true},
      {std::string(76, 'a') + ".xlsx", std::string(31, 's'), true},
      {"k.xlsx", "  " + std::string(31, 's') + " ", true},
      {"k.xlsx", "Ünïcödé sheet", true},
      {std::string(82, 'a') + ".xlsx", "", false},
      {"k.xlsx", std::string(32, 's'), false},
      {"", "", false},
      {".a.xlsx", "", false},
      {"_a.xlsx", "", false},
      {"a..b.xlsx", "", false},
      {"../x.xlsx", "", false},
      {"sub/x.xlsx", "", false},
      {"a.xls", "", false},
      {"a.XLSX", "", false},
  };
  Dataset d;
  for (const auto& c : cases) {
    auto r = d.Validate({{"file", c.file}, {"sheet", c.sheet}});
    EXPECT_EQ(bool(r), c.ok) << c.file << " / " << c.sheet;
    if (!r) {
      EXPECT_TRUE(r.error().is(ErrSetting));
    }
  }
  for (const char* bad : {"a[b", "a]b", "a:b", "a*b", "a?b", "a/b", "a\\b"}) {
    EXPECT_FALSE(d.Validate({{"file", "k.xlsx"}, {"sheet", bad}})) << bad;
  }
  EXPECT_EQ(Error(ErrSetting).message(),
            "xlsx_setting_invalid: a plain file name like keywords.xlsx and a sheet name up to 31 characters "
            "without []:*?/\\");
  EXPECT_EQ(sheet_of({{"sheet", "  "}}), "Sheet1");
  EXPECT_EQ(sheet_of({{"sheet", " Data "}}), "Data");
}

TEST(XlsxDataset, AppendsToTheConfiguredSheetOfTheWorkbookInTheAgentFolder) {
  testing::TempDir tmp;
  Dataset d;
  const Target t{.AgentID = "a1", .Dir = tmp.path, .Settings = {{"file", "kw.xlsx"}, {"sheet", " Data "}}};
  auto path = d.Append(Context(), t, Row{.Columns = {"kw"}, .Values = {json::Ordered("shoes")}});
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, tmp.path + "/kw.xlsx");
  // The sheet already has the column kw, so a row with other columns is refused. The message names
  // the sheet as Data, which shows that the trimmed setting is what reaches the sheet code.
  auto again = d.Append(Context(), t, Row{.Columns = {"other"}, .Values = {json::Ordered(1)}});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(sheet::ErrColumnsDiffer));
  EXPECT_EQ(again.error().message(),
            R"(sheet_columns_differ: Data has columns ["kw"]; send the same columns in the same order)");

  Target bad = t;
  // This path would land beside the temporary folder, so the last check looks there to prove that
  // the refusal came before any write.
  bad.Settings["file"] = "../kw.xlsx";
  auto refused = d.Append(Context(), bad, Row{.Columns = {"kw"}, .Values = {json::Ordered("x")}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrSetting));
  EXPECT_FALSE(std::filesystem::exists(tmp.path + "/../kw.xlsx"));
}

}  // namespace
}  // namespace morvalix::staff::integration::xlsx
