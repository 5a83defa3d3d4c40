// Readers of the service's own JSON answers, for the callers that take them
// apart again: the run history (a result inside a run), the test overview (a
// listing) and the agents' request tool (a batch). Lenient on members the
// records do not have, as a newer service may add some.
#include "common/jsonread/parse.h"
#include "common/jsonread/reader.h"
#include "server/internal/apitool/apitool.h"

namespace morvalix::apitool {
namespace {

using jsonread::Null;
using jsonread::ObjectReader;
using jsonread::Unknown;

// A missing member reads as an empty string, which undoes the writers' habit of leaving empty
// members out. The plain return type has no room for an error, so callers learn of one only from
// r.finish() and must not hand out their record before that succeeds.
std::string text(ObjectReader& r, std::string_view key) { return r.get_or<std::string>(key, "", Null::absent); }

// Zero stands both for a missing member and for a written 0. A result written without "status"
// therefore comes back with status 0, the value it had before.
std::int64_t number(ObjectReader& r, std::string_view key) { return r.get_or<std::int64_t>(key, 0, Null::absent); }

// Reads a list by passing each element to the given reader. A list that yields no value becomes an
// empty vector here, so again finish() is the one place left to report a failure.
template <class T>
std::vector<T> records(ObjectReader& r, std::string_view key, morvalix::Result<T> (*read)(const json::Ordered&)) {
  return r.records(key, read, Null::absent).value_or(std::vector<T>{});
}

morvalix::Result<Header> read_header(const json::Ordered& v) {
  ObjectReader r(v, "header", Unknown::ignore);
  // Braced initializers are evaluated left to right, so the order here must match the field order
  // of Header.
  Header h{text(r, "name"), text(r, "value")};
  if (auto ok = r.finish(); !ok) return fail(ok.error());
  return h;
}

morvalix::Result<Check> read_check(const json::Ordered& v) {
  ObjectReader r(v, "check", Unknown::ignore);
  Check c;
  c.expr = text(r, "expr");
  // A check that does not say "pass" counts as not passed.
  c.pass = r.get_or<bool>("pass", false, Null::absent);
  c.expected = text(r, "expected");
  c.got = text(r, "got");
  if (auto ok = r.finish(); !ok) return fail(ok.error());
  return c;
}

// The writer may also put a "last" object into a summary. It is not read here: Unknown::ignore
// lets it through and s.last stays unset.
morvalix::Result<Summary> read_summary(const json::Ordered& v) {
  ObjectReader r(v, "summary", Unknown::ignore);
  Summary s;
  s.id = text(r, "id");
  s.file = text(r, "file");
  s.index = number(r, "index");
  s.title = text(r, "title");
  s.name = text(r, "name");
  s.method = text(r, "method");
  s.url = text(r, "url");
  s.line = number(r, "line");
  s.end = number(r, "end");
  // A plain number in a summary, whereas a result's "expects" is a list of checks.
  s.expects = number(r, "expects");
  if (auto ok = r.finish(); !ok) return fail(ok.error());
  return s;
}

morvalix::Result<File> read_file(const json::Ordered& v) {
  ObjectReader r(v, "file", Unknown::ignore);
  File f;
  f.file = text(r, "file");
  f.requests = records(r, "requests", read_summary);
  if (auto ok = r.finish(); !ok) return fail(ok.error());
  return f;
}

morvalix::Result<Env> read_env(const json::Ordered& v) {
  ObjectReader r(v, "env", Unknown::ignore);
  Env e{text(r, "name"), text(r, "baseUrl"), r.get_or<bool>("remote", false, Null::absent)};
  if (auto ok = r.finish(); !ok) return fail(ok.error());
  return e;
}

morvalix::Result<Failure> read_failure(const json::Ordered& v) {
  ObjectReader r(v, "failure", Unknown::ignore);
  Failure f{text(r, "file"), number(r, "line"), text(r, "code")};
  if (auto ok = r.finish(); !ok) return fail(ok.error());
  return f;
}

// Turns text into a tree and prefixes a syntax error with what was being read. If a key is
// repeated the last one counts, so {"ms":1,"ms":2} gives 2.
morvalix::Result<json::Ordered> parse(std::string_view text, std::string_view what) {
  auto v = jsonread::parse(text, {.duplicates = jsonread::Duplicates::last_wins});
  if (!v) return fail(v.error().wrap(what));
  return v;
}

}  // namespace

// Takes a parsed node instead of text, so that read_batch can use it as the element reader for
// "results".
morvalix::Result<Result> read_result(const json::Ordered& v) {
  ObjectReader r(v, "result", Unknown::ignore);
  Result out;
  out.id = text(r, "id");
  out.env = text(r, "env");
  out.state = text(r, "state");
  out.code = text(r, "code");
  out.detail = text(r, "detail");
  out.method = text(r, "method");
  out.url = text(r, "url");
  out.status = number(r, "status");
  out.status_text = text(r, "statusText");
  out.ms = number(r, "ms");
  out.size = number(r, "size");
  out.headers = records(r, "headers", read_header);
  out.body = text(r, "body");
  out.body_truncated = r.get_or<bool>("bodyTruncated", false, Null::absent);
  out.content_type = text(r, "contentType");
  out.expects = records(r, "expects", read_check);
  if (auto ok = r.finish(); !ok) return fail(ok.error());
  return out;
}

// Fails in two stages: on malformed text in parse(), then on the members in finish(). The totals
// are taken as written and not counted again from the results.
morvalix::Result<Batch> read_batch(std::string_view json_text) {
  auto v = parse(json_text, "batch");
  if (!v) return fail(v.error());
  ObjectReader r(*v, "batch", Unknown::ignore);
  Batch b;
  b.env = text(r, "env");
  b.results = records(r, "results", read_result);
  b.passed = number(r, "passed");
  b.failed = number(r, "failed");
  b.skipped = number(r, "skipped");
  b.errors = number(r, "errors");
  b.ms = number(r, "ms");
  if (auto ok = r.finish(); !ok) return fail(ok.error());
  return b;
}

morvalix::Result<List> read_list(std::string_view json_text) {
  auto v = parse(json_text, "list");
  if (!v) return fail(v.error());
  ObjectReader r(*v, "list", Unknown::ignore);
  List l;
  l.files = records(r, "files", read_file);
  l.envs = records(r, "envs", read_env);
  l.failures = records(r, "failures", read_failure);
  if (auto ok = r.finish(); !ok) return fail(ok.error());
  return l;
}

}  // namespace morvalix::apitool
