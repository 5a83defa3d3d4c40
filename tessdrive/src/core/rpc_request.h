// One decoded request.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "tessdrive/src/core/parameters.h"

namespace morvalix::tessdrive::core {

struct RPCRequest {
  // A string, a number or null; null also when the member was absent.
  nlohmann::json id;
  // Whether the object had an "id" member, also one holding null. A request
  // without one is answered only when its line is malformed.
  bool has_id = false;
  std::string method;  // never empty
  Parameters params;
};

}  // namespace morvalix::tessdrive::core
