#include "tessdrive/src/core/rpc_codec.h"

#include <cmath>
#include <vector>

#include "common/json/json.h"
#include "common/text/text.h"

namespace morvalix::tessdrive::core {

namespace {

// Whether every number in v is finite. Results are shallow as a rule and are
// walked by recursion; past kDeepest levels a stack of containers takes over,
// so a deeply nested value cannot exhaust the call stack.
constexpr int kDeepest = 32;

bool serializable_deep(const nlohmann::json& v) {
  std::vector<const nlohmann::json*> todo{&v};
  while (!todo.empty()) {
    const nlohmann::json* j = todo.back();
    todo.pop_back();
    if (j->is_number_float()) {
      if (!std::isfinite(j->get<double>())) return false;
    } else if (j->is_structured()) {
      for (const auto& e : *j) todo.push_back(&e);
    }
  }
  return true;
}

bool serializable(const nlohmann::json& v, int depth = 0) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (!v.is_structured()) return true;
  if (depth == kDeepest) return serializable_deep(v);
  for (const auto& e : v) {
    if (!serializable(e, depth + 1)) return false;
  }
  return true;
}

// The line of an encoded message: "/" escaped, a line feed after it. Outside
// strings the encoding holds no "/", so every one is inside a key or a string
// value; the peer's reader expects HTML characters as they are.
std::string line_of(std::string compact) {
  if (compact.find('/') == std::string::npos) {
    compact.push_back('\n');
    return compact;
  }
  std::string out;
  out.reserve(compact.size() + 16);
  for (char c : compact) {
    if (c == '/') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\n');
  return out;
}

}  // namespace

RPCResult<RPCRequest> RPCCodec::decode(std::string_view line) {
  if (line.find('\0') != std::string_view::npos || !text::valid_utf8(line)) return refuse(RPCFailure::parse_error());
  nlohmann::json value = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return refuse(RPCFailure::parse_error());
  if (!value.is_object()) return refuse(RPCFailure::invalid_request());

  auto version = value.find("jsonrpc");
  if (version == value.end() || !version->is_string() || version->get_ref<const std::string&>() != "2.0") {
    return refuse(RPCFailure::invalid_request());
  }
  auto method = value.find("method");
  if (method == value.end() || !method->is_string() || method->get_ref<const std::string&>().empty()) {
    return refuse(RPCFailure::invalid_request());
  }
  RPCRequest request;
  if (auto id = value.find("id"); id != value.end()) {
    if (!id->is_null() && !id->is_string() && !id->is_number()) return refuse(RPCFailure::invalid_request());
    request.has_id = true;
    request.id = std::move(*id);
  }
  if (auto params = value.find("params"); params != value.end()) {
    if (!params->is_object()) {
      RPCFailure f(HelperCode::invalidParams);
      f.id = request.id;
      f.respond = request.has_id;
      return refuse(std::move(f));
    }
    request.params = Parameters(std::move(*params));
  }
  request.method = std::move(method->get_ref<std::string&>());
  return request;
}

RPCResult<nlohmann::json> RPCCodec::success(const RPCRequest& request, nlohmann::json result) {
  nlohmann::json out = nlohmann::json::object();
  out["id"] = request.id;
  out["jsonrpc"] = "2.0";
  out["result"] = std::move(result);
  if (!serializable(out)) return refuse(RPCFailure::internal_error());
  return out;
}

nlohmann::json RPCCodec::failure(const nlohmann::json& id, const RPCFailure& failure) {
  nlohmann::json out = nlohmann::json::object();
  out["error"] = failure.object();
  out["id"] = id;
  out["jsonrpc"] = "2.0";
  return out;
}

nlohmann::json RPCCodec::notification(std::string_view method, nlohmann::json params) {
  nlohmann::json out = nlohmann::json::object();
  out["jsonrpc"] = "2.0";
  out["method"] = method;
  out["params"] = std::move(params);
  return out;
}

RPCResult<std::string> RPCCodec::encode(const nlohmann::json& message) {
  if (!serializable(message)) return refuse(RPCFailure::internal_error());
  return line_of(json::encode(message, /*escape_html=*/false));
}

RPCResult<std::string> RPCCodec::encode_success(const RPCRequest& request, const nlohmann::json& result) {
  if (!serializable(request.id) || !serializable(result)) return refuse(RPCFailure::internal_error());
  json::Writer w(/*escape_html=*/false);
  w.begin_object().key("id").value(request.id).member("jsonrpc", "2.0").key("result").value(result).end_object();
  return line_of(w.take());
}

RPCResult<std::string> RPCCodec::encode_result(const nlohmann::json& result) {
  if (!serializable(result)) return refuse(RPCFailure::internal_error());
  return json::encode(result, /*escape_html=*/false);
}

RPCResult<std::string> RPCCodec::encode_success_encoded(const RPCRequest& request, std::string_view encoded_result) {
  if (!serializable(request.id)) return refuse(RPCFailure::internal_error());
  json::Writer w(/*escape_html=*/false);
  w.begin_object().key("id").value(request.id).member("jsonrpc", "2.0").key("result").raw(encoded_result).end_object();
  // The result's "/" are escaped here with the rest of the line.
  return line_of(w.take());
}

}  // namespace morvalix::tessdrive::core
