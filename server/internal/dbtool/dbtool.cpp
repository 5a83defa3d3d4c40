/*
 * Finds a project's databases, tells whether they are up, starts those that a compose file
 * describes, and browses or queries them through a driver for each engine. Work on a database
 * opens a new session under a time limit, runs its SQL and returns a page or an error with a code.
 * Identifiers are quoted into the SQL, while filter values travel separately as parameters. Engine
 * failures pass through one function that classifies them and redacts their detail before they
 * reach the caller. The service itself holds only its limits, tool locations and private paths,
 * and no session outlives the call that opened it.
 */
#include "server/internal/dbtool/dbtool.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <unicode/uchar.h>

#include "common/text/text.h"
#include "server/internal/dbtool/engine.h"
#include "server/internal/dbtool/sqlcheck/sqlcheck.h"
#include "server/internal/projects/exec.h"

namespace morvalix::dbtool {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::array<std::string_view, 7> kRowWords = {"select", "with", "show", "explain", "values", "table",
                                                       "pragma"};
constexpr std::array<std::string_view, 8> kNumericWords = {"int",  "numeric", "decimal", "real",
                                                           "double", "float", "serial",  "money"};
// whereClause handles the last of these, contains, in its final else. An operator added here
// without a branch of its own there would be run as a contains.
constexpr std::array<std::string_view, 7> kOps = {"eq", "ne", "gt", "lt", "null", "notnull", "contains"};
// The tail of a failed compose start that its error carries.
constexpr std::size_t kStartTail = 600;
constexpr std::string_view kBullets = "\u2022\u2022\u2022";

// Null for a kind that has no driver: connect turns that into db_unsupported, and Connections into
// Supported being false. The table is built once, on the first call.
const Driver* driver(const std::string& kind) {
  static const std::map<std::string, const Driver*, std::less<>> table = {
      {std::string(discover::kPostgres), &postgres_driver()},
      {std::string(discover::kSQLite), &sqlite_driver()},
  };
  auto it = table.find(kind);
  return it == table.end() ? nullptr : it->second;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The classified, redacted error of a failed step.
morvalix::Error failure(const Driver& d, const Conn& c, const morvalix::Error& e, const Context& ctx) {
  // An error that already carries a code of this package passes unchanged, so it is not classified
  // a second time.
  if (as_error(e) != nullptr) return e;
  Error f = d.classify(e, ctx.done());
  // An engine's message may quote the address it was given, so the user name and password are
  // blotted out of it here.
  if (!f.Detail.empty()) f.Detail = redact(f.Detail, c.DSN);
  return make_error(f.Code, f.Detail);
}

// A session on the connection, or the failure to make one.
// The file after its links and climbs, when it is none of `paths` and lies
// beneath none of them (taken after their links too).
std::optional<std::string> outside(const std::string& file, const std::vector<std::string>& paths) {
  std::error_code ec;
  // Unlike canonical, weakly_canonical also takes a path whose last parts do not exist. A path
  // that cannot be resolved gives nothing, the same answer as one inside `paths`, so doubt ends in
  // a refusal.
  const std::filesystem::path real = std::filesystem::weakly_canonical(file, ec);
  if (ec) return std::nullopt;
  for (const std::string& p : paths) {
    if (p.empty()) continue;
    std::error_code dec;
    const std::filesystem::path d = std::filesystem::weakly_canonical(p, dec);
    if (dec) return std::nullopt;
    // With d as /srv/data, the file /srv/data/a.db gives "a.db" and d itself gives ".", both
    // inside. /srv/database/a.db gives "../database/a.db" and is outside, which a comparison of
    // plain text prefixes would get wrong.
    const auto rel = real.lexically_relative(d);
    if (!rel.empty() && *rel.begin() != "..") return std::nullopt;
  }
  return real.string();
}

Result<std::unique_ptr<Session>> connect(const Context& ctx, const Conn& given, const Limits& limits,
                                         const std::vector<std::string>& private_paths, const Driver** out) {
  const Driver* d = driver(given.Kind);
  if (d == nullptr) return fail(make_error("db_unsupported"));
  *out = d;
  // A copy, because for SQLite the path is replaced by the resolved one before the driver sees it.
  Conn c = given;
  if (c.Kind == discover::kSQLite) {
    // The server's own files (every project's memories and settings) are
    // never a project's database, however the path reaches them; the
    // checked path is the one opened, so no link swapped in between counts.
    auto real = outside(c.DSN, private_paths);
    if (!real) return fail(make_error("db_file_refused"));
    c.DSN = *real;
  }
  auto s = d->open(ctx, c, limits);
  if (!s) {
    // An unreadable address gets its own code and no detail; other failures to open go through the
    // driver's classification.
    if (s.error().is(ErrDSNInvalid)) return fail(make_error("db_dsn_invalid"));
    return fail(failure(*d, c, s.error(), ctx));
  }
  return s;
}

// Looks for the words anywhere in the type's name, so "bigint" matches through "int" and "double
// precision" through "double".
bool numeric(const std::string& type) {
  const std::string t = lower(type);
  return std::any_of(kNumericWords.begin(), kNumericWords.end(),
                     [&](auto w) { return t.find(w) != std::string::npos; });
}

// The whole text must be a number: "12" and "1e3" pass, "12abc" does not. strtod would skip
// leading space by itself, hence the check of the first character.
std::optional<double> parse_float(const std::string& s) {
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nullopt;
  return v;
}

// Makes the LIKE wildcards stand for themselves: 50%_a becomes 50\%\_a. The backslash is escaped
// as well, or one in the value would act on the character after it.
std::string escapeLike(std::string_view v) {
  std::string out;
  for (char ch : v) {
    if (ch == '\\' || ch == '%' || ch == '_') out += '\\';
    out += ch;
  }
  return out;
}

const Column* find_column(const std::vector<Column>& cols, const std::string& name) {
  for (const Column& c : cols) {
    if (c.Name == name) return &c;
  }
  return nullptr;
}

std::string tableRef(const std::string& schema, const std::string& table) {
  return schema.empty() ? quote(table) : quote(schema) + "." + quote(table);
}

// Columns are looked up in the table's own list before they are quoted into the text; values go to
// `params` and leave only a placeholder behind. Rows uses the resulting text and parameters twice,
// for the page and for its count, so the two must stay together.
Result<std::string> whereClause(const Session& s, const std::vector<Column>& cols, const std::vector<Filter>& filters,
                                std::vector<Param>& params) {
  std::vector<std::string> conds;
  for (const Filter& f : filters) {
    const Column* col = find_column(cols, f.Column);
    if (col == nullptr) return fail(make_error("db_column_invalid"));
    if (std::find(kOps.begin(), kOps.end(), f.Op) == kOps.end()) return fail(make_error("db_filter_invalid"));
    const std::string column = quote(col->Name);
    const std::string text_form = "CAST(" + column + " AS TEXT)";
    // Numbers the placeholder from the parameters so far, so it must be called before the value is
    // added: with two values present it names the third. The null tests add no value, so a
    // filter's position cannot serve as the number.
    auto next = [&] { return s.arg(static_cast<int>(params.size()) + 1); };
    if (f.Op == "eq" || f.Op == "ne") {
      conds.push_back(text_form + (f.Op == "eq" ? " = " : " <> ") + next());
      params.emplace_back(f.Value);
    } else if (f.Op == "gt" || f.Op == "lt") {
      const char* op = f.Op == "gt" ? " > " : " < ";
      auto n = parse_float(f.Value);
      // As text, "10" sorts before "9", so a numeric column is compared as a number when the value
      // is one too. Otherwise both sides are compared as text.
      if (n && numeric(col->Type)) {
        conds.push_back(column + op + next());
        params.emplace_back(*n);
      } else {
        conds.push_back(text_form + op + next());
        params.emplace_back(f.Value);
      }
    } else if (f.Op == "null") {
      conds.push_back(column + " IS NULL");
    } else if (f.Op == "notnull") {
      conds.push_back(column + " IS NOT NULL");
    } else {
      conds.push_back(s.contains(text_form, next()));
      // Folded before it is escaped, and the outer % signs are added last so that they stay
      // wildcards: "A_b" is bound as %a\_b%.
      params.emplace_back("%" + escapeLike(fold(f.Value)) + "%");
    }
  }
  if (conds.empty()) return std::string();
  return " WHERE " + text::join(conds, " AND ");
}

// A stop token that fires when the context ends, for the program runner.
class StopOn {
 public:
  // Looks at the context every 20 ms, so the stop may come about that much later than the
  // context's end. Destroying the object can wait as long, for the thread to wake.
  explicit StopOn(const Context& ctx)
      : watch_([this, ctx](std::stop_token own) {
          while (!own.stop_requested()) {
            if (ctx.done()) {
              src_.request_stop();
              return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  std::stop_token token() const { return src_.get_token(); }

 private:
  std::stop_source src_;
  // Must stay declared after src_, which the thread uses: src_ is then built before the thread
  // starts, and the thread is stopped and joined before src_ goes.
  std::jthread watch_;
};

// The shorter of the limit and the time left: a limit of 5s with 2s to the deadline gives 2s. Once
// the deadline has passed the result is zero or negative.
std::chrono::nanoseconds remaining(const Context& ctx, std::chrono::nanoseconds limit) {
  if (auto d = ctx.deadline()) return std::min(limit, std::chrono::nanoseconds(*d - Clock::now()));
  return limit;
}

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// The first candidate that exists, as an absolute path.
std::optional<std::string> find_tool(const std::vector<std::string>& candidates, const std::string& search) {
  const char* home = std::getenv("HOME");
  const char* env_path = std::getenv("PATH");
  // A search path that is given replaces PATH altogether; the two are not joined.
  const std::string path = !search.empty() ? search : (env_path ? env_path : "");
  for (const std::string& c : candidates) {
    if (c.rfind("~/", 0) == 0) {
      // substr(1) drops only the tilde and keeps the slash: with HOME as /home/u, "~/bin/docker"
      // becomes /home/u/bin/docker.
      if (home != nullptr && *home != '\0' && executable(std::string(home) + c.substr(1))) {
        return std::string(home) + c.substr(1);
      }
    } else if (c.find('/') != std::string::npos) {
      if (executable(c)) return c;
    } else {
      std::size_t start = 0;
      // For "/a:/b" this tries /a and then /b. Empty entries are skipped, not read as the current
      // directory. After a trailing colon start equals the size, which substr still accepts.
      while (start <= path.size()) {
        auto colon = path.find(':', start);
        std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!dir.empty() && executable(dir + "/" + c)) return dir + "/" + c;
        if (colon == std::string::npos) break;
        start = colon + 1;
      }
    }
  }
  return std::nullopt;
}

// The host's addresses, looked up within the limit: getaddrinfo has no
// time-out of its own and cannot be interrupted, so a slow resolver is left
// to finish on a detached thread while the probe answers. That thread holds
// only the shared record and its own copies of the names: nothing it
// touches goes with the caller, and a server stopped meanwhile ends without
// waiting for it.
addrinfo* resolve(const std::string& host, const std::string& port, Clock::time_point deadline) {
  // The mutex guards every field. The address list has one owner at a time: the lookup thread
  // frees it if the caller has given up, otherwise it passes to the caller, who must free it.
  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false, abandoned = false;
    addrinfo* res = nullptr;
  };
  auto l = std::make_shared<Lookup>();
  std::thread([l, host, port] {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) res = nullptr;
    std::lock_guard lock(l->mu);
    if (l->abandoned) {
      if (res != nullptr) ::freeaddrinfo(res);
      return;
    }
    l->res = res;
    // Set after a failed lookup too, with a null list, so the caller is woken at once and does not
    // wait out the deadline.
    l->done = true;
    l->cv.notify_one();
  }).detach();
  std::unique_lock lock(l->mu);
  if (!l->cv.wait_until(lock, deadline, [&] { return l->done; })) {
    // Written under the lock that wait_until takes back before it returns, so the thread either
    // sees it or had already set `done`.
    l->abandoned = true;
    return nullptr;
  }
  return l->res;
}

// One deadline covers the lookup and the addresses together, tried in turn until one accepts.
// Nothing is sent: an accepted connection is the whole answer.
bool tcp_open(const std::string& host, const std::string& port, std::chrono::milliseconds limit, const Context& ctx) {
  const auto deadline = Clock::now() + limit;
  addrinfo* res = resolve(host, port, deadline);
  if (res == nullptr) return false;
  bool open = false;
  for (addrinfo* a = res; a != nullptr && !open; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      open = true;
    } else if (errno == EINPROGRESS) {
      while (!ctx.done()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLOUT, 0};
        // Waits at most 50 ms at a time, so that a context ended meanwhile is noticed well before
        // a long deadline.
        int n = ::poll(&p, 1, static_cast<int>(std::min<long>(left, 50)));
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        // POLLOUT also comes up when the connection has failed, so the socket's own error decides:
        // 0 means connected.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        open = err == 0;
        break;
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return open;
}

}  // namespace

// The result is an ErrDB that carries the record as its detail. as_error relies on that pairing,
// so an ErrDB is best made here and nowhere else in this package.
morvalix::Error make_error(std::string code, std::string detail) {
  auto rec = std::make_shared<Error>();
  rec->Code = std::move(code);
  rec->Detail = std::move(detail);
  return morvalix::Error(ErrDB).with_message(rec->text()).with_detail(rec);
}

const Error* as_error(const morvalix::Error& e) { return e.is(ErrDB) ? e.detail<Error>() : nullptr; }

morvalix::Error engine_error(EngineFailure f) {
  // Copied out first, since `f` is moved into the detail below.
  std::string msg = f.message;
  return morvalix::Error(msg.empty() ? std::string("database error") : msg)
      .with_detail(std::make_shared<EngineFailure>(std::move(f)));
}

// The order is the preference. The bare name comes last in both lists, so the search path counts
// only when none of the fixed places has the program.
Tools DefaultTools() {
  return Tools{.docker = {"/usr/local/bin/docker", "/opt/homebrew/bin/docker", "~/.orbstack/bin/docker",
                          "/Applications/Docker.app/Contents/Resources/bin/docker", "docker"},
               .compose = {"~/.docker/cli-plugins/docker-compose", "/usr/local/lib/docker/cli-plugins/docker-compose",
                           "/opt/homebrew/lib/docker/cli-plugins/docker-compose",
                           "/Applications/Docker.app/Contents/Resources/cli-plugins/docker-compose",
                           "/usr/local/bin/docker-compose", "/opt/homebrew/bin/docker-compose", "docker-compose"},
               .path = ""};
}

Service::Service(Limits limits, Tools tools, std::vector<std::string> private_paths)
    : limits_(limits), tools_(std::move(tools)), private_paths_(std::move(private_paths)) {}

std::vector<Conn> Service::Connections(const std::string& root, Resolver* vault) const {
  std::vector<Conn> list = discover::Find(root);
  for (Conn& c : list) {
    if (!c.Vault.empty()) {
      // Starts as a failure, so having no vault and a vault that cannot answer end alike: the
      // entry stays in the list, marked as lost.
      Result<Conn> real = fail(std::string("no vault"));
      if (vault != nullptr) real = vault->Real(c.Vault);
      if (!real) {
        c.VaultLost = true;
      } else {
        c.Kind = real->Kind;
        c.Target = real->Target;
        c.Local = real->Local;
        c.ReadOnly = real->ReadOnly;
        c.DSN = real->DSN;
        c.Schema = real->Schema;
        // Made again because Target has just been replaced and the id is derived from it.
        c.ID = discover::ID(c.Source, c.Target);
      }
    }
    // Decided after the vault's values are in, as they may have changed the kind.
    c.Supported = driver(c.Kind) != nullptr;
  }
  return list;
}

// No login is tried: for SQLite "ready" means the file exists, for PostgreSQL that something
// accepts connections at the address.
std::string Service::Status(const Context& ctx, const Conn& c) const {
  if (c.Kind == discover::kSQLite) {
    std::error_code ec;
    return std::filesystem::exists(c.DSN, ec) ? "ready" : "missing";
  }
  if (c.Kind != discover::kPostgres) return "unknown";
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(c.DSN.c_str(), &err);
  if (err != nullptr) PQfreemem(err);
  if (opts == nullptr) return "unknown";
  std::string host, port;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    if (std::string_view(o->keyword) == "host") host = o->val;
    if (std::string_view(o->keyword) == "port") port = o->val;
  }
  PQconninfoFree(opts);
  // A list of hosts: the first is the one probed.
  host = host.substr(0, host.find(','));
  // "5433,5434" becomes "5433", the port that belongs to the first host. Without a comma, find
  // gives npos and the text is kept whole.
  port = port.substr(0, port.find(','));
  if (host.empty()) host = "localhost";
  if (port.empty()) port = "5432";
  return tcp_open(host, port, limits_.probe, ctx) ? "ready" : "stopped";
}

std::string Service::Docker(const Context& ctx) const {
  auto docker = find_tool(tools_.docker, tools_.path);
  if (!docker) return "missing";
  StopOn stop(ctx);
  // The version asked for is the server's, so the command needs the daemon to answer, not just the
  // client program to be installed.
  projects::ExecRequest req{.program = *docker,
                            .args = {"info", "--format", "{{.ServerVersion}}"},
                            .env = projects::current_environment(),
                            .dir = ""};
  auto res = projects::run_program(stop.token(), remaining(ctx, limits_.docker), req);
  return res.status ? "ready" : "stopped";
}

Result<void> Service::Start(const Context& ctx, const std::string& root, const Conn& c) const {
  if (c.Compose.empty()) return fail(make_error("db_start_unsupported"));
  std::vector<std::string> args = {"-f", c.Compose, "up", "-d", c.Name};
  auto program = find_tool(tools_.compose, tools_.path);
  if (!program) {
    program = find_tool(tools_.docker, tools_.path);
    if (!program) return fail(make_error("db_docker_missing"));
    // The docker program takes compose as a subcommand, so the word goes in front: "compose -f
    // FILE up -d NAME". The standalone program found first takes the same arguments without it.
    args.insert(args.begin(), "compose");
  }
  StopOn stop(ctx);
  projects::ExecRequest req{.program = *program, .args = args, .env = projects::current_environment(), .dir = root};
  auto res = projects::run_program(stop.token(), remaining(ctx, limits_.start), req);
  // Success means that compose finished its work; the database inside may still need time before
  // Status finds it ready.
  if (res.status) return {};
  std::string out = res.out + res.err;
  if (out.size() > kStartTail) out = out.substr(out.size() - kStartTail);
  return fail(make_error("db_start_failed", redact(out, c.DSN)));
}

Result<std::vector<Table>> Service::Tables(const Context& parent, const Conn& c) const {
  // One limit for opening the session and reading the list, not one for each.
  const Context ctx = parent.with_timeout(limits_.browse);
  const Driver* d = nullptr;
  auto s = connect(ctx, c, limits_, private_paths_, &d);
  if (!s) return fail(s.error());
  auto t = (*s)->tables(ctx, c.Schema);
  if (!t) return fail(failure(*d, c, t.error(), ctx));
  return t;
}

Result<Page> Service::Rows(const Context& parent, const Conn& c, const RowsQuery& q) const {
  const Context ctx = parent.with_timeout(limits_.browse);
  const Driver* d = nullptr;
  auto s = connect(ctx, c, limits_, private_paths_, &d);
  if (!s) return fail(s.error());
  Session& sess = **s;
  // Read first, because the filters and the sort are checked against these columns. An empty list
  // is taken to mean that there is no such table.
  auto cols = sess.columns(ctx, q.Schema, q.Table);
  if (!cols) return fail(failure(*d, c, cols.error(), ctx));
  if (cols->empty()) return fail(make_error("db_table_not_found"));
  std::vector<Param> params;
  auto where = whereClause(sess, *cols, q.Filters, params);
  if (!where) return fail(where.error());
  std::string order;
  if (!q.Sort.empty()) {
    if (find_column(*cols, q.Sort) == nullptr) return fail(make_error("db_column_invalid"));
    order = " ORDER BY " + quote(q.Sort) + (q.Desc ? " DESC" : " ASC");
  } else {
    // Without a sort the primary key gives a steady order, so that following pages neither repeat
    // nor miss rows of an unchanged table. A table without a key is read in whatever order the
    // engine gives.
    std::vector<std::string> keys;
    for (const Column& col : *cols) {
      if (col.PK) keys.push_back(quote(col.Name) + " ASC");
    }
    if (!keys.empty()) order = " ORDER BY " + text::join(keys, ", ");
  }
  // A limit of 0 or below means 100, a larger one is held to kMaxRows, and a negative offset
  // counts as 0.
  std::int64_t limit = q.Limit <= 0 ? 100 : std::min<std::int64_t>(q.Limit, kMaxRows);
  std::int64_t offset = std::max<std::int64_t>(q.Offset, 0);
  const std::string ref = tableRef(q.Schema, q.Table);
  const std::string sql = "SELECT * FROM " + ref + *where + order + " LIMIT " + std::to_string(limit) + " OFFSET " +
                          std::to_string(offset);
  auto page = sess.read(ctx, sql, params);
  if (!page) return fail(failure(*d, c, page.error(), ctx));
  // The table's own description replaces the one that came with the result, so the page carries
  // the same key and nullable marks that columns() gave.
  for (Column& rc : page->Columns) {
    if (const Column* tc = find_column(*cols, rc.Name)) rc = *tc;
  }
  // -1 stands for an unknown total. The count has a limit of its own, and if it fails or runs out
  // of time the page already read is still returned.
  page->Total = -1;
  auto counted = sess.read(ctx.with_timeout(limits_.count), "SELECT COUNT(*) FROM " + ref + *where, params);
  if (counted && !counted->Rows.empty() && !counted->Rows[0].empty()) {
    if (auto* n = std::get_if<std::int64_t>(&counted->Rows[0][0])) page->Total = *n;
  }
  return page;
}

Result<Page> Service::Query(const Context& parent, const Conn& c, const std::string& statement) const {
  // A read-only transaction does not stop a statement that reaches past
  // the database (a program run by COPY, a file read, another session
  // ended, a statement hidden in text): on a read-only connection such a
  // statement is not tried, whoever sends it.
  if (c.ReadOnly && sqlcheck::SideEffects(statement)) return fail(make_error("db_read_only", std::string(kSideEffectsDetail)));
  const Context ctx = parent.with_timeout(limits_.query);
  const Driver* d = nullptr;
  auto s = connect(ctx, c, limits_, private_paths_, &d);
  if (!s) return fail(s.error());
  Session& sess = **s;
  // The transaction is opened before the statement runs and told whether it is read-only, so the
  // engine can refuse writes itself.
  if (auto b = sess.begin(ctx, c.ReadOnly); !b) return fail(failure(*d, c, b.error(), ctx));
  Result<Page> page;
  // The choice decides what the page holds: rows from read, or just the number of affected rows
  // and the time taken from exec.
  if (returnsRows(statement)) {
    page = sess.read(ctx, statement, {});
  } else {
    const auto start = Clock::now();
    auto n = sess.exec(ctx, statement);
    if (n) {
      Page p;
      p.Affected = *n;
      p.Ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      page = std::move(p);
    } else {
      page = fail(n.error());
    }
  }
  // Returns before the commit, so a failed statement leaves its transaction to be rolled back with
  // the session, on a writable connection too.
  if (!page) return fail(failure(*d, c, page.error(), ctx));
  // A read-only connection's transaction is never committed: the session
  // rolls it back when it closes.
  if (!c.ReadOnly) {
    if (auto done = sess.commit(ctx); !done) return fail(failure(*d, c, done.error(), ctx));
  }
  return page;
}

Result<std::vector<VaultEntry>> Service::VaultEntries(const Context& ctx, const std::string& root,
                                                      Resolver* vault) const {
  if (auto e = ctx.err()) return fail(*e);
  std::vector<VaultEntry> out;
  for (const Conn& c : Connections(root, vault)) {
    // VaultLost is asked first because a lost entry still has its vault name and would otherwise
    // show as "stored". Only names, kinds and states are listed, not the values.
    out.push_back(VaultEntry{c.Name, c.Kind, c.VaultLost ? "missing" : (!c.Vault.empty() ? "stored" : "file")});
  }
  for (const discover::Key& k : discover::Keys(root)) out.push_back(VaultEntry{k.Name, "key", "file"});
  return out;
}

std::string redact(std::string_view text, std::string_view address) {
  auto u = boost::urls::parse_uri(address);
  if (!u || !u->has_userinfo()) return std::string(text);
  std::string out(text);
  auto replace_all = [&out](const std::string& what) {
    // An empty text is found at every position, so the loop below would not end.
    if (what.empty()) return;
    std::size_t pos = 0;
    while ((pos = out.find(what, pos)) != std::string::npos) {
      out.replace(pos, what.size(), kBullets);
      // Goes on after the bullets, so the replacement itself is not searched again.
      pos += kBullets.size();
    }
  };
  // The password goes first because the user name may be part of it. With user "app" and password
  // "app1", replacing the user first would turn the password into bullets followed by "1", which
  // no longer matches and would leave its end readable.
  if (u->has_password()) replace_all(std::string(u->password()));
  replace_all(std::string(u->user()));
  return out;
}

std::string fold(std::string_view s) {
  // Most cells are ASCII: lower-cased in place without decoding.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return lower(s);
  }
  std::u32string out;
  // Brings the Turkish forms of i together: dotted capital, plain capital, dotless small and plain
  // small i all become "i". The combining dot, U+0307, is dropped, so an i written with a separate
  // dot matches as well.
  for (char32_t c : text::to_utf32(s)) {
    if (c == 0x0307) continue;
    out.push_back(c == 0x0131 ? U'i' : static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
  }
  return text::to_utf8(out);
}

bool returnsRows(std::string_view statement) {
  const std::string low = lower(statement);
  std::size_t i = 0;
  while (i < low.size() && std::isspace(static_cast<unsigned char>(low[i]))) ++i;
  // A blank statement counts as one without rows, so Query hands it to exec.
  if (i == low.size()) return false;
  std::size_t j = i;
  while (j < low.size() && !std::isspace(static_cast<unsigned char>(low[j]))) ++j;
  const std::string_view first = std::string_view(low).substr(i, j - i);
  for (std::string_view w : kRowWords) {
    if (first == w) return true;
    // Takes a bracket straight after the word, as in "values(1)", but not a longer word such as
    // "selection". The size is compared first so that the index stays within the text.
    if (first.size() > w.size() && first.substr(0, w.size()) == w && first[w.size()] == '(') return true;
  }
  // Lets a write that reports its rows, such as "insert ... returning id", be read like a select.
  return low.find("returning") != std::string::npos;
}

// Doubles the quotes inside the name, so that a"b becomes "a""b" and the name cannot end its own
// quoting.
std::string quote(std::string_view ident) {
  std::string out = "\"";
  for (char ch : ident) {
    if (ch == '"') out += '"';
    out += ch;
  }
  return out + "\"";
}

// The limit counts bytes, not characters, and a text of exactly kMaxCell is left whole. The
// ellipsis is added on top, so a cut text may be up to three bytes longer than the limit.
std::string clip(std::string_view s) {
  if (s.size() <= kMaxCell) return std::string(s);
  std::size_t cut = kMaxCell;
  // Back to the start of the UTF-8 character the cut would split.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut)) + "\u2026";
}

Cell cell_int(std::int64_t v) {
  // Up to 2^53 a double holds every integer exactly, and many JSON readers keep numbers as
  // doubles. 9007199254740993, one past it, would be read back as ...992, so it is sent as text.
  constexpr std::int64_t kExact = std::int64_t{1} << 53;
  if (v >= -kExact && v <= kExact) return v;
  return std::to_string(v);
}

// JSON has no numbers for NaN and the infinities, so they go out as text.
Cell cell_float(double v) {
  if (std::isnan(v)) return std::string("NaN");
  if (std::isinf(v)) return std::string(v > 0 ? "+Inf" : "-Inf");
  return v;
}

Cell cell_text(std::string_view s) { return clip(s); }

// Bytes that form valid UTF-8 are shown as text. Others become hex, two digits a byte, so ff 00
// gives \xff00, from at most kMaxBinary bytes.
Cell cell_bytes(std::string_view b) {
  if (text::valid_utf8(b)) return clip(b);
  const std::size_t n = std::min(b.size(), kMaxBinary);
  return "\\x" + text::lower_hex(reinterpret_cast<const unsigned char*>(b.data()), n);
}

void write(json::Writer& w, const Table& v) {
  w.begin_object().member("schema", v.Schema).member("name", v.Name).member("view", v.View);
  w.member("rows", v.Rows).end_object();
}

void write(json::Writer& w, const std::vector<Table>& v) {
  w.begin_array();
  for (const Table& t : v) write(w, t);
  w.end_array();
}

void write(json::Writer& w, const Column& v) {
  w.begin_object().member("name", v.Name).member("type", v.Type).member("pk", v.PK);
  w.member("nullable", v.Nullable).end_object();
}

void write(json::Writer& w, const Cell& v) {
  std::visit(
      [&w](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // The empty alternative becomes JSON null, which keeps it apart from an empty string. The
        // final else takes whatever the tests before it do not name, so a new alternative in Cell
        // needs its own branch unless the writer's string call fits it.
        if constexpr (std::is_same_v<T, std::monostate>) {
          w.null();
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          w.integer(x);
        } else if constexpr (std::is_same_v<T, double>) {
          w.number(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          w.boolean(x);
        } else {
          w.string(x);
        }
      },
      v);
}

void write(json::Writer& w, const Page& v) {
  w.begin_object().key("columns").begin_array();
  for (const Column& c : v.Columns) write(w, c);
  w.end_array().key("rows").begin_array();
  // Rows are arrays in the order of the columns, not objects keyed by name, so a result with two
  // columns of the same name loses neither.
  for (const auto& row : v.Rows) {
    w.begin_array();
    for (const Cell& c : row) write(w, c);
    w.end_array();
  }
  w.end_array();
  w.member("total", v.Total).member("affected", v.Affected).member("truncated", v.Truncated).member("ms", v.Ms);
  w.end_object();
}

void write(json::Writer& w, const VaultEntry& v) {
  w.begin_object().member("name", v.Name).member("type", v.Type).member("status", v.Status).end_object();
}

}  // namespace morvalix::dbtool
