// Memory citations: the short labels ("M1", "M2", ...) under which a run is
// shown memory records, the search of an agent's answer for the labels it
// cites, and the answer text a role run's report adds to that search. Pure
// functions, safe on any thread; Assign changes only the map it is given.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json/json.h"

namespace morvalix::memory::citation {

// What one label stands for: the record and revision shown, with the kind,
// date and source shown beside it.
struct Ref {
  std::string ID;
  std::int64_t Revision = 0;
  std::string Kind;
  std::string Date;
  std::string Source;
  bool operator==(const Ref&) const = default;
};

// The labels of one run.
using Labels = std::map<std::string, Ref>;

// {"id","revision","kind","date","source"}; the last three left out when empty.
void write_json(json::Writer& w, const Ref& r);
// The labels as one object, keys in ascending byte order.
void write_json(json::Writer& w, const Labels& labels);
// Reads a Ref written by write_json; absent members stay empty. Throws
// nlohmann::json::exception on members of the wrong type (callers parse
// inside their own reader).
void from_json(const nlohmann::json& j, Ref& r);

// The label for ref, reusing the label of the same id and revision (its
// reference is replaced by ref) or taking the next free number.
std::string Assign(Labels& labels, const Ref& ref);

// The references the answer cites, in order of first citation, without
// repeats. Labels inside code, escaped with a backslash, used as link texts
// or unknown to the run are no citations.
std::vector<Ref> Parse(std::string_view text, const Labels& labels);

// The text Parse should read: for a role run, the answer followed by the
// summary of its closing fenced JSON report; else the answer itself.
std::string ReportText(std::string_view text, std::string_view role);

}  // namespace morvalix::memory::citation
