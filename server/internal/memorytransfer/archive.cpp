/*
 * Converts a memory archive to and from JSON and redacts its rows. Writing and reading share two
 * tables that tie each member name to a row list in Archive. Decoding goes from request to archive
 * to rows and stops at the first problem, always with an ErrInvalid that names the cause; ids are
 * checked before rows enter the archive. RedactRow stands apart from that path: a caller applies
 * it to a row, and neither Encode nor DecodeArchive does.
 */
#include <algorithm>

#include "server/internal/memory/safety/safety.h"
#include "server/internal/memorytransfer/memorytransfer.h"

namespace morvalix::memorytransfer {

namespace {

namespace safety = memory::safety;

using RowsOf = std::vector<Row> Archive::*;

// The pointer to member lets one loop serve all the row lists, whichever archive is at hand.
struct Member {
  std::string_view name;
  RowsOf rows;
};

// The row arrays in the order the archive writes them; schema_version and
// projects go between file_fingerprints and records.
constexpr Member kLeading[] = {
    {"usage_signals", &Archive::usage_signals},
    {"file_fingerprints", &Archive::file_fingerprints},
};
// A new row list needs an entry in one of the two tables; without it the list is not written and
// its name is refused on reading.
constexpr Member kTrailing[] = {
    {"records", &Archive::records},     {"revisions", &Archive::revisions},
    {"links", &Archive::links},         {"tombstones", &Archive::tombstones},
    {"settings", &Archive::settings},   {"reinforcements", &Archive::reinforcements},
    {"uses", &Archive::uses},
};

// Null means an unknown name. schema_version and projects are not found here, so the caller must
// handle them first.
RowsOf rows_named(std::string_view name) {
  for (const Member& m : kLeading) {
    if (m.name == name) return m.rows;
  }
  for (const Member& m : kTrailing) {
    if (m.name == name) return m.rows;
  }
  return nullptr;
}

void write_rows(json::Writer& w, const std::vector<Row>& rows) {
  w.begin_array();
  for (const Row& row : rows) {
    w.begin_object();
    for (const auto& [name, v] : row) {
      w.key(name);
      Write(w, v);
    }
    w.end_object();
  }
  w.end_array();
}

// The error stays an ErrInvalid; the reason is only appended to its text.
Error invalid(std::string_view why) { return Error(ErrInvalid).with_message(std::string(ErrInvalid.text) + ": " + std::string(why)); }

Result<std::vector<Row>> read_rows(std::string_view member, const Value& v) {
  std::vector<Row> out;
  // Null reads as an empty list, the same as a member that is left out.
  if (v.is_null()) return out;
  if (!v.is_array()) return fail(invalid(std::string(member) + " is not an array"));
  out.reserve(v.items.size());
  for (const Value& item : v.items) {
    if (!item.is_object()) return fail(invalid(std::string(member) + " holds a row that is not an object"));
    Row row;
    for (const auto& [name, value] : item.members) {
      // A row holds column values: text, numbers, booleans and null.
      if (value.is_array() || value.is_object()) {
        return fail(invalid(std::string(member) + "." + name + " is not a column value"));
      }
      row.emplace(name, value);
    }
    out.push_back(std::move(row));
  }
  return out;
}

// An id names a row of the importing database and reaches file names,
// routes and the link queue, whose statements match it through JSON text:
// a control character (C0, DEL, C1) or a "/" in one is refused. The text is
// valid UTF-8 by now, so a C1 character is the pair C2 80..9F.
bool clean_id(std::string_view id) {
  for (std::size_t i = 0; i < id.size(); ++i) {
    const auto c = static_cast<unsigned char>(id[i]);
    if (c < 0x20 || c == 0x7F || c == '/') return false;
    if (c == 0xC2 && i + 1 < id.size()) {
      const auto next = static_cast<unsigned char>(id[i + 1]);
      if (next >= 0x80 && next < 0xA0) return false;
    }
  }
  // Only the characters are judged, so an empty id passes.
  return true;
}

// The members of a table's rows that hold a record id.
bool is_id_member(RowsOf rows, const Row& row, std::string_view name) {
  // These names hold a record id in whichever table they occur; a plain "id" does so only in
  // records.
  if (name == "memory_id" || name == "from_memory" || name == "superseded_by") return true;
  if (rows == &Archive::records) return name == "id";
  // What to_ref means depends on to_type in the same row. Only a link to "memory" holds a record
  // id, so references of other types may contain a "/".
  if (rows == &Archive::links && name == "to_ref") {
    const auto type = row.find("to_type");
    return type != row.end() && type->second.is_string() && type->second.text == "memory";
  }
  return false;
}

// Works on finished rows, since is_id_member may need another column of the same row. Values that
// are not strings, null included, are passed over.
Result<void> check_ids(std::string_view member, RowsOf rows, const std::vector<Row>& list) {
  for (const Row& row : list) {
    for (const auto& [name, value] : row) {
      if (value.is_string() && is_id_member(rows, row, name) && !clean_id(value.text)) {
        return fail(invalid(std::string(member) + "." + name + " is not a valid id"));
      }
    }
  }
  return {};
}

Result<std::vector<Project>> read_projects(const Value& v) {
  std::vector<Project> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return fail(invalid("projects is not an array"));
  for (const Value& item : v.items) {
    if (!item.is_object()) return fail(invalid("a project is not an object"));
    Project p;
    for (const auto& [name, value] : item.members) {
      // Only "id" and "name" have a target; another member fails the import instead of being
      // ignored.
      std::string* dst = name == "id" ? &p.id : name == "name" ? &p.name : nullptr;
      if (dst == nullptr) return fail(invalid("project member " + name));
      // Null leaves the field as the empty string.
      if (value.is_null()) continue;
      if (!value.is_string()) return fail(invalid("project " + name + " is not text"));
      *dst = value.text;
    }
    // Checked after the loop, because the members can come in any order.
    if (!clean_id(p.id)) return fail(invalid("project id is not a valid id"));
    out.push_back(std::move(p));
  }
  return out;
}

// Scan gives a false result when it objects to the text, hence the negation.
bool flagged(std::string_view text) { return !safety::Scan(text); }

// The redacted form of a parsed settings value: members whose name alone
// reads as a secret assignment lose their value, everything else is
// redacted in turn; members end up in ascending name order.
void redact_json(Value& v) {
  switch (v.kind) {
    case Value::Kind::string:
      v.text = safety::Redact(v.text);
      return;
    case Value::Kind::array:
      for (Value& item : v.items) redact_json(item);
      return;
    case Value::Kind::object:
      for (auto& [name, member] : v.members) {
        if (flagged(name + "=value")) {
          member = Value::String("[REDACTED]");
        } else {
          redact_json(member);
        }
      }
      std::sort(v.members.begin(), v.members.end(),
                [](const Value::Member& a, const Value::Member& b) { return a.first < b.first; });
      return;
    // Numbers, booleans and null stay as they are, unless the name of the member holding them was
    // flagged.
    default:
      return;
  }
}

}  // namespace

// Each table is written even when empty, so the set of members and their order do not depend on
// the content.
void Write(json::Writer& w, const Archive& a) {
  w.begin_object();
  for (const Member& m : kLeading) {
    w.key(m.name);
    write_rows(w, a.*m.rows);
  }
  w.key("schema_version");
  Write(w, a.schema_version);
  w.key("projects").begin_array();
  for (const Project& p : a.projects) w.begin_object().member("id", p.id).member("name", p.name).end_object();
  w.end_array();
  for (const Member& m : kTrailing) {
    w.key(m.name);
    write_rows(w, a.*m.rows);
  }
  w.end_object();
}

std::string Encode(const Archive& a) {
  json::Writer w;
  Write(w, a);
  return w.take();
}

// Members may come in any order, and those left out keep their defaults. An unknown name is an
// error, so data this code cannot store is not dropped silently.
Result<Archive> DecodeArchive(const Value& v) {
  if (!v.is_object()) return fail(invalid("archive is not an object"));
  Archive a;
  for (const auto& [name, value] : v.members) {
    if (name == "schema_version") {
      // Only the type is checked here, and null is let through; whether the version is supported
      // is not decided at this point.
      if (!value.is_number() && !value.is_null()) return fail(invalid("schema_version is not a number"));
      a.schema_version = value;
      continue;
    }
    if (name == "projects") {
      auto p = read_projects(value);
      if (!p) return fail(p.error());
      a.projects = std::move(*p);
      continue;
    }
    RowsOf rows = rows_named(name);
    if (rows == nullptr) return fail(invalid("archive member " + name));
    auto r = read_rows(name, value);
    if (!r) return fail(r.error());
    // The check comes before the assignment, so a bad id never gets into the archive.
    if (auto ok = check_ids(name, rows, *r); !ok) return fail(ok.error());
    a.*rows = std::move(*r);
  }
  return a;
}

Result<Request> DecodeRequest(const Value& v) {
  Request req;
  // A default Archive looks like a decoded empty one, so the flag is what tells a missing archive
  // apart.
  bool has_archive = false;
  for (const auto& [name, value] : v.members) {
    if (name == "archive") {
      auto a = DecodeArchive(value);
      if (!a) return fail(a.error());
      req.archive = std::move(*a);
      has_archive = true;
    } else if (name == "projects") {
      if (value.is_null()) continue;
      if (!value.is_object()) return fail(invalid("projects is not an object"));
      // Each member maps a project named in the archive to a text; null is refused here, although
      // projects as a whole may be null.
      for (const auto& [from, to] : value.members) {
        if (!to.is_string()) return fail(invalid("project mapping of " + from + " is not text"));
        req.projects[from] = to.text;
      }
    } else {
      return fail(invalid("request member " + name));
    }
  }
  if (!has_archive) return fail(invalid("archive is required"));
  return req;
}

void write_json(json::Writer& w, const ImportResult& r) {
  w.begin_object().member("imported", r.imported).member("skipped", r.skipped).end_object();
}

void RedactRow(Row& row) {
  for (auto& [name, v] : row) {
    if (!v.is_string()) continue;
    // A flagged settings value is redacted inside its JSON structure and encoded again, which
    // keeps it parseable; redacting the raw text could cut through quotes or brackets. A value
    // that does not parse falls through to plain redaction below.
    if (name == "value" && flagged(v.text)) {
      if (auto parsed = Parse(v.text)) {
        redact_json(*parsed);
        v.text = memorytransfer::Encode(*parsed);
        continue;
      }
    }
    v.text = safety::Redact(v.text);
  }
}

}  // namespace morvalix::memorytransfer
