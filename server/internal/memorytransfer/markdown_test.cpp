/*
 * Checks the Markdown rendering of an archive and the zip made from it. Rows are built by hand,
 * rendered with Markdown and compared byte for byte. MarkdownZip's output is then read back
 * through libzip and its entries are compared with the same files. The cases cover file order and
 * numbering, missing members, projects the archive does not list, and an archive without records.
 */
#include <zip.h>

#include <gtest/gtest.h>

#include "server/internal/memorytransfer/memorytransfer.h"

namespace morvalix::memorytransfer {
namespace {

Row record(std::initializer_list<std::pair<const char*, Value>> members) {
  Row row;
  for (const auto& [name, v] : members) row.emplace(name, v);
  return row;
}

Value s(const char* text) { return Value::String(text); }

// unzip fills this by position, so the order of the fields matters.
struct Entry {
  std::string name;
  std::string data;
  std::uint16_t method = 0;
  std::time_t mtime = 0;
};

// Reads a zip back with libzip, as an unzip tool would.
std::vector<Entry> unzip(const std::string& bytes) {
  std::vector<Entry> out;
  zip_error_t err;
  zip_error_init(&err);
  // The zero leaves the buffer with the caller: libzip reads bytes in place, so it must outlive
  // the open archive.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  EXPECT_NE(src, nullptr);
  // ZIP_CHECKCONS makes opening fail on inconsistent headers. Once open, the archive owns src and
  // zip_close releases it; after a failed open, src must be freed here.
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  EXPECT_NE(za, nullptr) << zip_error_strerror(&err);
  zip_error_fini(&err);
  if (za == nullptr) {
    zip_source_free(src);
    return out;
  }
  const zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_index(za, i, 0, &st);
    // st.size is the uncompressed size, so the string is already long enough for zip_fread to
    // fill.
    Entry e{st.name, std::string(st.size, '\0'), st.comp_method, st.mtime};
    zip_file_t* f = zip_fopen_index(za, i, 0);
    EXPECT_NE(f, nullptr);
    if (f != nullptr) {
      EXPECT_EQ(zip_fread(f, e.data.data(), e.data.size()), static_cast<zip_int64_t>(st.size));
      zip_fclose(f);
    }
    // Starts at 1 so that the check passes only if libzip stores a zero length.
    zip_uint32_t len = 1;
    zip_file_get_comment(za, i, &len, 0);
    EXPECT_EQ(len, 0u) << e.name;
    out.push_back(std::move(e));
  }
  int len = 1;
  zip_get_archive_comment(za, &len, 0);
  EXPECT_EQ(len, 0);
  zip_close(za);
  return out;
}

// tm_year counts from 1900, so 80 is 1980, and the zeroed month is January. Local time is used
// because libzip converts DOS dates that way.
std::time_t dos_epoch() {
  std::tm tm{};
  tm.tm_year = 80;
  tm.tm_mday = 1;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

TEST(TransferMarkdown, GroupsRecordsIntoFilesAndZipsThem) {
  Archive a;
  a.projects = {{"p3", "Three"}, {"p2", "Two"}};
  a.records = {
      record({{"id", s("m1")}, {"project_id", s("p3")}, {"kind", s("rule")}, {"status", s("verified")},
              {"text", s("Run lint")}, {"created_at", s("2026-01-02T03:04:05.000000Z")}, {"origin", s("user")},
              {"stated_by", s("user")}, {"source_kind", s("")}, {"quote", s("one\ntwo\nthree")},
              {"source_thread_id", s("t1")}}),
      record({{"id", s("g1")}, {"project_id", Value::Null()}, {"kind", s("fact")}, {"status", s("auto")},
              {"text", s("Global fact")}, {"used_count", Value::Number("4")}, {"origin", Value::Number("7")}}),
      record({{"id", s("m2")}, {"project_id", s("p2")}, {"kind", s("decision")}, {"status", s("proposed")},
              {"text", s("Use sqlite")}, {"source_thread_id", s("t2")}, {"source_run_id", s("r2")}}),
  };
  // Files follow the byte order of project ids, not the order of records or projects: "" comes
  // first, then p2, then p3. The global file takes number 1, so p2 becomes project-2.md.
  auto files = Markdown(a);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].Name, "global.md");
  EXPECT_EQ(files[1].Name, "project-2.md");
  EXPECT_EQ(files[2].Name, "project-3.md");
  // A number where text belongs prints as nothing; no quote, no thread line.
  EXPECT_EQ(files[0].Data, "# Global\n\n## fact · auto\n\nGlobal fact\n\n- \n-  ·  · \n- g1\n\n");
  EXPECT_EQ(files[1].Data, "# Two\n\n## decision · proposed\n\nUse sqlite\n\n- \n-  ·  · \n- m2\n\nthread: t2 · run: r2\n\n");
  // The thread line depends on source_thread_id alone, so a missing run id leaves a blank after
  // "run: ".
  EXPECT_EQ(files[2].Data,
            "# Three\n\n## rule · verified\n\nRun lint\n\n- 2026-01-02T03:04:05.000000Z\n- user · user · \n- m1\n\n"
            "> one\n> two\n> three\n\nthread: t1 · run: \n\n");

  auto zip = MarkdownZip(a);
  ASSERT_TRUE(zip) << zip.error().message();
  auto entries = unzip(*zip);
  // Stops here on a wrong count, as the loop indexes files by the entries' positions.
  ASSERT_EQ(entries.size(), 3u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].name, files[i].Name);
    EXPECT_EQ(entries[i].data, files[i].Data);
    EXPECT_EQ(entries[i].method, ZIP_CM_DEFLATE) << entries[i].name;
    EXPECT_EQ(entries[i].mtime, dos_epoch()) << entries[i].name;
  }
  auto again = MarkdownZip(a);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *zip) << "the same archive gives the same bytes";
}

TEST(TransferMarkdown, ProjectsWithoutGlobalAndUnlistedProjects) {
  Archive a;
  a.projects = {{"b", "Bee"}};
  a.records = {record({{"id", s("1")}, {"project_id", s("b")}, {"text", s("x")}}),
               record({{"id", s("2")}, {"project_id", s("a")}, {"text", s("y")}})};
  // Without global records the numbering starts at 1 with "a", which sorts before "b". No listed
  // project has that id, so its heading is empty.
  auto files = Markdown(a);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].Name, "project-1.md");
  EXPECT_TRUE(files[0].Data.starts_with("# \n\n")) << files[0].Data;
  EXPECT_EQ(files[1].Name, "project-2.md");
  EXPECT_TRUE(files[1].Data.starts_with("# Bee\n\n")) << files[1].Data;
}

TEST(TransferMarkdown, NoRecordsGiveAZipWithoutEntries) {
  Archive a;
  a.projects = {{"p", "P"}};
  // Files come from records, so a listed project without any gets none.
  EXPECT_TRUE(Markdown(a).empty());
  auto zip = MarkdownZip(a);
  ASSERT_TRUE(zip) << zip.error().message();
  // A zip without entries still has its 22-byte end record, and unzip must be able to open it.
  EXPECT_FALSE(zip->empty());
  EXPECT_TRUE(unzip(*zip).empty());
}

}  // namespace
}  // namespace morvalix::memorytransfer
