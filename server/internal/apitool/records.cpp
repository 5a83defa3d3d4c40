/*
 * Turns the tool's records into JSON and its failures into a code with an HTTP status. The write
 * overloads nest: a record opens its object, passes its lists to list(), and that calls write()
 * again for the items, so everything goes through one Writer and the order of calls is the order
 * of members. On the failure side make_error attaches an Error record to a sentinel, as_error gets
 * it back or builds one from the sentinel, and Status picks the number. The other functions are
 * stateless helpers that upper-case, escape or print a value as text.
 */
#include "server/internal/apitool/apitool.h"

#include <algorithm>
#include <array>
#include <utility>

namespace morvalix::apitool {
namespace {

// The write() for T is found through T's own namespace when the template is instantiated, so a new
// record type needs its overload there.
template <class T>
void list(json::Writer& w, std::string_view key, const std::vector<T>& items) {
  w.key(key).begin_array();
  for (const auto& item : items) write(w, item);
  w.end_array();
}

// A non-template overload wins over the template on an equal match, so string lists come here and
// their items are written as bare JSON strings, not objects.
void list(json::Writer& w, std::string_view key, const std::vector<std::string>& items) {
  w.key(key).begin_array();
  for (const auto& item : items) w.string(item);
  w.end_array();
}

void text_if(json::Writer& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.member(key, v);
}

// Only zero is dropped; a negative number is still written. A reader cannot tell an omitted member
// from a zero one.
void int_if(json::Writer& w, std::string_view key, std::int64_t v) {
  if (v != 0) w.member(key, v);
}

// Writes members only; the caller opens and closes the object. That lets a Request carry these
// members at its own top level, followed by its extra ones, without a nested summary.
void summary_members(json::Writer& w, const Summary& v) {
  w.member("id", v.id).member("file", v.file).member("index", v.index).member("title", v.title);
  text_if(w, "name", v.name);
  w.member("method", v.method).member("url", v.url).member("line", v.line).member("end", v.end);
  w.member("expects", v.expects);
  if (v.last) {
    w.key("last");
    write(w, *v.last);
  }
}

}  // namespace

void write(json::Writer& w, const Header& v) {
  w.begin_object().member("name", v.name).member("value", v.value).end_object();
}

void write(json::Writer& w, const Input& v) {
  w.begin_object().member("method", v.method).member("url", v.url);
  list(w, "headers", v.headers);
  w.member("body", v.body);
  list(w, "expectLines", v.expect_lines);
  text_if(w, "title", v.title);
  int_if(w, "line", v.line);
  int_if(w, "end", v.end);
  w.end_object();
}

void write(json::Writer& w, const Last& v) {
  w.begin_object().member("state", v.state);
  int_if(w, "status", v.status);
  int_if(w, "ms", v.ms);
  w.member("env", v.env).member("at", v.at).end_object();
}

void write(json::Writer& w, const Summary& v) {
  w.begin_object();
  summary_members(w, v);
  w.end_object();
}

void write(json::Writer& w, const Request& v) {
  w.begin_object();
  summary_members(w, v);
  list(w, "headers", v.headers);
  w.member("body", v.body);
  list(w, "expectLines", v.expect_lines);
  list(w, "vars", v.vars);
  w.end_object();
}

void write(json::Writer& w, const File& v) {
  w.begin_object().member("file", v.file);
  list(w, "requests", v.requests);
  w.end_object();
}

void write(json::Writer& w, const Env& v) {
  w.begin_object().member("name", v.name);
  text_if(w, "baseUrl", v.base_url);
  w.member("remote", v.remote).end_object();
}

void write(json::Writer& w, const Failure& v) {
  w.begin_object().member("file", v.file).member("line", v.line).member("code", v.code).end_object();
}

void write(json::Writer& w, const List& v) {
  w.begin_object();
  list(w, "files", v.files);
  list(w, "envs", v.envs);
  list(w, "failures", v.failures);
  w.end_object();
}

// An empty record gives {}, as even the request is written only when set.
void write(json::Writer& w, const Create& v) {
  w.begin_object();
  text_if(w, "file", v.file);
  text_if(w, "curl", v.curl);
  if (v.request) {
    w.key("request");
    write(w, *v.request);
  }
  w.end_object();
}

void write(json::Writer& w, const Initiator& v) {
  w.begin_object().member("kind", v.kind);
  text_if(w, "thread_id", v.thread_id);
  w.end_object();
}

// allow_write has no member here, so setting it does not change the JSON.
void write(json::Writer& w, const RunInput& v) {
  w.begin_object().member("id", v.id);
  text_if(w, "env", v.env);
  text_if(w, "file", v.file);
  text_if(w, "request", v.request);
  w.end_object();
}

void write(json::Writer& w, const Check& v) {
  w.begin_object().member("expr", v.expr).member("pass", v.pass);
  w.member("expected", v.expected).member("got", v.got).end_object();
}

void write(json::Writer& w, const Result& v) {
  w.begin_object().member("id", v.id).member("env", v.env).member("state", v.state);
  text_if(w, "code", v.code);
  text_if(w, "detail", v.detail);
  w.member("method", v.method).member("url", v.url);
  int_if(w, "status", v.status);
  text_if(w, "statusText", v.status_text);
  int_if(w, "ms", v.ms);
  int_if(w, "size", v.size);
  list(w, "headers", v.headers);
  w.member("body", v.body).member("bodyTruncated", v.body_truncated);
  text_if(w, "contentType", v.content_type);
  list(w, "expects", v.expects);
  w.end_object();
}

void write(json::Writer& w, const Batch& v) {
  w.begin_object().member("env", v.env);
  list(w, "results", v.results);
  w.member("passed", v.passed).member("failed", v.failed).member("skipped", v.skipped);
  w.member("errors", v.errors).member("ms", v.ms).end_object();
}

// The status is not written. Whoever has only the JSON can get the usual one from Status(code),
// but not a status that was set by hand.
void write(json::Writer& w, const Error& v) {
  w.begin_object().member("code", v.code);
  text_if(w, "detail", v.detail);
  w.end_object();
}

// The error still is the sentinel, so is() and the message work on the code, while detail and
// status travel in the attached record. A status of 0 means that the table in Status decides.
morvalix::Error make_error(const Sentinel& code, std::string detail, int status) {
  auto rec = std::make_shared<Error>();
  rec->code = std::string(code.text);
  rec->detail = std::move(detail);
  rec->status = status;
  return morvalix::Error(code).with_detail(std::move(rec));
}

Error as_error(const morvalix::Error& e) {
  // Must come before the sentinel search, which can recover the code but would lose the detail and
  // a status set by the caller.
  if (const auto* rec = e.detail<Error>()) return *rec;
  // Raise the count when adding a sentinel. Too small a count does not compile, and too large a
  // one leaves null pointers that the loop below would dereference. A new code also needs a row in
  // Status, or it answers 500.
  static constexpr std::array<const Sentinel*, 17> kCodes{
      &ErrFileNotFound, &ErrRequestNotFound, &ErrEnvNotFound,   &ErrParseFailed,
      &ErrVarMissing,   &ErrInvalidURL,      &ErrWriteRemote,   &ErrWriteNotAllowed,
      &ErrUnreachable,  &ErrTimeout,         &ErrCurlInvalid,   &ErrSaveFailed,
      &ErrInternal,     &ErrInvalidRequest,  &ErrActionDenied,  &ErrRunNotFound,
      &ErrSecretRemote};
  for (const Sentinel* s : kCodes) {
    if (e.is(*s)) {
      Error out;
      out.code = std::string(s->text);
      return out;
    }
  }
  // An error that matches no sentinel becomes internal with an empty detail, so its own message
  // does not reach the record.
  Error out;
  out.code = std::string(ErrInternal.text);
  return out;
}

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Escapes for a query string, where a space becomes '+', so the result does not suit a URL path.
// For example "a b/c" gives "a+b%2Fc".
std::string query_escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Bytes above 127 may be negative as plain char, and the shift below would then index before
    // the start of kHex.
    auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // The high four bits come first: '/' is 0x2F, so this adds '2' and then 'F'. A UTF-8
      // character is escaped byte by byte.
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
  return out;
}

