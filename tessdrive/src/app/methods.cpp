#include "tessdrive/src/app/methods.h"

#include <unistd.h>

#include <algorithm>

namespace morvalix::tessdrive::app {

MethodHandler hello(std::vector<std::string> capabilities) {
  std::sort(capabilities.begin(), capabilities.end());
  nlohmann::json result = nlohmann::json::object();
  result["capabilities"] = std::move(capabilities);
  result["pid"] = static_cast<std::int32_t>(::getpid());
  result["protocol"] = kProtocol;
  result["surfaceTransport"] = kSurfaceTransport;
  result["textEncoding"] = kTextEncoding;
  return MethodHandler{
      .serial = false,
      .run = [result = std::move(result)](core::Parameters params)
          -> asio::awaitable<core::RPCResult<nlohmann::json>> {
        if (auto ok = params.only({}); !ok) co_return std::unexpected(ok.error());
        co_return result;
      },
  };
}

MethodTable with_hello(MethodTable groups) {
  std::vector<std::string> names;
  names.reserve(groups.size() + 1);
  for (const auto& [name, handler] : groups) names.push_back(name);
  names.emplace_back("hello");
  groups.insert_or_assign("hello", hello(std::move(names)));
  return groups;
}

}  // namespace morvalix::tessdrive::app
