/*
 * Checks the transfer rows' encoded answers with dialogs that follow a script, and their error
 * codes with dialogs that throw. Each call goes through a real Table, and the files are real ones
 * in a temporary folder.
 */
#include "apps/desktop/src/commands/transfer.h"

#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "apps/desktop/src/commands/test_support.h"
#include "apps/desktop/src/dialogs/scripted.h"
#include "tests/support/process.h"

namespace morvalix::desktop::commands {
namespace {

using test::call;

TEST(TransferRows, AnswersAreEncodedForThePage) {
  testing::TempDir dir;
  const std::string import = dir.path + "/in.json";
  std::ofstream(import) << "{\"q\":\"\\\"é\"}\n";
  const std::string out = dir.path + "/memory.json";
  using dialogs::Answer;
  // The answers are used up in order, one for each dialog, so the three calls below must keep this
  // order: folder, import, export.
  auto scripted = std::make_shared<dialogs::Scripted>(
      std::vector<Answer>{Answer::local(dir.path), Answer::local(import), Answer::local(out)});
  Table table(transfer_rows(scripted));

  EXPECT_EQ(call(table, "pick_backup_folder", nlohmann::json::object()),
            (std::pair<bool, std::string>{true, nlohmann::json(dir.path).dump()}));
  auto text = call(table, "read_memory_import", nlohmann::json::object());
  ASSERT_TRUE(text.first) << text.second;
  EXPECT_EQ(nlohmann::json::parse(text.second), "{\"q\":\"\\\"é\"}\n");
  // 123 and 125 are the bytes of "{" and "}", which the saved file must then hold exactly.
  EXPECT_EQ(call(table, "save_memory_export", nlohmann::json::parse(R"({"data":[123,125],"name":"memory.json"})")),
            (std::pair<bool, std::string>{true, "true"}));
  std::ifstream saved(out);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), "{}");

  // Dialogs run out: every one is cancelled.
  EXPECT_EQ(call(table, "pick_backup_folder", nlohmann::json::object()).second, "null");
  EXPECT_EQ(call(table, "read_memory_import", nlohmann::json::object()).second, "null");
  // A cancelled save answers false rather than null, and is still a success. The empty array is
  // valid data.
  EXPECT_EQ(call(table, "save_memory_export", {{"data", nlohmann::json::array()}, {"name", "memory.json"}}).second,
            "false");

  auto bad = call(table, "save_memory_export", nlohmann::json::parse(R"({"data":[256],"name":"memory.json"})"));
  EXPECT_FALSE(bad.first);
  EXPECT_EQ(bad.second, argument_error("save_memory_export", "data", "an array of bytes"));
  // Three answered dialogs and three cancelled ones make six; the refused call must not add a
  // seventh.
  EXPECT_EQ(scripted->calls().size(), 6u) << "a refused argument opened a dialog";
}

// Every dialog throws, so a row can answer only with its fallback code.
struct Broken : dialogs::Dialogs {
  dialogs::Answer pick_folder() override { throw std::runtime_error("no display"); }
  dialogs::Answer pick_file(const std::vector<dialogs::Filter>&) override { throw std::runtime_error("no display"); }
  dialogs::Answer save_file(const std::string&) override { throw std::runtime_error("no display"); }
};

TEST(TransferRows, AFailedTaskAnswersEachCommandsCode) {
  Table table(transfer_rows(std::make_shared<Broken>()));
  const std::pair<const char*, const char*> cases[] = {
      {"pick_backup_folder", "backup_location_unavailable"},
      {"read_memory_import", "memory_import_failed"},
      {"save_memory_export", "memory_export_failed"},
  };
  for (auto [name, code] : cases) {
    // All three commands get the export's arguments, which the other two rows ignore. Without them
    // the export would fail on decoding and never reach the dialog.
    auto got = call(table, name, {{"data", nlohmann::json::array()}, {"name", "memory.json"}});
    EXPECT_FALSE(got.first) << name;
    EXPECT_EQ(got.second, code) << name;
  }
}

}  // namespace
}  // namespace morvalix::desktop::commands