namespace {

// Writes objects with their keys sorted at every depth, so two values that differ only in member
// order give the same text: {"b":true,"a":null} becomes {"a":null,"b":true}.
void write_value_text(json::Writer& w, const json::Ordered& v) {
  switch (v.type()) {
    case json::Ordered::value_t::object: {
      // Sorts pointers to spare copying whole subtrees. They stay valid because v is not changed
      // meanwhile.
      std::vector<const std::pair<const std::string, json::Ordered>*> members;
      members.reserve(v.size());
      for (const auto& m : v.get_ref<const json::Ordered::object_t&>()) members.push_back(&m);
      std::stable_sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
      w.begin_object();
      for (const auto* m : members) {
        w.key(m->first);
        write_value_text(w, m->second);
      }
      w.end_object();
      return;
    }
    case json::Ordered::value_t::array:
      w.begin_array();
      for (const auto& e : v) write_value_text(w, e);
      w.end_array();
      return;
    case json::Ordered::value_t::number_integer:
    case json::Ordered::value_t::number_unsigned:
    case json::Ordered::value_t::number_float:
      // Integers and floats share the path through double, so 1 and 1.0 come out alike.
      w.number(v.get<double>());
      return;
    default:
      w.value(v);
  }
}

}  // namespace

// A string at the top is returned bare, without quotes or escapes, while strings inside an array
// or object are written as JSON. So "x" gives x, but ["x"] keeps its quotes.
std::string value_text(const json::Ordered& v) {
  if (v.is_string()) return v.get<std::string>();
  json::Writer w;
  write_value_text(w, v);
  return w.take();
}

int Status(std::string_view code) {
  struct Row {
    std::string_view code;
    int status;
  };
  static constexpr Row kTable[] = {
      {"api_file_not_found", 404}, {"api_request_not_found", 404}, {"api_env_not_found", 404},
      {"api_parse_failed", 409},   {"api_var_missing", 409},       {"api_invalid_url", 409},
      {"api_write_remote", 403},   {"api_write_not_allowed", 403}, {"api_unreachable", 502},
      {"api_timeout", 504},        {"api_curl_invalid", 400},      {"api_save_failed", 500},
      {"api_internal", 500},       {"invalid_request", 400},       {"action_denied", 500},
      {"api_run_not_found", 404},  {"api_secret_remote", 403},
  };
  for (const Row& r : kTable) {
    if (r.code == code) return r.status;
  }
  // An unlisted code counts as a fault of the service itself.
  return 500;
}

// A status carried by the record wins over the table: api_request_not_found made with 409 answers
// 409, not 404.
int Status(const Error& e) { return e.status != 0 ? e.status : Status(e.code); }

}  // namespace morvalix::apitool
