// The memory archive: a project's memory, or the whole memory of the
// installation, as one JSON document (schema version 1) that another
// installation can import. Export reads every table in one snapshot; import
// merges an archive into the live database in one write transaction, mapping
// project ids, skipping what the database already knows, what the user
// deleted and what duplicates an existing record, and keeping references
// between records intact. Every text is redacted on the way out and again on
// the way in, so secrets never travel in an archive.
//
// The columns of each table are read from the database at run time, so the
// rows follow the schema; column names are only ever taken from there, and
// an archive member that names no stored column is refused.
//
// Stateless functions; Service is safe from any thread (the database handle
// serialises writes).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/json/json.h"
#include "server/internal/memorytransfer/value.h"
#include "server/internal/store/db/db.h"

namespace morvalix::memorytransfer {

namespace db = store::db;

inline constexpr Sentinel ErrVersion{"memory_import_version"};
inline constexpr Sentinel ErrInvalid{"memory_import_invalid"};
inline constexpr Sentinel ErrProjectRequired{"memory_import_project_required"};
inline constexpr Sentinel ErrReference{"memory_import_reference_required"};
inline constexpr Sentinel ErrTooLarge{"memory_import_too_large"};

inline constexpr std::string_view kSchemaVersion = "1";
// Longest record text an import takes, in characters.
inline constexpr std::size_t kMaxTextChars = 4000;
// The most records, and rows of all tables, one import takes. The import is
// one write on the single writer, and every statement and transaction there
// ends after 20 s: 20,000 records take about 6.5 s of it on a loaded
// two-core machine and 50,000 about 24 s, so a larger archive would hold
// every other write back and then fail. It is refused before it starts.
inline constexpr std::size_t kMaxImportRecords = 20000;
inline constexpr std::size_t kMaxImportRows = 80000;

// One table row: a member per stored column, in ascending name order.
using Row = std::map<std::string, Value, std::less<>>;

struct Project {
  std::string id;
  std::string name;
  bool operator==(const Project&) const = default;
};

struct Archive {
  Value schema_version;  // a number; export writes 1
  std::vector<Project> projects;
  std::vector<Row> records;            // memories
  std::vector<Row> revisions;          // memory_revisions
  std::vector<Row> links;              // memory_links
  std::vector<Row> tombstones;         // memory_tombstones
  std::vector<Row> settings;           // app_settings
  std::vector<Row> reinforcements;     // memory_reinforcements
  std::vector<Row> uses;               // memory_uses
  std::vector<Row> usage_signals;      // memory_usage_signals
  std::vector<Row> file_fingerprints;  // memory_file_fingerprints
};

// The archive as JSON, members in the archive's own order, every array
// written (an empty table is []).
void Write(json::Writer& w, const Archive& a);
std::string Encode(const Archive& a);

// Reads an archive object strictly: a member, project member or row value
// this format does not have fails with ErrInvalid. Absent or null arrays
// read as empty.
Result<Archive> DecodeArchive(const Value& v);

struct Request {
  Archive archive;
  std::map<std::string, std::string> projects;  // archive project id -> local project id
};

// {"archive", "projects"} with the same strictness; v must be an object.
Result<Request> DecodeRequest(const Value& v);

struct ImportResult {
  std::int64_t imported = 0;
  std::int64_t skipped = 0;
  // Whether the write selected records again because something the
  // selection reads changed after its snapshot, and how many: only those
  // the changes can decide differently, or all when the changes are not
  // known one by one. Not part of the reply.
  bool selected_again = false;
  std::int64_t records_selected_again = 0;
};
void write_json(json::Writer& w, const ImportResult& r);

// Every text member redacted; a "value" member holding JSON that carries a
// secret is re-encoded with the secret members replaced by "[REDACTED]".
void RedactRow(Row& row);

// The archive of project (empty: of every project and the global memory),
// read from q inside one snapshot that the caller holds.
Result<Archive> ExportFrom(const Context& ctx, db::Querier& q, const std::string& project);

// Export over anything that runs a read in one consistent snapshot:
// db.Snapshot(ctx, function of db::Querier&).
template <class Snapshotter>
Result<Archive> Export(const Context& ctx, Snapshotter& db, const std::string& project) {
  Archive out;
  auto r = db.Snapshot(ctx, [&](db::Querier& q) -> Result<void> {
    auto a = ExportFrom(ctx, q, project);
    if (!a) return fail(a.error());
    out = std::move(*a);
    return {};
  });
  if (!r) return fail(r.error());
  return out;
}

// Merges the archive into the database in one write; all or nothing. What
// each record is (deleted, known, a duplicate, new) is decided on a read
// snapshot before the write, and again inside the write only when a record,
// tombstone or save-tool write changed in between.
// ErrTooLarge, before anything is read or written, for an archive of more
// than kMaxImportRecords records or kMaxImportRows rows.
Result<ImportResult> Import(const Context& ctx, db::DB& db, const Request& req);
// Import with between run after the snapshot's selection and before the
// write, for tests that change the database there.
Result<ImportResult> Import(const Context& ctx, db::DB& db, const Request& req, const std::function<void()>& between);

// The transfer operations over one database, for the HTTP routes.
class Service {
 public:
  explicit Service(db::DB& db) : db_(db) {}
  // store::ErrProjectNotFound for a project that does not exist.
  Result<Archive> Export(const Context& ctx, const std::string& project);
  Result<ImportResult> Import(const Context& ctx, const Request& req);

 private:
  db::DB& db_;
};

// The Markdown rendering of an archive: global.md for the global records and
// project-N.md for each project (N its position among the files), each
// record with its kind, status, text, dates, origin and id.
struct File {
  std::string Name;
  std::string Data;
};
std::vector<File> Markdown(const Archive& a);
// Markdown's files in one zip, Deflate-compressed, every entry dated
// 1980-01-01 00:00 so the same archive gives the same bytes.
Result<std::string> MarkdownZip(const Archive& a);

}  // namespace morvalix::memorytransfer
