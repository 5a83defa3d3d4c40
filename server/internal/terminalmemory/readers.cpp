/*
 * Turns the session logs of four command-line agents into user and assistant messages with
 * redacted text. sources maps an agent's name to a Source, which checks paths, lists sessions
 * where it supports that, and supplies either a line parser or, for the SQLite database, a reader
 * of its own. For line logs, readMessages opens the file beneath its root, readMessagesFrom cuts
 * it into lines, and the parser's messages are stamped with byte offsets. A later read resumes
 * from the returned position or cursor. Lines must reach a Claude parser in log order, because it
 * remembers question ids.
 */
#include "server/internal/terminalmemory/readers.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "common/text/text.h"
#include "server/internal/memory/safety/safety.h"

namespace morvalix::terminalmemory {

namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;

constexpr std::size_t kReadBuffer = 64 << 10;

// Openings of user-role text that typed() drops as not written by the user. They are compared with
// the trimmed text, in exact case and at its start, so a prompt that mentions "<bash-" further on
// is kept.
constexpr std::array<std::string_view, 7> kMachinePrefixes = {
    "<command-", "<local-command", "<bash-", "<task-notification", "<user-memory-input", "[Request interrupted",
    "Caveat:"};
constexpr std::array<std::string_view, 5> kInjectedPrefixes = {
    "<environment_context>", "<user_instructions>", "# AGENTS.md instructions", "<turn_aborted>",
    "<user_shell_command>"};

// The id becomes part of a file name in the Valid checks. Neither a slash nor a dot can match, so
// an id can't add a path step.
const RE2& sessionPattern() {
  static const RE2 re("^[A-Za-z0-9-]{8,64}$");
  return re;
}
const RE2& openCodeSessionPattern() {
  static const RE2 re("^ses_[A-Za-z0-9]{8,60}$");
  return re;
}
// (?s) lets the dot cross line breaks. The lazy .*? stops at the first closing tag, so text
// standing between two reminders survives.
const RE2& reminderPattern() {
  static const RE2 re("(?s)<system-reminder>.*?</system-reminder>");
  return re;
}

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: std::tolower on a negative char is undefined, and UTF-8 bytes above
           // 127 are negative where char is signed.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Reads the listed members of a log record: names match without regard to
// letter case (an exact match first), null counts as absent, and a member of
// another JSON type marks the whole record unreadable.
struct Fields {
  bool bad = false;

