// One row appended to a sheet of 10,000 rows (sheet::Append: the workbook
// read, its first row checked, the sheet part rewritten with the new row,
// the archive written to a temporary file and renamed into place) against
// writing the same 10,001 rows as a fresh workbook with libxlsxwriter. An
// append reads and rewrites the whole sheet, so its cost grows with the
// sheet; it should still run at no less than half the rate of writing the
// sheet anew. The program prints the append's rate as a multiple of the
// fresh write's.
#include <benchmark/benchmark.h>
#include <xlsxwriter.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/common/ratio_reporter.h"
#include "common/json/json.h"
#include "server/internal/staff/sheet/sheet.h"

namespace {

namespace fs = std::filesystem;
namespace sheet = morvalix::staff::sheet;
using morvalix::json::Ordered;

constexpr int kRows = 10000;  // the header and 9,999 rows

struct Scratch {
  fs::path dir;
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "staff-sheet-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

// The sheet's rows 1 to `rows` (1-based: row 1 is the header).
bool write_fresh(const std::string& path, int rows) {
  lxw_workbook* wb = workbook_new(path.c_str());
  if (wb == nullptr) return false;
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Sheet1");
  worksheet_write_string(ws, 0, 0, "kw", nullptr);
  worksheet_write_string(ws, 0, 1, "vol", nullptr);
  worksheet_write_string(ws, 0, 2, "ok", nullptr);
  for (int r = 1; r < rows; ++r) {
    const std::string kw = "keyword " + std::to_string(r);
    worksheet_write_string(ws, static_cast<lxw_row_t>(r), 0, kw.c_str(), nullptr);
    worksheet_write_number(ws, static_cast<lxw_row_t>(r), 1, r * 3, nullptr);
    worksheet_write_boolean(ws, static_cast<lxw_row_t>(r), 2, r % 2, nullptr);
  }
  return workbook_close(wb) == LXW_NO_ERROR;
}

void BM_AppendTo10kRows(benchmark::State& state) {
  const std::string path = (scratch().dir / "append.xlsx").string();
  if (!write_fresh(path, kRows)) {
    state.SkipWithError("cannot write the workbook");
    return;
  }
  const std::vector<std::string> columns = {"kw", "vol", "ok"};
  const std::vector<Ordered> values = {Ordered("new keyword"), Ordered(120), Ordered(true)};
  for (auto _ : state) {
    // Each append adds one row: a run of a few dozen leaves the sheet at
    // about 10,000 rows.
    if (auto r = sheet::Append(path, "Sheet1", columns, values); !r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
  }
}

void BM_FreshWorkbook10001Rows(benchmark::State& state) {
  const std::string path = (scratch().dir / "fresh.xlsx").string();
  for (auto _ : state) {
    if (!write_fresh(path, kRows + 1)) {
      state.SkipWithError("cannot write the workbook");
      return;
    }
  }
}

BENCHMARK(BM_AppendTo10kRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FreshWorkbook10001Rows)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  morvalix::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double append = reporter.ms["BM_AppendTo10kRows"];
  const double fresh = reporter.ms["BM_FreshWorkbook10001Rows"];
  if (append > 0 && fresh > 0) {
    std::printf("append rate / fresh write rate: %.2fx (at least 0.5x)\n", fresh / append);
  }
  return 0;
}
