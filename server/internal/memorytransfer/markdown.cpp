#include <zip.h>

#include <ctime>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "server/internal/memorytransfer/memorytransfer.h"

namespace morvalix::memorytransfer {

namespace {

// A member's text; absent, null, numbers and the rest print as nothing.
std::string_view text(const Row& row, std::string_view name) {
  auto it = row.find(name);
  if (it == row.end() || !it->second.is_string()) return {};
  return it->second.text;
}

std::string quoted(std::string_view quote) {
  std::string out;
  for (char c : quote) {
    out += c;
    if (c == '\n') out += "> ";
  }
  return out;
}

Error zip_failure(std::string_view step, zip_error_t* err) {
  return Error(fmt::format("zip {}: {}", step, zip_error_strerror(err)));
}

Error zip_failure(std::string_view step, zip_t* za) { return zip_failure(step, zip_get_error(za)); }

// The DOS date of every entry: 1980-01-01 00:00, the earliest a zip can
// hold. libzip converts from local time, so the time is made in local time.
std::time_t entry_time() {
  std::tm tm{};
  tm.tm_year = 80;
  tm.tm_mon = 0;
  tm.tm_mday = 1;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

}  // namespace

std::vector<File> Markdown(const Archive& a) {
  std::map<std::string, std::string> names{{"", "Global"}};
  for (const Project& p : a.projects) names[p.id] = p.name;
  // Byte order of the ids; the global group's empty id comes first.
  std::map<std::string, std::vector<const Row*>> groups;
  for (const Row& row : a.records) groups[std::string(text(row, "project_id"))].push_back(&row);

  std::vector<File> files;
  int n = 0;
  for (const auto& [id, rows] : groups) {
    ++n;
    std::string out;
    auto name = names.find(id);
    out += fmt::format("# {}\n\n", name != names.end() ? name->second : "");
    for (const Row* row : rows) {
      out += fmt::format("## {} · {}\n\n{}\n\n- {}\n- {} · {} · {}\n- {}\n\n", text(*row, "kind"), text(*row, "status"),
                         text(*row, "text"), text(*row, "created_at"), text(*row, "origin"), text(*row, "stated_by"),
                         text(*row, "source_kind"), text(*row, "id"));
      if (auto quote = text(*row, "quote"); !quote.empty()) out += fmt::format("> {}\n\n", quoted(quote));
      if (auto thread = text(*row, "source_thread_id"); !thread.empty()) {
        out += fmt::format("thread: {} · run: {}\n\n", thread, text(*row, "source_run_id"));
      }
    }
    files.push_back({id.empty() ? "global.md" : fmt::format("project-{}.md", n), std::move(out)});
  }
  return files;
}

Result<std::string> MarkdownZip(const Archive& a) {
  const std::vector<File> files = Markdown(a);
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (src == nullptr) {
    Error e = zip_failure("buffer", &err);
    zip_error_fini(&err);
    return fail(e);
  }
  // The source outlives the archive: its buffer is the result.
  std::unique_ptr<zip_source_t, void (*)(zip_source_t*)> keep(src, zip_source_free);
  zip_source_keep(src);
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  if (za == nullptr) {
    Error e = zip_failure("open", &err);
    zip_error_fini(&err);
    return fail(e);
  }
  zip_error_fini(&err);
  const std::time_t when = entry_time();
  for (const File& f : files) {
    // libzip reads the bytes when the archive closes; files outlives that.
    zip_source_t* data = zip_source_buffer(za, f.Data.data(), f.Data.size(), 0);
    if (data == nullptr) {
      Error e = zip_failure("entry", za);
      zip_discard(za);
      return fail(e);
    }
    const zip_int64_t idx = zip_file_add(za, f.Name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      Error e = zip_failure("add " + f.Name, za);
      zip_source_free(data);
      zip_discard(za);
      return fail(e);
    }
    const auto i = static_cast<zip_uint64_t>(idx);
    if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 0) != 0 || zip_file_set_mtime(za, i, when, 0) != 0) {
      Error e = zip_failure("entry " + f.Name, za);
      zip_discard(za);
      return fail(e);
    }
  }
  if (zip_close(za) != 0) {
    Error e = zip_failure("close", za);
    zip_discard(za);
    return fail(e);
  }
  zip_stat_t st;
  zip_stat_init(&st);
  // libzip removes an archive without entries instead of writing it: the
  // zip of no files is its end record alone.
  const std::string empty_zip = std::string("PK\x05\x06", 4) + std::string(18, '\0');
  if (zip_source_stat(src, &st) != 0) {
    if (files.empty()) return empty_zip;
    return fail(zip_failure("stat", zip_source_error(src)));
  }
  if (st.size == 0) return empty_zip;
  if (zip_source_open(src) != 0) return fail(zip_failure("reopen", zip_source_error(src)));
  std::string out(static_cast<std::size_t>(st.size), '\0');
  const zip_int64_t got = zip_source_read(src, out.data(), out.size());
  zip_source_close(src);
  if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) return fail(zip_failure("read", zip_source_error(src)));
  return out;
}

}  // namespace morvalix::memorytransfer