  static const json* member(const json& o, std::string_view name) {
    if (!o.is_object()) return nullptr;
    // An exact match settles the lookup even when its value is null: {"Type":"x","type":null}
    // counts as having no "type", and "Type" is not tried.
    if (auto it = o.find(name); it != o.end()) return it->is_null() ? nullptr : &*it;
    for (auto it = o.begin(); it != o.end(); ++it) {
      if (iequal(it.key(), name)) return it->is_null() ? nullptr : &*it;
    }
    return nullptr;
  }
  // Absent and mistyped both give "", so the result alone can't tell them apart. Callers read what
  // they need and then test bad, which stays set once raised.
  std::string str(const json& o, std::string_view name) {
    const json* v = member(o, name);
    if (!v) return "";
    if (!v->is_string()) {
      bad = true;
      return "";
    }
    return v->get<std::string>();
  }
  bool boolean(const json& o, std::string_view name) {
    const json* v = member(o, name);
    if (!v) return false;
    if (!v->is_boolean()) {
      bad = true;
      return false;
    }
    return v->get<bool>();
  }
  const json* object(const json& o, std::string_view name) {
    const json* v = member(o, name);
    if (v && !v->is_object()) {
      bad = true;
      return nullptr;
    }
    return v;
  }
  const json* array(const json& o, std::string_view name) {
    const json* v = member(o, name);
    if (v && !v->is_array()) {
      bad = true;
      return nullptr;
    }
    return v;
  }
};

// The line as JSON; invalid UTF-8 is replaced (whole sequences, never split)
// the way the CLIs' own readers would see it.
json decode(std::string_view line) {
  // With exceptions turned off, a syntax error gives a discarded value instead of throwing. The
  // callers' is_object() test rejects that along with valid JSON of another shape.
  if (text::valid_utf8(line)) return json::parse(line, nullptr, false);
  return json::parse(text::to_utf8(text::to_utf32(line)), nullptr, false);
}

// A missing or malformed timestamp gives the default time, so the message itself is still kept.
timefmt::Time timeOf(const std::string& s) {
  if (s.empty()) return {};
  auto t = timefmt::parse_rfc3339(s);
  return t ? *t : timefmt::Time{};
}

// Unlike typed(), this drops nothing but blank text: the agent may well quote one of the machine
// prefixes. The offsets and time are placeholders until stamp() or ReadSession fills them in.
std::optional<Message> assistantText(std::string_view text) {
  auto t = text::trim_space(text);
  if (t.empty()) return std::nullopt;
  return Message{false, memory::safety::Redact(t), 0, 0, {}};
}

// Messages from one line share its byte range, so start and end identify the line, not the message
// within it.
void stamp(std::vector<Message>& out, std::int64_t start, std::int64_t stop, timefmt::Time at) {
  for (auto& m : out) {
    m.start = start;
    m.end = stop;
    m.at = at;
  }
}

std::string baseName(std::string_view path) {
  auto i = path.rfind('/');
  return std::string(i == std::string_view::npos ? path : path.substr(i + 1));
}
// The name of the folder `levels` above the file (1: the file's own folder).
std::string folderUp(std::string_view path, int levels) {
  std::string_view p = path;
  // For "/h/projects/p/s.jsonl" and 2 levels, the first pass leaves "/h/projects/p" and the second
  // "/h/projects", giving "projects". Reaching the leading slash gives "", which matches no
  // expected folder name.
  for (int i = 0; i < levels; ++i) {
    auto k = p.rfind('/');
    if (k == std::string_view::npos || k == 0) return "";
    p = p.substr(0, k);
  }
  return baseName(p);
}

// Clean and absolute, and strictly below the CLI's folder.
bool confinedPath(const std::string& dir, const std::string& path) {
  // This looks at the text of the path alone; links are dealt with when openConfined opens the
  // file. The clean(path) == path test has to come before inside(), which does not resolve "..".
  return !path.empty() && path[0] == '/' && clean(path) == path && path != clean(dir) && inside(dir, path);
}

// One block of a Claude Code "content" list.
struct Block {
  std::string type, text, name, id, tool_use_id;
  // Points into the parsed record, so a Block must not outlive the json value it was read from. It
  // is left untyped because resultText accepts a string or a list.
  const json* content = nullptr;
};

// One mistyped field in one block marks the whole record bad, and the caller then drops the line.
// Blocks read before that point stay in out but go unused.
bool readBlocks(Fields& f, const json* content, std::vector<Block>& out) {
  if (!content || !content->is_array()) return false;
  for (const auto& b : *content) {
    if (!b.is_object()) {
      f.bad = true;
      return false;
    }
    Block k;
    k.type = f.str(b, "type");
    k.text = f.str(b, "text");
    k.name = f.str(b, "name");
    k.id = f.str(b, "id");
    k.tool_use_id = f.str(b, "tool_use_id");
    k.content = Fields::member(b, "content");
    out.push_back(std::move(k));
  }
  return !f.bad;
}

// More lenient than readBlocks: list entries without a string "text" are passed over and do not
// mark the record bad. The remaining texts are joined with line breaks.
std::string resultText(const json* content) {
  if (!content) return "";
  if (content->is_string()) return std::string(text::trim_space(content->get<std::string>()));
  if (!content->is_array()) return "";
  std::vector<std::string> texts;
  for (const auto& b : *content) {
    const json* t = Fields::member(b, "text");
    if (t && t->is_string()) texts.push_back(t->get<std::string>());
  }
  return std::string(text::trim_space(text::join(texts, "\n")));
}

class ClaudeParser final : public Parser {
 public:
  std::vector<Message> Line(std::string_view line, std::int64_t start, std::int64_t stop) override {
    // The blocks hold pointers into v, so it has to live until the end of the method.
    const json v = decode(line);
    if (!v.is_object()) return {};
    Fields f;
    // The members are read before the record's type is looked at, so a mistyped one discards the
    // line whatever its type.
    const std::string type = f.str(v, "type");
    const bool meta = f.boolean(v, "isMeta");
    const bool sidechain = f.boolean(v, "isSidechain");
    const bool compact = f.boolean(v, "isCompactSummary");
    const std::string ts = f.str(v, "timestamp");
    const json* origin = f.object(v, "origin");
    const std::string origin_kind = origin ? f.str(*origin, "kind") : "";
    const json* message = f.object(v, "message");
    const json* content = message ? Fields::member(*message, "content") : nullptr;
    const json* attachment = f.object(v, "attachment");
    std::string att_type, att_prompt, att_mode, att_origin_kind;
    const json* att_origin = nullptr;
    if (attachment) {
      att_type = f.str(*attachment, "type");
      att_prompt = f.str(*attachment, "prompt");
      att_mode = f.str(*attachment, "commandMode");
      att_origin = f.object(*attachment, "origin");
      if (att_origin) att_origin_kind = f.str(*att_origin, "kind");
    }
    std::vector<Block> blocks;
    const bool listed = content && content->is_array() && readBlocks(f, content, blocks);
    // Sidechain records leave before the assistant branch, so their questions are not added to
    // asks_ either.
    if (f.bad || sidechain) return {};
    // A record without an origin counts as the user's own; one with an origin must name the kind
    // "human".
    const bool human = !origin || origin_kind == "human";

    std::vector<Message> out;
    if (type == "assistant") {
      for (const auto& b : blocks) {
        if (b.type == "text") {
          if (auto m = assistantText(b.text)) out.push_back(std::move(*m));
        } else if (b.type == "tool_use" && b.name == "AskUserQuestion" && !b.id.empty()) {
          // The answer comes on a later user line as a tool_result that carries the same id. A
          // read that starts after the question's line has no id to match, and the answer is then
          // passed over.
          asks_.insert(b.id);
        }
      }
    } else if (type == "user") {
      if (meta || compact) return {};
      if (content && content->is_string()) {
        if (human) {
          if (auto m = typed(content->get<std::string>())) out.push_back(std::move(*m));
        }
      } else if (listed) {
        std::vector<std::string> texts;
        for (const auto& b : blocks) {
          // Other tool results are output the user did not write, so just the answers to
          // remembered questions count as user messages. They skip typed() and the origin test,
          // and come before the joined text wherever they stood in the list.
          if (b.type == "tool_result" && asks_.contains(b.tool_use_id)) {
            out.push_back(Message{true, memory::safety::Redact(resultText(b.content)), 0, 0, {}});
          } else if (b.type == "text") {
            texts.push_back(b.text);
          }
        }
        if (!texts.empty() && human) {
          // The text blocks are joined before filtering, so a machine prefix in the first one
          // drops them together, and a reminder that spans blocks is still removed.
          if (auto m = typed(text::join(texts, "\n"))) out.push_back(std::move(*m));
        }
      }
    } else if (type == "attachment") {
      // A queued command carries its prompt in the attachment and has an origin of its own. A
      // missing mode is treated like "prompt"; other modes are skipped.
      if (attachment && att_type == "queued_command" && (att_mode.empty() || att_mode == "prompt") &&
          (!att_origin || att_origin_kind == "human")) {
        if (auto m = typed(att_prompt)) out.push_back(std::move(*m));
      }
    }
    stamp(out, start, stop, timeOf(ts));
    return out;
  }

