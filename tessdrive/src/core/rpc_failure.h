// The one error value of the helper: decoding, dispatch and every method
// fail with an RPCFailure, and the wire carries only its number and message.
// `id` and `respond` matter only for failures of decoding, which happen
// before a request (and so its id) exists.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "tessdrive/src/core/helper_code.h"

namespace morvalix::tessdrive::core {

// JSON-RPC's own codes, which no HelperCode names.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInternalError = -32603;

struct RPCFailure {
  RPCFailure(HelperCode code);  // NOLINT(google-explicit-constructor): a code is a failure
  RPCFailure(int number, std::string message);

  static RPCFailure parse_error() { return {kParseError, "parse_error"}; }
  static RPCFailure invalid_request() { return {kInvalidRequest, "invalid_request"}; }
  static RPCFailure method_not_found() { return {kMethodNotFound, "method_not_found"}; }
  static RPCFailure internal_error() { return {kInternalError, "internal_error"}; }

  // The error member: {"code": number, "message": message}.
  nlohmann::json object() const;

  nlohmann::json id;  // null
  bool respond = true;
  int number;
  std::string message;
};

template <class T>
using RPCResult = std::expected<T, RPCFailure>;

inline std::unexpected<RPCFailure> refuse(RPCFailure f) { return std::unexpected<RPCFailure>(std::move(f)); }

}  // namespace morvalix::tessdrive::core
