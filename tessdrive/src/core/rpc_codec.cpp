#include "tessdrive/src/core/rpc_codec.h"

#include <cmath>
#include <vector>

#include "common/json/json.h"
#include "common/text/text.h"

namespace morvalix::tessdrive::core {

namespace {

// Whether every number in v is finite; a loop over a stack of its containers,
// so a deeply nested result cannot exhaust the call stack.
bool serializable(const nlohmann::json& v) {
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
  // The peer's reader expects HTML characters as they are and "/" escaped.
  // Outside strings the encoding holds no "/", so every one is inside a key
  // or a string value.
  std::string compact = json::encode(message, /*escape_html=*/false);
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

}  // namespace morvalix::tessdrive::core
