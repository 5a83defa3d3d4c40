/*
 * Turns role profiles into JSON and back, and renders their sections as plain prompt text. Writers
 * nest from profile to sections to line to citation, and the decoders follow the same path from an
 * already parsed value; ParseSections puts the text parser in front. Each decoder fills a fresh
 * local value and returns it once every member has been read, so a failure gives the caller an
 * error and no half-filled result. The four sections keep one order, commands, boundaries, rules,
 * focus, in the JSON, in Lines and in Text.
 */
#include "server/internal/teamprofile/teamprofile.h"

#include "common/contract/envelope.h"
#include "common/jsonread/parse.h"

namespace morvalix::teamprofile {
namespace {

// Text and evidence are written even when empty, the other three members just when they hold
// something. A reader leaves absent members empty, so leaving them out loses nothing.
void write_line(json::Writer& w, const Line& l) {
  w.begin_object();
  w.member("text", l.text);
  w.key("evidence").begin_array();
  for (const auto& c : l.evidence) write_json(w, c);
  w.end_array();
  if (!l.command.empty()) w.member("command", l.command);
  if (!l.cwd.empty()) w.member("cwd", l.cwd);
  if (!l.boundary.empty()) w.member("boundary", l.boundary);
  w.end_object();
}

void write_lines(json::Writer& w, std::string_view key, const std::vector<Line>& lines) {
  w.key(key).begin_array();
  for (const auto& l : lines) write_line(w, l);
  w.end_array();
}

// The wanted type comes first in the arguments but last in the message: ("string", "cwd") gives
// "json: cannot read cwd as string".
Error type_error(std::string_view what, std::string_view key) {
  return Error("json: cannot read " + std::string(key) + " as " + std::string(what));
}

// Null counts as absent and leaves dst at its present value, which for the callers here is the
// default of a new struct.
Result<void> text(const json::Ordered& v, std::string_view key, std::string& dst) {
  if (v.is_null()) return {};
  if (!v.is_string()) return fail(type_error("string", key));
  dst = v.get<std::string>();
  return {};
}

// A number with a fraction, such as 1.5, is refused and not rounded.
Result<void> integer(const json::Ordered& v, std::string_view key, std::int64_t& dst) {
  if (v.is_null()) return {};
  if (!v.is_number_integer()) return fail(type_error("integer", key));
  dst = v.get<std::int64_t>();
  return {};
}

Result<Line> decode_line(const json::Ordered& v) {
  if (!v.is_object()) return fail(type_error("object", "line"));
  Line l;
  for (const auto& [key, val] : v.items()) {
    // The result starts as success, so a member that matches no branch, or evidence that is null,
    // passes the check at the end of the loop.
    Result<void> r;
    if (key == "text") r = text(val, key, l.text);
    else if (key == "command") r = text(val, key, l.command);
    else if (key == "cwd") r = text(val, key, l.cwd);
    else if (key == "boundary") r = text(val, key, l.boundary);
    else if (key == "evidence" && !val.is_null()) {
      if (!val.is_array()) return fail(type_error("array", key));
      for (const auto& e : val) {
        auto c = DecodeCitation(e);
        if (!c) return fail(c.error());
        l.evidence.push_back(std::move(*c));
      }
    }
    if (!r) return fail(r.error());
  }
  return l;
}

// Lines are appended as they are read, so dst may hold some of them when a later one fails.
// DecodeSections then drops the whole value.
Result<void> decode_lines(const json::Ordered& v, std::string_view key, std::vector<Line>& dst) {
  if (v.is_null()) return {};
  if (!v.is_array()) return fail(type_error("array", key));
  for (const auto& e : v) {
    auto l = decode_line(e);
    // The section name is added to the error, since the message from a line names the member at
    // fault but not the section it sits in.
    if (!l) return fail(l.error().wrap(std::string(key)));
    dst.push_back(std::move(*l));
  }
  return {};
}

// Covers the six ASCII blanks without consulting the locale. Bytes of a multi-byte UTF-8 character
// do not match, so trimming cannot cut one in half.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

void write_json(json::Writer& w, const Citation& c) {
  w.begin_object().member("path", c.path).member("line", c.line).member("quote", c.quote).end_object();
}

Result<Citation> DecodeCitation(const json::Ordered& v) {
  if (!v.is_object()) return fail(type_error("object", "citation"));
  Citation c;
  for (const auto& [key, val] : v.items()) {
    Result<void> r;
    if (key == "path") r = text(val, key, c.path);
    else if (key == "line") r = integer(val, key, c.line);
    else if (key == "quote") r = text(val, key, c.quote);
    if (!r) return fail(r.error());
  }
  return c;
}

// Returns copies, so the result stays valid after the sections change or go away.
std::vector<Line> Sections::Lines() const {
  std::vector<Line> out;
  for (const auto* section : {&commands, &boundaries, &rules, &focus}) {
    out.insert(out.end(), section->begin(), section->end());
  }
  return out;
}

std::string Sections::Text() const {
  struct Titled {
    std::string_view title;
    const std::vector<Line>* lines;
  };
  std::string out;
  for (const auto& [title, lines] : {Titled{"Commands", &commands}, Titled{"Boundaries", &boundaries},
                                     Titled{"Project rules", &rules}, Titled{"Role focus", &focus}}) {
    // A section without lines gets no title either, which is how a profile without lines renders
    // as an empty string.
    if (lines->empty()) continue;
    out += title;
    out += ":\n";
    for (const auto& l : *lines) {
      out += "- ";
      out += l.text;
      // Cwd is shown together with a command and not alone. A line with command "npm run build",
      // cwd "web" and boundary "ask" ends in " [web: npm run build] [ask]".
      if (!l.command.empty()) out += " [" + l.cwd + ": " + l.command + "]";
      if (!l.boundary.empty()) out += " [" + l.boundary + "]";
      out += '\n';
    }
  }
  // Trims the finished text, not each line. This removes the newline after the last line and any
  // blanks ending that line's text, while blanks inside, as in "-   spaced", remain.
  std::size_t begin = 0;
  std::size_t end = out.size();
  while (begin < end && is_space(out[begin])) ++begin;
  while (end > begin && is_space(out[end - 1])) --end;
  return out.substr(begin, end - begin);
}

void write_json(json::Writer& w, const Sections& s) {
  w.begin_object();
  write_lines(w, "commands", s.commands);
  write_lines(w, "boundaries", s.boundaries);
  write_lines(w, "rules", s.rules);
  write_lines(w, "focus", s.focus);
  w.end_object();
}

std::string SectionsJSON(const Sections& s) {
  json::Writer w;
  write_json(w, s);
  return w.take();
}

void write_json(json::Writer& w, const Profile& p) {
  w.begin_object();
  w.member("project_id", p.project_id).member("worker_id", p.worker_id).member("role", p.role);
  w.member("version", p.version);
  w.key("sections");
  write_json(w, p.sections);
  w.member("fingerprint", p.fingerprint);
  // Unlike the optional members of a line, a time that is not set is written as null, so the
  // member is present in every profile.
  w.key("applied_at");
  if (p.applied_at) w.string(contract::server_time(*p.applied_at));
  else w.null();
  w.end_object();
}

Result<Sections> DecodeSections(const json::Ordered& v) {
  Sections s;
  // Null is a valid way to say "no lines" and gives four empty sections; any other value that is
  // not an object is an error.
  if (v.is_null()) return s;
  if (!v.is_object()) return fail(type_error("object", "sections"));
  for (const auto& [key, val] : v.items()) {
    Result<void> r;
    if (key == "commands") r = decode_lines(val, key, s.commands);
    else if (key == "boundaries") r = decode_lines(val, key, s.boundaries);
    else if (key == "rules") r = decode_lines(val, key, s.rules);
    else if (key == "focus") r = decode_lines(val, key, s.focus);
    if (!r) return fail(r.error());
  }
  return s;
}

Result<Sections> ParseSections(std::string_view text) {
  auto v = jsonread::parse(text);
  if (!v) return fail(v.error());
  return DecodeSections(*v);
}

Result<Profile> DecodeProfile(const json::Ordered& v) {
  // A profile has no empty form here: null fails, although null for its sections member is
  // accepted.
  if (!v.is_object()) return fail(type_error("object", "profile"));
  Profile p;
  for (const auto& [key, val] : v.items()) {
    Result<void> r;
    if (key == "project_id") r = text(val, key, p.project_id);
    else if (key == "worker_id") r = text(val, key, p.worker_id);
    else if (key == "role") r = text(val, key, p.role);
    else if (key == "version") r = integer(val, key, p.version);
    else if (key == "fingerprint") r = text(val, key, p.fingerprint);
    else if (key == "sections") {
      auto s = DecodeSections(val);
      if (!s) return fail(s.error());
      p.sections = std::move(*s);
    } else if (key == "applied_at" && !val.is_null()) {
      if (!val.is_string()) return fail(type_error("time", key));
      auto t = timefmt::parse_rfc3339(val.get<std::string>());
      if (!t) return fail(t.error().wrap("applied_at"));
      p.applied_at = *t;
    }
    if (!r) return fail(r.error());
  }
  return p;
}

}  // namespace morvalix::teamprofile
