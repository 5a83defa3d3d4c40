// Role profiles: what the system knows about how one worker of a project's
// team should work in its repository (commands, boundaries, project rules and
// focus, every line backed by citations), stored per project and worker in
// versions and rendered as prompt text for the worker's role runs. Plain
// values; no state, no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error/error.h"
#include "common/json/json.h"
#include "common/time/time.h"

namespace morvalix::teamprofile {

struct Citation {
  std::string path;
  std::int64_t line = 0;
  std::string quote;
  bool operator==(const Citation&) const = default;
};

struct Line {
  std::string text;
  std::vector<Citation> evidence;
  std::string command;   // commands section only
  std::string cwd;       // "." for the repository root
  std::string boundary;  // "always", "ask" or "never"; boundaries section only
  bool operator==(const Line&) const = default;
};

struct Sections {
  std::vector<Line> commands;
  std::vector<Line> boundaries;
  std::vector<Line> rules;
  std::vector<Line> focus;
  bool operator==(const Sections&) const = default;

  // Every line: commands, boundaries, rules, focus, each in its own order.
  std::vector<Line> Lines() const;
  // The prompt rendering; empty for a profile without lines.
  std::string Text() const;
};

// One version of one worker's profile. Fields in the order a store reads its
// columns.
struct Profile {
  std::string project_id;
  std::string worker_id;
  std::string role;
  std::int64_t version = 0;
  teamprofile::Sections sections;
  std::string fingerprint;
  std::optional<timefmt::Time> applied_at;
  bool operator==(const Profile&) const = default;
};

void write_json(json::Writer& w, const Citation& c);
Result<Citation> DecodeCitation(const json::Ordered& v);

// The four sections always present; a section without lines is [].
void write_json(json::Writer& w, const Sections& s);
std::string SectionsJSON(const Sections& s);
void write_json(json::Writer& w, const Profile& p);

// Readers: unknown members are ignored, absent or null members stay empty.
Result<Sections> DecodeSections(const json::Ordered& v);
Result<Sections> ParseSections(std::string_view text);
Result<Profile> DecodeProfile(const json::Ordered& v);

}  // namespace morvalix::teamprofile