 private:
  // Tool-use ids of the questions put to the user in this read.
  std::set<std::string, std::less<>> asks_;
};

class CodexParser final : public Parser {
 public:
  std::vector<Message> Line(std::string_view line, std::int64_t start, std::int64_t stop) override {
    const json v = decode(line);
    if (!v.is_object()) return {};
    Fields f;
    const std::string type = f.str(v, "type");
    const std::string ts = f.str(v, "timestamp");
    const json* payload = f.object(v, "payload");
    if (!payload) return {};
    const std::string ptype = f.str(*payload, "type");
    const std::string role = f.str(*payload, "role");
    // The results are thrown away on purpose: the calls are made for their type check, which marks
    // the record bad when one of these members is not a string.
    f.str(*payload, "id");
    f.str(*payload, "cwd");
    f.str(*payload, "originator");
    const json* content = f.array(*payload, "content");
    std::vector<std::pair<std::string, std::string>> items;
    if (content) {
      for (const auto& item : *content) {
        if (!item.is_object()) {
          f.bad = true;
          break;
        }
        auto t = f.str(item, "type");
        items.emplace_back(std::move(t), f.str(item, "text"));
      }
    }
    if (f.bad || type != "response_item" || ptype != "message") return {};
    std::vector<Message> out;
    for (const auto& [itype, text] : items) {
      // The test runs per item, so a record that holds an injected "<environment_context>" item
      // and the item "fix the build" still gives one message, for the second.
      if (role == "user" && itype == "input_text" && !injected(text)) {
        if (auto m = typed(text)) out.push_back(std::move(*m));
      } else if (role == "assistant" && itype == "output_text") {
        if (auto m = assistantText(text)) out.push_back(std::move(*m));
      }
    }
    stamp(out, start, stop, timeOf(ts));
    return out;
  }
};

class CommandCodeParser final : public Parser {
 public:
  std::vector<Message> Line(std::string_view line, std::int64_t start, std::int64_t stop) override {
    const json v = decode(line);
    if (!v.is_object()) return {};
    Fields f;
    const std::string type = f.str(v, "type");
    const std::string ts = f.str(v, "timestamp");
    const json* message = f.object(v, "message");
    if (!message) return {};
    const std::string role = f.str(*message, "role");
    const json* content = f.array(*message, "content");
    const json* meta = f.object(*message, "meta");
    const std::string source = meta ? f.str(*meta, "source") : "";
    const bool is_meta = meta ? f.boolean(*meta, "isMeta") : false;
    std::vector<std::pair<std::string, std::string>> items;
    if (content) {
      for (const auto& item : *content) {
        if (!item.is_object()) {
          f.bad = true;
          break;
        }
        auto t = f.str(item, "type");
        items.emplace_back(std::move(t), f.str(item, "text"));
      }
    }
    if (f.bad || type != "message" || is_meta) return {};
    // Role and source have to agree: "user" with "user", or "assistant" with "model". A user-role
    // record from another source is dropped here.
    const bool user = role == "user" && source == "user";
    const bool agent = role == "assistant" && source == "model";
    if (!user && !agent) return {};
    std::vector<Message> out;
    for (const auto& [itype, text] : items) {
      if (itype != "text") continue;
      auto t = text::trim_space(text);
      if (t.empty()) continue;
      if (auto m = user ? typed(t) : assistantText(t)) out.push_back(std::move(*m));
    }
    stamp(out, start, stop, timeOf(ts));
    return out;
  }
};

// The files matching `dir`/*/.../`name` with `depth` folders between, never
// entering a symbolic link; each with its lstat.
void listLogs(const stdfs::path& dir, int depth, const std::function<bool(const std::string&)>& name_ok,
              std::vector<std::pair<std::string, struct stat>>& out) {
  std::error_code ec;
  // The error_code forms keep a missing or unreadable folder from throwing; the listing ends there
  // with what was found so far.
  stdfs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const auto& p = it->path();
    struct stat st{};
    // lstat describes a link itself, so a link to a folder fails S_ISDIR and is not entered. At
    // depth 0 links and folders with a fitting name are still added, and callers must test
    // S_ISREG.
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (depth > 0) {
      if (S_ISDIR(st.st_mode)) listLogs(p, depth - 1, name_ok, out);
      continue;
    }
    if (name_ok(p.filename().string())) out.emplace_back(p.string(), st);
  }
}

