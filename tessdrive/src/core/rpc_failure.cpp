/*
 * Builds a failure and its wire form.
 */
#include "tessdrive/src/core/rpc_failure.h"

namespace morvalix::tessdrive::core {

// core:: is needed because the member number hides the function of that name.
RPCFailure::RPCFailure(HelperCode code) : number(core::number(code)), message(raw_value(code)) {}

RPCFailure::RPCFailure(int number, std::string message) : number(number), message(std::move(message)) {}

nlohmann::json RPCFailure::object() const { return {{"code", number}, {"message", message}}; }

}  // namespace morvalix::tessdrive::core
