#include "tessdrive/src/app/methods.h"

#include <unistd.h>

#include <algorithm>
#include <memory>

#include "tessdrive/src/core/rpc_codec.h"

namespace morvalix::tessdrive::app {

MethodHandler hello(std::vector<std::string> capabilities) {
  std::sort(capabilities.begin(), capabilities.end());
  nlohmann::json result = nlohmann::json::object();
  result["capabilities"] = std::move(capabilities);
  result["pid"] = static_cast<std::int32_t>(::getpid());
  result["protocol"] = kProtocol;
  result["surfaceTransport"] = kSurfaceTransport;
  result["textEncoding"] = kTextEncoding;
  auto accepts = [](const core::Parameters& params) { return params.only({}); };
  std::shared_ptr<const FixedResult> fixed;
  // Strings and integers only: it always has a JSON form.
  if (auto encoded = core::RPCCodec::encode_result(result)) {
    fixed = std::make_shared<const FixedResult>(FixedResult{.accepts = accepts, .encoded = std::move(*encoded)});
  }
  return MethodHandler{
      .serial = false,
      .run = [result = std::move(result), accepts](core::Parameters params)
          -> asio::awaitable<core::RPCResult<nlohmann::json>> {
        if (auto ok = accepts(params); !ok) co_return std::unexpected(ok.error());
        co_return result;
      },
      .fixed = std::move(fixed),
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
