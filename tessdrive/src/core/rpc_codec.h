// Decoding request lines and building and encoding the messages the helper
// writes. Pure functions; any thread.
//
// Every written message is compact JSON with the members of each object in
// ascending key order, "/" written as "\/", and one line feed after it: a
// success response reads "id", "jsonrpc", "result", an error response
// "error", "id", "jsonrpc".
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tessdrive/src/core/rpc_failure.h"
#include "tessdrive/src/core/rpc_request.h"

namespace morvalix::tessdrive::core {

struct RPCCodec {
  // One line (without its line end) to a request. The checks run in a fixed
  // order and the first that fails decides: UTF-8 without a zero byte and
  // JSON (else parse_error), an object with "jsonrpc" "2.0", a non-empty
  // "method" and an "id" that is null, a string or a number (else
  // invalid_request, id null, always answered), then "params" an object
  // (else invalid_params, carrying the request's id and answered only when
  // it had one).
  static RPCResult<RPCRequest> decode(std::string_view line);

  // {"id", "jsonrpc", "result"}; internal_error when the result has no JSON
  // form (a NaN or an infinity anywhere in it).
  static RPCResult<nlohmann::json> success(const RPCRequest& request, nlohmann::json result);
  // {"error": failure.object(), "id", "jsonrpc"}; the caller picks the id.
  static nlohmann::json failure(const nlohmann::json& id, const RPCFailure& failure);
  static nlohmann::json notification(std::string_view method, nlohmann::json params);

  // The message's bytes and a line feed; internal_error when the object
  // holds a value without a JSON form.
  static RPCResult<std::string> encode(const nlohmann::json& message);
  // The bytes encode(success(request, result)) gives, written straight from
  // the result: the road of every answered request, which builds and frees
  // no envelope object on the way.
  static RPCResult<std::string> encode_success(const RPCRequest& request, const nlohmann::json& result);

  // A result on its own, as encode_success writes it inside a response but
  // with "/" left as it is and no line feed: for a result that never
  // changes, encoded once. internal_error as encode().
  static RPCResult<std::string> encode_result(const nlohmann::json& result);
  // The bytes encode_success gives for the result encode_result made.
  static RPCResult<std::string> encode_success_encoded(const RPCRequest& request, std::string_view encoded_result);
};

}  // namespace morvalix::tessdrive::core
