/*
 * Lets an agent append rows to a workbook in its own folder. Append runs Validate on the target's
 * settings, joins folder and file name into a path, and hands the row to sheet::Append while
 * holding mu_. Validate and Append both resolve the sheet through sheet_of, so the name that was
 * checked is the name written to.
 */
#include "server/internal/staff/integration/xlsx/xlsx.h"

#include <re2/re2.h>

#include "common/text/text.h"
#include "server/internal/staff/sheet/sheet.h"

namespace morvalix::staff::integration::xlsx {

namespace {

std::string setting(const std::map<std::string, std::string>& settings, const std::string& key) {
  auto it = settings.find(key);
  return it == settings.end() ? "" : it->second;
}

bool valid_file(const std::string& name) {
  // Leaked on purpose: tool calls on other threads may outlive static destruction.
  static const RE2* re = new RE2(R"(^[A-Za-z0-9][A-Za-z0-9 ._-]{0,80}\.xlsx$)");
  // The pattern rules out slashes and a leading dot but lets dots repeat inside the name, so
  // a..b.xlsx is refused only by the search for "..".
  return RE2::FullMatch(name, *re) && name.find("..") == std::string::npos;
}

}  // namespace

std::string sheet_of(const std::map<std::string, std::string>& settings) {
  const std::string s(text::trim_space(setting(settings, "sheet")));
  return s.empty() ? std::string(kDefaultSheet) : s;
}

integration::Spec Dataset::Spec() const {
  return integration::Spec{.ID = std::string(kID),
                           .Kind = std::string(kDataset),
                           .Agent = {Field{.Key = "file", .Type = "text", .Required = true},
                                     Field{.Key = "sheet", .Type = "text"}}};
}

Result<void> Dataset::Validate(const std::map<std::string, std::string>& settings) const {
  if (!valid_file(setting(settings, "file"))) return fail(ErrSetting);
  const std::string sheet = sheet_of(settings);
  if (text::rune_count(sheet) > kMaxSheetChars || sheet.find_first_of("[]:*?/\\") != std::string::npos) {
    return fail(ErrSetting);
  }
  return {};
}

Result<std::string> Dataset::Append(const Context&, const Target& target, const Row& row) {
  // Runs before the path is built and the lock is taken, so ../kw.xlsx is refused without touching
  // the disk or holding up other appends.
  if (auto r = Validate(target.Settings); !r) return fail(r.error());
  const std::string path = target.Dir + "/" + setting(target.Settings, "file");
  std::lock_guard lock(mu_);
  if (auto r = sheet::Append(path, sheet_of(target.Settings), row.Columns, row.Values); !r) return fail(r.error());
  return path;
}

}  // namespace morvalix::staff::integration::xlsx