timefmt::Time modTime(const struct stat& st) {
  return timefmt::Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// A CLI whose logs lie in one folder of its own.
class FolderSource : public Source {
 public:
  explicit FolderSource(std::string dir) : dir_(std::move(dir)) {}
  const std::string& Dir() const override { return dir_; }

 protected:
  std::string dir_;
};

// Logs lie one folder below dir_, at projects/<folder>/<session>.jsonl. Valid and the depth passed
// to listLogs both encode that layout and have to change together.
class ClaudeSource final : public FolderSource {
 public:
  using FolderSource::FolderSource;
  std::unique_ptr<Parser> NewParser() const override { return std::make_unique<ClaudeParser>(); }
  bool Valid(const std::string& path, const std::string& session) const override {
    return RE2::FullMatch(session, sessionPattern()) && confinedPath(dir_, path) &&
           baseName(path) == session + ".jsonl" && folderUp(path, 2) == "projects";
  }
  std::vector<SessionFile> Sessions(timefmt::Time since) const override {
    std::vector<std::pair<std::string, struct stat>> files;
    // ".jsonl" is 6 characters long, so the size test refuses a file with nothing before the
    // extension, and the substr below always has an id to cut out.
    listLogs(dir_, 1, [](const std::string& n) { return n.ends_with(".jsonl") && n.size() > 6; }, files);
    std::vector<SessionFile> out;
    for (const auto& [path, st] : files) {
      // Type and age come from the lstat already made, so old logs are dropped without being
      // opened.
      if (!S_ISREG(st.st_mode) || modTime(st) < since) continue;
      const std::string name = baseName(path);
      const std::string id = name.substr(0, name.size() - 6);
      if (!Valid(path, id)) continue;
      const Start s = startedIn(dir_, path);
      // Sessions begun through another entry point are left out, as are logs whose first lines
      // give no folder.
      if (s.entrypoint != "cli" || s.cwd.empty()) continue;
      out.push_back({id, path, s.cwd, modTime(st)});
    }
    return out;
  }
};

class CodexSource final : public FolderSource {
 public:
  using FolderSource::FolderSource;
  std::unique_ptr<Parser> NewParser() const override { return std::make_unique<CodexParser>(); }
  bool Valid(const std::string& path, const std::string& session) const override {
    const std::string name = baseName(path);
    // The fixed parts are "rollout-" (8) and "-" plus ".jsonl" (7). With a 36-character id the
    // name must be longer than 51: "rollout-<id>.jsonl" has 50, and would otherwise pass by
    // letting one dash serve both the prefix and the suffix. The 4 levels up match the 3 folders
    // that Sessions descends.
    return RE2::FullMatch(session, sessionPattern()) && confinedPath(dir_, path) && name.starts_with("rollout-") &&
           name.ends_with("-" + session + ".jsonl") && name.size() > 8 + session.size() + 7 &&
           folderUp(path, 4) == "sessions";
  }
  std::vector<SessionFile> Sessions(timefmt::Time since) const override {
    std::vector<std::pair<std::string, struct stat>> files;
    listLogs(dir_, 3, [](const std::string& n) { return n.starts_with("rollout-") && n.ends_with(".jsonl"); }, files);
    std::vector<SessionFile> out;
    for (const auto& [path, st] : files) {
      if (!S_ISREG(st.st_mode) || modTime(st) < since) continue;
      auto meta = codexMeta(dir_, path);
      // The id comes from inside the log, and Valid then ties it to the file name, so a log whose
      // two ids differ is skipped.
      if (!meta || meta->cwd.empty() || !Valid(path, meta->id)) continue;
      out.push_back({meta->id, path, meta->cwd, modTime(st)});
    }
    return out;
  }
};

class CommandCodeSource final : public FolderSource {
 public:
  using FolderSource::FolderSource;
  std::unique_ptr<Parser> NewParser() const override { return std::make_unique<CommandCodeParser>(); }
  bool Valid(const std::string& path, const std::string& session) const override {
    if (!RE2::FullMatch(session, sessionPattern()) || !confinedPath(dir_, path)) return false;
    if (baseName(path) != session + ".jsonl") return false;
    // Cutting off two path parts must leave dir_ itself, so there is exactly one folder between
    // them; a deeper or shallower file is refused.
    const auto file_dir = path.substr(0, path.rfind('/'));
    const auto k = file_dir.rfind('/');
    return k != std::string::npos && file_dir.substr(0, k) == clean(dir_);
  }
  std::vector<SessionFile> Sessions(timefmt::Time) const override { return {}; }
};

// Closes the database on every path.
struct Database {
  sqlite3* db = nullptr;
  // Also needed after a failed open, since SQLite usually hands back a handle that still has to be
  // closed. Closing a null handle does nothing.
  ~Database() { sqlite3_close_v2(db); }
};
struct Statement {
  sqlite3_stmt* st = nullptr;
  ~Statement() { sqlite3_finalize(st); }
};

// ReadSession reads the columns by position, 0 to 7, so the order here is part of its contract.
// There is one row per text part, and the ordering keeps a message's parts together. json_type is
// fetched beside the summary's value because json_extract turns true into 1, which would look like
// an integer.
constexpr const char* kOpenCodeRows = R"(
SELECT m.time_created,
       coalesce(json_extract(m.data, '$.role'), ''),
       coalesce(json_type(m.data, '$.time.completed'), 'null') <> 'null',
       json_type(m.data, '$.summary'),
       json_extract(m.data, '$.summary'),
       coalesce(json_extract(p.data, '$.text'), ''),
       coalesce(json_extract(p.data, '$.synthetic'), 0) = 1 OR coalesce(json_extract(p.data, '$.ignored'), 0) = 1,
       m.time_updated
FROM part p JOIN message m ON p.message_id = m.id
WHERE m.session_id = ?1 AND m.time_created >= ?2 AND json_extract(p.data, '$.type') = 'text'
ORDER BY m.time_created, m.id, p.id)";

