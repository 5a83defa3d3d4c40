// The spreadsheet dataset "xlsx": an agent's output names a workbook file in
// the agent folder and a sheet, and the "append_row" tool's rows go there.
// One mutex (mu_) serialises every append of every agent, so no two open and
// save a workbook at once; previews take no lock. Appends come from tool
// calls on any thread.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "server/internal/staff/integration/integration.h"

namespace morvalix::staff::integration::xlsx {

inline constexpr std::string_view kID = "xlsx";
inline constexpr std::string_view kDefaultSheet = "Sheet1";
// The longest sheet name a workbook takes, in characters.
inline constexpr std::size_t kMaxSheetChars = 31;

inline constexpr Sentinel ErrSetting{
    "xlsx_setting_invalid: a plain file name like keywords.xlsx and a sheet name up to 31 characters without "
    "[]:*?/\\"};

class Dataset final : public integration::Dataset, public Validator {
 public:
  integration::Spec Spec() const override;
  // The file setting is a plain workbook name (no folder, no ".."); the
  // sheet, trimmed, is at most kMaxSheetChars without []:*?/\.
  Result<void> Validate(const std::map<std::string, std::string>& settings) const override;
  // Adds the row to the output's sheet of its workbook in the agent folder;
  // answers the workbook's path.
  Result<std::string> Append(const Context& ctx, const Target& target, const Row& row) override;

 private:
  std::mutex mu_;
};

// The sheet an output's settings name: trimmed, "Sheet1" when empty.
std::string sheet_of(const std::map<std::string, std::string>& settings);

}  // namespace morvalix::staff::integration::xlsx
