// Records of the HTTP request tool, shared by the request files, the curl
// import, the sending step, the run history and the service, with their JSON
// forms (camelCase keys, unlike most of the API) and the tool's error value.
// Plain values; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/json/json.h"

namespace morvalix::apitool {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

// An editable request as the user interface sends it and the curl import makes it.
struct Input {
  std::string method;
  std::string url;
  std::vector<Header> headers;
  std::string body;
  std::vector<std::string> expect_lines;
  std::string title;     // omitted when empty
  std::int64_t line = 0;  // omitted when 0
  std::int64_t end = 0;   // omitted when 0
  bool operator==(const Input&) const = default;
};

struct Last {
  std::string state;
  std::int64_t status = 0;  // omitted when 0
  std::int64_t ms = 0;      // omitted when 0
  std::string env;
  std::string at;
};

struct Summary {
  std::string id;
  std::string file;
  std::int64_t index = 0;
  std::string title;
  std::string name;  // omitted when empty
  std::string method;
  std::string url;
  std::int64_t line = 0;
  std::int64_t end = 0;
  std::int64_t expects = 0;
  std::optional<Last> last;
};

// A full request; the summary's members stand at the top level of its JSON.
struct Request : Summary {
  std::vector<Header> headers;
  std::string body;
  std::vector<std::string> expect_lines;
  std::vector<std::string> vars;
};

struct File {
  std::string file;
  std::vector<Summary> requests;
};

struct Env {
  std::string name;
  std::string base_url;  // omitted when empty
  bool remote = false;
};

struct Failure {
  std::string file;
  std::int64_t line = 0;
  std::string code;
  bool operator==(const Failure&) const = default;
};

struct List {
  std::vector<File> files;
  std::vector<Env> envs;
  std::vector<Failure> failures;
};

struct Create {
  std::string file;              // omitted when empty
  std::string curl;              // omitted when empty
  std::optional<Input> request;  // omitted when absent
};

// Not serialised: the HTTP API takes the id from the query, the input from the body.
struct Update {
  std::string id;
  Input input;
};

// Where a project's requests live. Not serialised.
struct Project {
  std::string id;
  std::string root;
  std::string env_root;
  // Sessions, last results and remembered secrets are kept per key.
  const std::string& key() const { return id.empty() ? root : id; }
};

struct Initiator {
  std::string kind;
  std::string thread_id;  // omitted when empty
};

struct RunInput {
  // Asked before each request whose method is not GET; absent asks nothing.
  std::function<morvalix::Result<void>(const Context&, const Summary&)> before_write;
  std::string id;
  std::string env;      // omitted when empty
  std::string file;     // omitted when empty
  std::string request;  // omitted when empty
  bool allow_write = false;
  // Not serialised. Set for agents: a request that carries a remembered
  // private value to a host that is not local is put to before_write even
  // as a GET, and without a hook it needs allow_write.
  bool guard_secrets = false;
  Initiator initiator;
};

struct Check {
  std::string expr;
  bool pass = false;
  std::string expected;
  std::string got;
};

struct Result {
  std::string id;
  std::string env;
  std::string state;
  std::string code;    // omitted when empty
  std::string detail;  // omitted when empty
  std::string method;
  std::string url;
  std::int64_t status = 0;  // omitted when 0
  std::string status_text;  // omitted when empty
  std::int64_t ms = 0;      // omitted when 0
  std::int64_t size = 0;    // omitted when 0
  std::vector<Header> headers;
  std::string body;
  bool body_truncated = false;
  std::string content_type;  // omitted when empty
  std::vector<Check> expects;
};

struct Batch {
  std::string env;
  std::vector<Result> results;
  std::int64_t passed = 0;
  std::int64_t failed = 0;
  std::int64_t skipped = 0;
  std::int64_t errors = 0;
  std::int64_t ms = 0;
};

// Writers: members in declared order, through the shared encoder.
void write(json::Writer& w, const Header& v);
void write(json::Writer& w, const Input& v);
void write(json::Writer& w, const Last& v);
void write(json::Writer& w, const Summary& v);
void write(json::Writer& w, const Request& v);
void write(json::Writer& w, const File& v);
void write(json::Writer& w, const Env& v);
void write(json::Writer& w, const Failure& v);
void write(json::Writer& w, const List& v);
void write(json::Writer& w, const Create& v);
void write(json::Writer& w, const Initiator& v);
void write(json::Writer& w, const RunInput& v);
void write(json::Writer& w, const Check& v);
void write(json::Writer& w, const Result& v);
void write(json::Writer& w, const Batch& v);

// Readers of the same JSON (the listing's last outcomes are not read back).
morvalix::Result<Result> read_result(const json::Ordered& v);
morvalix::Result<Batch> read_batch(std::string_view json);
morvalix::Result<List> read_list(std::string_view json);

template <class T>
std::string to_json(const T& v) {
  json::Writer w;
  write(w, v);
  return w.take();
}

// Codes of the tool. Each is a sentinel whose text is the client code, so a
// wrapped error still maps to its code.
inline constexpr Sentinel ErrFileNotFound{"api_file_not_found"};
inline constexpr Sentinel ErrRequestNotFound{"api_request_not_found"};
inline constexpr Sentinel ErrEnvNotFound{"api_env_not_found"};
inline constexpr Sentinel ErrParseFailed{"api_parse_failed"};
inline constexpr Sentinel ErrVarMissing{"api_var_missing"};
inline constexpr Sentinel ErrInvalidURL{"api_invalid_url"};
inline constexpr Sentinel ErrWriteRemote{"api_write_remote"};
inline constexpr Sentinel ErrWriteNotAllowed{"api_write_not_allowed"};
inline constexpr Sentinel ErrUnreachable{"api_unreachable"};
inline constexpr Sentinel ErrTimeout{"api_timeout"};
inline constexpr Sentinel ErrCurlInvalid{"api_curl_invalid"};
inline constexpr Sentinel ErrSaveFailed{"api_save_failed"};
inline constexpr Sentinel ErrInternal{"api_internal"};
inline constexpr Sentinel ErrInvalidRequest{"invalid_request"};
inline constexpr Sentinel ErrActionDenied{"action_denied"};
inline constexpr Sentinel ErrRunNotFound{"api_run_not_found"};
inline constexpr Sentinel ErrSecretRemote{"api_secret_remote"};

// The tool's error value: its text is its code alone. Status is an explicit
// HTTP status (0 lets the code's usual one apply).
struct Error : ErrorDetail {
  std::string code;
  std::string detail;  // omitted when empty
  int status = 0;
  const std::string& text() const { return code; }
};

void write(json::Writer& w, const Error& v);

// A morvalix::Error for a code, carrying the record so callers see detail and status.
morvalix::Error make_error(const Sentinel& code, std::string detail = {}, int status = 0);

// The record an error stands for; errors of other kinds are "api_internal".
Error as_error(const morvalix::Error& e);

// ASCII letters upper-cased, as methods are written.
std::string upper_ascii(std::string_view s);

// A URL query component: letters, digits and -_.~ kept, a space as "+",
// every other byte as "%" and two upper-case hexadecimal digits.
std::string query_escape(std::string_view s);

// A JSON value as the tool shows and substitutes it: a string as it is, any
// other value as compact JSON with numbers read as doubles in their shortest
// form (8080, 1.5) and object keys sorted.
std::string value_text(const json::Ordered& v);

// The HTTP status a code is reported under.
int Status(std::string_view code);
// The error's own status when it carries one, else its code's.
int Status(const Error& e);

}  // namespace morvalix::apitool
