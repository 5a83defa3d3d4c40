// nativehost: the frames of the native browser host link, the one WebSocket
// between the desktop (which hosts the guest pages) and the server (which
// drives them). One definition for both ends: the records, their writers and
// their strict readers. Every frame is one JSON object in one text message,
// tagged by "type". Plain values and stateless functions; safe from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error/error.h"
#include "common/jsonread/parse.h"

namespace morvalix::nativehost {

// Both ends take messages of up to this many bytes.
inline constexpr std::size_t kMaxMessage = std::size_t{16} << 20;
// The only version either end speaks, in hello and ready.
inline constexpr std::uint64_t kVersion = 1;
inline constexpr int kMaxDepth = jsonread::kDefaultMaxDepth;

// A message that does not read as a frame of its direction.
inline constexpr Sentinel ErrFrame{"native host frame unreadable"};

// The actions of a request.
inline constexpr std::string_view kActionOpen = "open";
inline constexpr std::string_view kActionPrepare = "prepare";
inline constexpr std::string_view kActionControl = "control";
inline constexpr std::string_view kActionCDP = "cdp";
inline constexpr std::string_view kActionClose = "close";

struct Error {
  std::string code;
  bool operator==(const Error&) const = default;
};

// ---- desktop to server ----

// The first frame on a new socket.
struct Hello {
  std::uint64_t version = kVersion;
  bool operator==(const Hello&) const = default;
};

// The answer to the request with the same id: result or error. Raw values
// are kept as written (a result of JSON null is the text "null").
struct Response {
  std::string id;
  std::optional<std::string> result;
  std::optional<Error> error;
  bool operator==(const Response&) const = default;
};

// A DevTools event of a guest, or one of the native events ("Native.closed",
// "Native.userInput").
struct Event {
  std::string guest_id;
  std::string method;
  std::string params;  // raw JSON; empty when absent
  bool operator==(const Event&) const = default;
};

using Outgoing = std::variant<Hello, Response, Event>;

// ---- server to desktop ----

struct Ready {
  std::int64_t version = static_cast<std::int64_t>(kVersion);
  bool operator==(const Ready&) const = default;
};

struct Request {
  std::string id;
  std::string action;
  std::string guest_id;
  std::string project_id;  // only on "open"; empty when absent
  std::string params;      // raw JSON; empty when absent (read as null)
  bool operator==(const Request&) const = default;

  // What the desktop accepts: id of 1 to 128 bytes and guest_id of "ng_"
  // and 1 to 125 more, both of ASCII letters, digits, '-' and '_'; one of
  // the five actions; on "open" a project_id of 1 to 512 bytes.
  bool valid() const;
};

struct Cancel {
  std::string id;
  bool operator==(const Cancel&) const = default;
};

using Incoming = std::variant<Ready, Request, Cancel>;

// Writers: members in the records' order; a request leaves out an empty
// project_id and empty params, a response an absent result or error.
std::string encode(const Hello& h);
std::string encode(const Response& r);
std::string encode(const Event& e);
std::string encode(const Ready& r);
std::string encode(const Request& r);
std::string encode(const Cancel& c);

// Readers: exactly one JSON object (trailing text refused), nested at most
// kMaxDepth deep, duplicate members refused; members nobody asks about are
// ignored. A frame of the other direction's kinds, or of no kind, fails
// with ErrFrame. The server's reader takes the desktop's members leniently
// (absent reads as empty), since it checks each frame kind's rules itself.
Result<Outgoing> read_outgoing(std::string_view text);
Result<Incoming> read_incoming(std::string_view text);

}  // namespace morvalix::nativehost
