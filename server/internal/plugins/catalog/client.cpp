/*
 * Sends one HTTP request to a plugin service and turns the outcome into a JSON value or an error.
 * A rejected token becomes ErrUnauthorized; transport failures, other statuses from 300 up and
 * unreadable answers become ErrUnavailable. Failures while preparing the request carry neither
 * class. graphql runs on top of call and also inspects the errors list, since GraphQL can refuse
 * with status 200.
 */
#include <sstream>

#include <fmt/format.h>

#include "server/internal/curlutil/curlutil.h"
#include "server/internal/plugins/catalog/catalog.h"

namespace morvalix::plugins::catalog {

namespace {

Error unavailable(std::string_view why) {
  return Error(fmt::format("{}: {}", ErrUnavailable.text, why)).also(ErrUnavailable);
}

// The first JSON value of the text; what follows it is not read.
Result<json::Value> first_value(const std::string& text) {
  // Extraction stops after one complete value. An empty body holds none, so even a 2xx answer
  // without content ends as unavailable.
  std::istringstream in(text);
  json::Value v;
  try {
    in >> v;
  } catch (const json::Value::exception& e) {
    return fail(unavailable(e.what()));
  }
  return v;
}

}  // namespace

Result<void> Client::call(const Context& ctx, std::string_view method, const std::string& url,
                          const std::string& token, const std::optional<json::Value>& body, json::Value& out) const {
  // Declared outside the block so that the bytes stay alive until the transfer has ended.
  std::string payload;
  if (body) {
    try {
      payload = body->dump();
    } catch (const json::Value::exception& e) {
      return fail(std::string("encode request: ") + e.what());
    }
  }
  // The header list holds the token: freed on every path, after the handle.
  curlutil::HeaderList headers;
  // An Expect field without a value stops libcurl from adding its own and waiting for an interim
  // 100 answer before it sends a larger body.
  if (!headers.add("Authorization: Bearer " + token) || !headers.add("Content-Type: application/json") ||
      !headers.add("Expect:")) {
    return fail("plugin request: cannot build headers");
  }
  curlutil::Handle handle;
  if (!handle) return fail("plugin request: cannot create a transfer");
  CURL* h = handle.get();

  curlutil::Capture answer{.cap = kMaxAnswer, .body = {}, .over = false};
  const std::string verb(method);
  curlutil::SetExchange(h, url, ctx, Timeout, answer);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, verb.c_str());
  if (body) curlutil::SetBody(h, payload);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  std::string error;
  const CURLcode rc = curlutil::Perform(h, error);
  // An answer cut at the cap is read as far as it goes.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && answer.over)) {
    if (rc == CURLE_ABORTED_BY_CALLBACK) return fail(unavailable(ctx.err() ? ctx.err()->message() : "canceled"));
    return fail(unavailable(error));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The status is judged before the body, so an error page is never parsed.
  if (status == 401 || status == 403) return fail(ErrUnauthorized);
  if (status >= 300) return fail(unavailable(fmt::format("status {}", status)));
  auto v = first_value(answer.body);
  if (!v) return fail(v.error());
  out = std::move(*v);
  return {};
}

Result<void> Client::graphql(const Context& ctx, const std::string& url, const std::string& token,
                             const std::string& query, json::Value& out) const {
  json::Value answer;
  if (auto r = call(ctx, "POST", url, token, json::Value{{"query", query}}, answer); !r) return fail(r.error());
  if (!answer.is_object()) return fail(unavailable("answer is not an object"));
  // A null or empty errors list counts as no error.
  if (auto errs = answer.find("errors"); errs != answer.end() && !errs->is_null()) {
    if (!errs->is_array()) return fail(unavailable("errors is not a list"));
    if (!errs->empty()) {
      std::string message;
      const json::Value& first = errs->front();
      if (first.is_object()) {
        if (auto m = first.find("message"); m != first.end() && m->is_string()) message = m->get<std::string>();
      }
      // Any listed error is classed as a rejected token, whatever its message says; Railway's
      // fallback query depends on this class.
      return fail(Error(fmt::format("{}: {}", ErrUnauthorized.text, message)).also(ErrUnauthorized));
    }
  }
  auto data = answer.find("data");
  // Missing data becomes null, so callers must expect null after success.
  out = data == answer.end() ? json::Value(nullptr) : *data;
  return {};
}

}  // namespace morvalix::plugins::catalog
