// The frames of the runner link. Runner side: the outbound frames (hello and
// the tseq-carrying ones) and the reading of server messages into a control
// frame or a delivery. Server side: welcome, ack and deliveries, and the
// decoding of every runner frame into InboundFrame with its per-kind records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/contract/brief.h"
#include "common/contract/commands.h"
#include "common/contract/envelope.h"
#include "common/contract/memory.h"
#include "common/contract/provider.h"
#include "common/contract/verify.h"

namespace morvalix::contract {

// The largest message either end puts on the link: the server's read limit,
// and so also the largest frame the runner's outbox takes.
inline constexpr std::size_t kMaxFrameBytes = 8 * 1024 * 1024;

// Version record of a program (shared with the health answer).
struct Version {
  std::string version;
  std::string commit;
  std::int64_t pid = 0;
  bool managed = false;
  bool operator==(const Version&) const = default;
};

struct ActiveRun {
  std::string run_id;
  std::uint64_t last_seq = 0;
  bool operator==(const ActiveRun&) const = default;
};

struct Resume {
  std::vector<ActiveRun> active_runs;  // written sorted by run_id
  std::uint64_t last_tseq = 0;
  bool operator==(const Resume&) const = default;
};

struct Hello {
  std::vector<ProviderInfo> providers;
  Version version;
  std::string instance_id;
  Resume resume;
};

// ---- runner: outbound frames (compact, no HTML escaping) ----
std::string encode_hello(const Hello& h);
std::string encode_cmd_ack(std::string_view cid, Status status);
// An event frame never larger than kMaxFrameBytes (room left for tseq): an
// oversized event has its longest texts cut, or, when that cannot bring it
// under the limit, its payload replaced by a note of the cut.
std::string encode_event_frame(const Envelope& e);
std::string encode_verify_result(const VerifyResult& r);
Result<std::string> encode_team_suggestion_result(const TeamSuggestionResult& r);
std::string encode_memory_suggestions(const MemorySuggestions& m);
std::string encode_agent_brief_result(const AgentBriefResult& r);

// Adds `,"tseq":N` before the final "}" of a serialised frame.
std::string with_tseq(std::string_view frame, std::uint64_t tseq);

// ---- server: frames to the runner (each followed by a line feed) ----
struct Welcome {
  std::string instance_id;
  bool resumed = false;
  std::uint64_t acked_tseq = 0;
  bool operator==(const Welcome&) const = default;
};
struct Ack {
  std::uint64_t upto = 0;
  bool operator==(const Ack&) const = default;
};
std::string encode_welcome(const Welcome& w);
std::string encode_ack(const Ack& a);

// ---- runner: reading a server message ----
struct ServerMessage {
  enum class Kind {
    malformed,  // not JSON: log "runner: malformed frame: " + error
    bad_control,  // "welcome"/"ack" that does not read: "runner: invalid delivery control: " + error
    welcome,
    ack,
    delivery,
  };
  Kind kind = Kind::malformed;
  Error error;
  Welcome welcome;
  Ack ack;
  // Deliveries: the receipt id (a non-empty string cid) and the command, or
  // the reason the delivery cannot be read.
  std::optional<std::string> receipt_id;
  std::optional<Command> command;
};
ServerMessage read_server_message(std::string_view text);

// ---- server: decoding runner frames ----
struct InboundFrame {
  std::string result;  // raw JSON; "null" when sent as null
  AnalysisUsage usage;
  std::string instance_id;
  std::optional<Resume> resume;
  std::uint64_t tseq = 0;
  std::string cid;
  std::string status;
  std::optional<Version> version;
  std::string outcome;
  std::optional<std::int64_t> exit_code;
  std::int64_t duration_ms = 0;
  std::string output_tail;
  std::string kind;
  std::vector<Provider> providers;
  std::optional<Envelope> event;
  std::string task_id;
  std::vector<std::string> operations;  // raw JSON of each operation
  std::vector<MemoryKeyItem> key_items;
  std::vector<ServerMemoryItem> items;
  std::string error;
  std::string brief;  // raw JSON; "null" when sent as null
};

// Decodes a runner message (text or binary); a failure ends the connection
// (close code 1007, "failed to unmarshal JSON").
Result<InboundFrame> decode_inbound(std::string_view text);

// What a runner message that does not decode still tells: its kind and tseq,
// when the outer object reads and carries both. Lets the server give up on a
// frame whose content can never be stored (acknowledging it) instead of ending
// the link over it on every reconnect.
struct FrameHead {
  std::string kind;
  std::uint64_t tseq = 0;
  std::string event;  // the event member's JSON text, when it has one
};
std::optional<FrameHead> decode_frame_head(std::string_view text);

// The per-kind records handed to the server's handlers (tseq left 0).
ServerTeamSuggestionResult team_suggestion_result(const InboundFrame& f);
ServerAgentBriefResult agent_brief_result(const InboundFrame& f);
ServerVerifyResult verify_result(const InboundFrame& f);
struct ServerMemorySuggestions {
  std::vector<ServerConsolidationOp> operations;
  std::vector<MemoryKeyItem> key_items;
  std::uint64_t tseq = 0;
  std::string kind;
  std::string task_id;
  std::vector<ServerMemoryItem> items;
  std::string error;
};
Result<ServerMemorySuggestions> memory_suggestions(const InboundFrame& f);

}  // namespace morvalix::contract