// Must be called while the handle is open, as the message text belongs to it. A null handle means
// SQLite could not allocate one.
Error sqliteError(std::string_view what, sqlite3* db) {
  return Error(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

class OpenCodeSource final : public Source, public SessionReader {
 public:
  // dir_ is computed from db_, which works because db_ is declared first. The path has to be clean
  // already, since Valid compares it with a cleaned one.
  explicit OpenCodeSource(std::string db) : db_(std::move(db)), dir_(db_.substr(0, db_.rfind('/'))) {}
  std::unique_ptr<Parser> NewParser() const override { return nullptr; }
  bool Valid(const std::string& path, const std::string& session) const override {
    return RE2::FullMatch(session, openCodeSessionPattern()) && !path.empty() && path[0] == '/' && clean(path) == db_;
  }
  std::vector<SessionFile> Sessions(timefmt::Time) const override { return {}; }
  SessionReader* Reader() override { return this; }
  const std::string& Dir() const override { return dir_; }

  Result<SessionRead> ReadSession(const Context&, const std::string& path, const std::string& session,
                                  std::int64_t cursor) override {
    SessionRead out;
    out.cursor = cursor;
    // The database file must be a regular file reached without a link; the
    // library then opens it read only, with no URI parsing, so a "?" or "#"
    // in the path is part of the name.
    const std::string file = clean(path);
    if (auto checked = openConfined(dir_, file); !checked) return fail(checked.error().wrap("open opencode database"));
    Database d;
    if (sqlite3_open_v2(file.c_str(), &d.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      return fail(sqliteError("open opencode database", d.db));
    }
    sqlite3_busy_timeout(d.db, kBusyTimeoutMs);
    // Declared after the Database, so the statement is finalized before the handle is closed.
    Statement s;
    if (sqlite3_prepare_v2(d.db, kOpenCodeRows, -1, &s.st, nullptr) != SQLITE_OK) {
      return fail(sqliteError("query opencode messages", d.db));
    }
    sqlite3_bind_text(s.st, 1, session.data(), static_cast<int>(session.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(s.st, 2, cursor);
    std::int64_t latest = 0;
    bool taken = false;
    for (;;) {
      const int rc = sqlite3_step(s.st);
      if (rc == SQLITE_DONE) break;
      // An error halfway, a lock that outlasts the busy timeout included, discards the messages
      // gathered so far. The caller's cursor is unchanged, so the next read can start over.
      if (rc != SQLITE_ROW) return fail(sqliteError("read opencode messages", d.db));
      const std::int64_t created = sqlite3_column_int64(s.st, 0);
      const std::string role = column_text(s.st, 1);
      const bool completed = sqlite3_column_int(s.st, 2) != 0;
      auto summary = summaryFlag(s.st);
      if (!summary) return fail(summary.error());
      const std::string part = column_text(s.st, 5);
      const bool hidden = sqlite3_column_int(s.st, 6) != 0;
      const std::int64_t updated = sqlite3_column_int64(s.st, 7);
      // An answer still being written is left whole for a later read.
      if (role == "assistant" && !completed) break;
      auto t = text::trim_space(part);
      if (!hidden && !*summary && !t.empty()) {
        std::optional<Message> m;
        if (role == "user") m = typed(t);
        if (role == "assistant") m = assistantText(t);
        if (m) {
          m->start = created;
          m->end = created + 1;
          m->at = timefmt::Time(std::chrono::milliseconds(created));
          out.messages.push_back(std::move(*m));
        }
      }
      // The cursor is a creation time in milliseconds, not a byte offset: after a row created at
      // 5000 it is 5001, and the query's >= then passes that row by. Hidden, blank and summary
      // rows move it too, so they are not fetched again.
      out.cursor = created + 1;
      latest = std::max(latest, updated);
      taken = true;
    }
    // Left unset when no row was taken, so that is not mistaken for a change at time zero.
    if (taken) out.changed = timefmt::Time(std::chrono::milliseconds(latest));
    return out;
  }

 private:
  static std::string column_text(sqlite3_stmt* st, int i) {
    const auto* p = sqlite3_column_text(st, i);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(st, i)))
             : std::string();
  }
  // "$.summary" as a boolean: absent, null, true, false, 1 or 0.
  static Result<bool> summaryFlag(sqlite3_stmt* st) {
    // The type is decided first, from column 3; column 4 matters for integers alone. Another type,
    // or an integer such as 2, fails the whole read.
    const std::string type = column_text(st, 3);
    if (type.empty() || type == "null" || type == "false") return false;
    if (type == "true") return true;
    if (type == "integer") {
      const auto v = sqlite3_column_int64(st, 4);
      if (v == 0 || v == 1) return v == 1;
    }
    return fail(Error("read opencode messages: summary is not a boolean"));
  }

  std::string db_;
  std::string dir_;
};

}  // namespace

// Works on the text alone, without touching the disk or resolving links. "/a/./b//../c" gives
// "/a/c", "/.." gives "/", "a/.." gives ".", and a relative path keeps its leading "..".
std::string clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    auto j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    auto part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// Cleans the root but not the path, so the caller must pass a clean one: "/a/../b" would count as
// inside "/a". The slash test keeps "/a/bc" from counting as inside "/a/b".
bool inside(std::string_view root, std::string_view path) {
  const std::string r = clean(root);
  if (path == r) return true;
  if (r == "/") return path.starts_with("/");
  return path.size() > r.size() && path.starts_with(r) && path[r.size()] == '/';
}

Sources sources(const std::string& home, const std::string& data_home) {
  Sources out;
  // Without a home folder there are no sources at all, even when data_home is given.
  if (home.empty()) return out;
  const std::string h = clean(home);
  const std::string data = data_home.empty() ? h + "/.local/share" : clean(data_home);
  out["claude"] = std::make_shared<ClaudeSource>(h + "/.claude/projects");
  out["codex"] = std::make_shared<CodexSource>(h + "/.codex/sessions");
  out["commandcode"] = std::make_shared<CommandCodeSource>(h + "/.commandcode/projects");
  out["opencode"] = std::make_shared<OpenCodeSource>(data + "/opencode/opencode.db");
  return out;
}

Result<std::pair<fs::Fd, FileInfo>> openConfined(const std::string& root, const std::string& path) {
  const std::string r = clean(root);
  // Requiring the clean form first means that no ".." is left when the prefix is compared. The
  // root itself is refused because a file below it is expected.
  if (path.empty() || path[0] != '/' || clean(path) != path || path == r || !inside(r, path)) {
    return fail(Error("open " + path + ": path escapes from parent"));
  }
  fs::Fd dir(::open(r.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(errno_error("open " + r, errno));
  // The path relative to the opened folder: "/h/a/b" under "/h" becomes "a/b". The root "/"
  // already ends in the slash, so just one character is cut there.
  const std::string rel = r == "/" ? path.substr(1) : path.substr(r.size() + 1);
  // O_NONBLOCK keeps a FIFO from blocking the open until a writer appears, before the file type
  // can be tested. O_NOCTTY keeps a terminal device from becoming the controlling one.
  auto fd = fs::open_beneath(dir.get(), rel, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, fs::Links::refuse);
  if (!fd) return fail(fd.error());
  struct stat st{};
  // The open descriptor is examined, not the path, so the type, size and time belong to the very
  // file handed back.
  if (::fstat(fd->get(), &st) != 0) return fail(errno_error("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return fail(Error("read " + path + ": not a regular file"));
  return std::pair{std::move(*fd), FileInfo{static_cast<std::int64_t>(st.st_size), st.st_mtim.tv_sec}};
}

// from must be the start of a line. For "{a}\n{b" read from 0 to 6, the first line goes to the
// parser as 0 to 4 and position becomes 4; the unfinished "{b" moves offset to 6 but not position,
// so the next read takes it up again.
LinesRead readMessagesFrom(int fd, std::int64_t from, std::int64_t upto, Parser& p) {
  LinesRead out;
  out.position = from;
  std::string pending;          // the current line so far
  std::int64_t line_start = from;
  bool skipping = false;        // the current line is over the limit
  std::int64_t offset = from;
  std::string buf(kReadBuffer, '\0');
  while (offset < upto) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(kReadBuffer, upto - offset));
    const ssize_t n = ::pread(fd, buf.data(), want, offset);
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both end the loop; the lines finished before that are returned.
    if (n <= 0) break;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const auto nl = chunk.find('\n');
      const auto take = nl == std::string_view::npos ? chunk.size() : nl;
      // The length the line would have, its newline included, if it ended with this chunk. It is
      // tested before the append, so pending stays below kMaxLine.
      const std::int64_t length = static_cast<std::int64_t>(pending.size()) + static_cast<std::int64_t>(take) + 1;
      if (!skipping && length > kMaxLine) {
        skipping = true;
        pending.clear();
        pending.shrink_to_fit();
      }
      if (!skipping) pending.append(chunk.substr(0, take));
      const std::int64_t consumed = static_cast<std::int64_t>(take) + (nl == std::string_view::npos ? 0 : 1);
      offset += consumed;
      chunk.remove_prefix(static_cast<std::size_t>(consumed));
      // The chunk is used up in the middle of a line. pending and line_start carry over, and the
      // next pread goes on from offset.
      if (nl == std::string_view::npos) break;
      if (!skipping && !pending.empty()) {
        auto msgs = p.Line(pending, line_start, offset);
        for (auto& m : msgs) out.messages.push_back(std::move(m));
      }
      pending.clear();
      skipping = false;
      line_start = offset;
      // Blank and over-long lines move the position as well; otherwise each later read would come
      // back to them.
      out.position = offset;
    }
    if (skipping) {
      // A long line's length is counted without keeping its bytes.
      pending.clear();
    }
  }
  return out;
}

Result<LinesRead> readMessages(const std::string& root, const std::string& path, std::int64_t from,
                               std::int64_t upto, Parser& p) {
  auto opened = openConfined(root, path);
  if (!opened) return fail(opened.error());
  return readMessagesFrom(opened->first.get(), from, upto, p);
}

std::optional<Message> typed(std::string_view text) {
  std::string s(text);
  // Reminders go first, because one may stand before real text:
  // "<system-reminder>x</system-reminder> fix it" becomes "fix it". What remains is trimmed and
  // tested against the prefixes, and redacted last.
  RE2::GlobalReplace(&s, reminderPattern(), "");
  auto t = text::trim_space(s);
  if (t.empty()) return std::nullopt;
  for (auto prefix : kMachinePrefixes) {
    if (t.starts_with(prefix)) return std::nullopt;
  }
  return Message{true, memory::safety::Redact(t), 0, 0, {}};
}

bool injected(std::string_view text) {
  auto t = text::trim_space(text);
  return std::any_of(kInjectedPrefixes.begin(), kInjectedPrefixes.end(),
                     [t](std::string_view p) { return t.starts_with(p); });
}

namespace {

// The first `limit` lines of a confined log, each at most kMaxLine long; a
// longer line or a read error ends them.
std::vector<std::string> firstLines(const std::string& root, const std::string& path, int limit) {
  std::vector<std::string> lines;
  auto opened = openConfined(root, path);
  if (!opened) return lines;
  std::string line;
  std::string buf(kReadBuffer, '\0');
  for (;;) {
    const ssize_t n = ::read(opened->first.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const auto nl = chunk.find('\n');
      line.append(chunk.substr(0, nl == std::string_view::npos ? chunk.size() : nl));
      if (static_cast<std::int64_t>(line.size()) > kMaxLine) return lines;
      // The line goes on in the next read; the part seen so far is already in line.
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      lines.push_back(std::move(line));
      // A moved-from string has an unspecified value, so it is cleared before the next line is
      // added to it.
      line.clear();
      if (static_cast<int>(lines.size()) >= limit) return lines;
    }
  }
  // A last line without a newline counts here, unlike in readMessagesFrom.
  if (!line.empty() && static_cast<int>(lines.size()) < limit) lines.push_back(std::move(line));
  return lines;
}

}  // namespace

Start startedIn(const std::string& root, const std::string& path) {
  for (const auto& line : firstLines(root, path, kStartLines)) {
    const json v = decode(line);
    if (!v.is_object()) continue;
    Fields f;
    const std::string cwd = f.str(v, "cwd");
    const std::string entry = f.str(v, "entrypoint");
    // The first readable record with a folder decides. If it has no entrypoint, "" is returned
    // without looking further, and ClaudeSource then leaves the log out.
    if (f.bad || cwd.empty()) continue;
    return {cwd, entry};
  }
  return {};
}

std::optional<CodexMeta> codexMeta(const std::string& root, const std::string& path) {
  auto lines = firstLines(root, path, 1);
  if (lines.empty()) return std::nullopt;
  const json v = decode(lines[0]);
  if (!v.is_object()) return std::nullopt;
  Fields f;
  const std::string type = f.str(v, "type");
  const json* payload = f.object(v, "payload");
  if (!payload) return std::nullopt;
  CodexMeta m{f.str(*payload, "id"), f.str(*payload, "cwd")};
  const std::string originator = f.str(*payload, "originator");
  // Sessions begun by another originator give nothing. The id and folder may still be empty, which
  // CodexSource::Sessions checks.
  if (f.bad || type != "session_meta" || originator != "codex-tui") return std::nullopt;
  return m;
}

// Each call gives a new parser with no remembered questions, so a log should be read with one of
// its own.
std::unique_ptr<Parser> claudeParser() { return std::make_unique<ClaudeParser>(); }
std::unique_ptr<Parser> codexParser() { return std::make_unique<CodexParser>(); }
std::unique_ptr<Parser> commandCodeParser() { return std::make_unique<CommandCodeParser>(); }

}  // namespace morvalix::terminalmemory
