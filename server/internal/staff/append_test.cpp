#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "server/internal/staff/integration/xlsx/xlsx.h"
#include "server/internal/staff/service.h"
#include "server/internal/staff/service_fixture_test.h"
#include "server/internal/staff/sheet/sheet.h"

namespace morvalix::staff {
namespace {

using testing::daily;
using store::staffstore::testing::kCtx;
namespace stdfs = std::filesystem;

class StaffAppendTest : public testing::StaffServiceTest {
 protected:
  StaffAppendTest()
      : rows([this] {
          Options o = service.options();
          o.Integrations = std::make_shared<const integration::Registry>(
              std::vector<std::shared_ptr<integration::Integration>>{
                  std::make_shared<integration::app::Channel>(nullptr, [] { return "n"; }),
                  std::make_shared<integration::xlsx::Dataset>()});
          return o;
        }()) {}

  Result<sst::Agent> create(std::vector<sst::Output> outputs) {
    AgentInput in;
    in.Name = "Scout";
    in.Provider = "claude";
    in.Schedule = daily();
    in.Outputs = std::move(outputs);
    return rows.Create(kCtx, "p1", in);
  }

  Service rows;
};

TEST_F(StaffAppendTest, RowsGoToTheAgentsDatasetOfThatNameInItsFolder) {
  auto a = create({{.Name = "App", .Integration = "app"},
                   {.Name = "Keywords", .Integration = "xlsx", .Settings = {{"file", "keywords.xlsx"}}}});
  ASSERT_TRUE(a) << a.error().message();
  const std::string dir = rows.agentDir(a->ID);
  ASSERT_FALSE(stdfs::exists(dir));
  auto path = rows.AppendRow(kCtx, "staff:chat", a->ID, "KEYWORDS", {"kw"}, {json::Ordered("shoes")});
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, dir + "/keywords.xlsx");
  EXPECT_EQ(stdfs::status(dir).permissions() & stdfs::perms::all, stdfs::perms::owner_all);

  struct Case {
    std::string task, worker, dataset, want;
  };
  const Case cases[] = {
      {"staff:chat", a->ID, "Nosuch",
       "dataset_unknown: you have no dataset called Nosuch; use the names listed in your instructions"},
      // A channel's name is no dataset.
      {"staff:chat", a->ID, "App",
       "dataset_unknown: you have no dataset called App; use the names listed in your instructions"},
      {"plan:x", a->ID, "Keywords", "staff_tools_unavailable: only Staff runs have this tool"},
      {"staff:chat", "", "Keywords", "staff_tools_unavailable: only Staff runs have this tool"},
      {"staff:chat", a->ID, "Keywords",
       R"(sheet_columns_differ: Sheet1 has columns ["kw"]; send the same columns in the same order)"},
  };
  for (const auto& c : cases) {
    auto r = rows.AppendRow(kCtx, c.task, c.worker, c.dataset, {"other"}, {json::Ordered(1)});
    ASSERT_FALSE(r) << c.dataset;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST_F(StaffAppendTest, DatasetOutputsAreCheckedWhenTheAgentIsSaved) {
  struct Case {
    std::map<std::string, std::string> settings;
    std::string want;  // "" accepted
  };
  const std::string setting = Error(integration::xlsx::ErrSetting).message();
  const Case cases[] = {
      {{{"file", "keywords.xlsx"}}, ""},
      {{{"file", "k.xlsx"}, {"sheet", " "}}, ""},
      {{}, "staff_invalid: xlsx needs file"},
      {{{"file", "  "}}, "staff_invalid: xlsx needs file"},
      {{{"file", "../x.xlsx"}}, "staff_invalid: " + setting},
      {{{"file", ".a.xlsx"}}, "staff_invalid: " + setting},
      {{{"file", "a.xls"}}, "staff_invalid: " + setting},
      {{{"file", "a.xlsx"}, {"sheet", std::string(32, 's')}}, "staff_invalid: " + setting},
      {{{"file", "a.xlsx"}, {"sheet", "a:b"}}, "staff_invalid: " + setting},
  };
  for (const auto& c : cases) {
    auto a = create({{.Name = "Rows", .Integration = "xlsx", .Settings = c.settings}});
    if (c.want.empty()) {
      EXPECT_TRUE(a) << a.error().message();
      continue;
    }
    ASSERT_FALSE(a) << c.want;
    EXPECT_TRUE(a.error().is(ErrInvalid));
    EXPECT_EQ(a.error().message(), c.want);
  }
}

TEST_F(StaffAppendTest, FilesAndImagesOfUnknownAgentsOrHiddenNamesAreNotFound) {
  auto a = create({{.Name = "App", .Integration = "app"}});
  ASSERT_TRUE(a) << a.error().message();
  const std::string dir = rows.agentDir(a->ID);
  stdfs::create_directories(dir);
  std::ofstream(dir + "/notes.md") << "# hi";
  std::ofstream(dir + "/.hidden.png") << "x";
  std::ofstream(dir + "/chart.png") << "png";

  auto read = rows.File(kCtx, a->ID, "notes.md");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->Text, "# hi");
  auto img = rows.Image(kCtx, a->ID, "chart.png");
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_EQ(img->info.st_size, 3);
  for (const std::string name : {".hidden.png", "nosuch.png", "notes.md", "../x.png"}) {
    auto r = rows.Image(kCtx, a->ID, name);
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().is(sst::ErrNotFound)) << name;
  }
  EXPECT_TRUE(rows.File(kCtx, a->ID, ".hidden.png").error().is(sst::ErrNotFound));
  EXPECT_TRUE(rows.File(kCtx, "nosuch", "notes.md").error().is(sst::ErrNotFound));
  EXPECT_TRUE(rows.Image(kCtx, "nosuch", "chart.png").error().is(sst::ErrNotFound));
}

}  // namespace
}  // namespace morvalix::staff
