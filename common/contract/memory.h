// Memory suggestion records: the "memory.suggest" command (capture, key
// backfill or consolidation), the runner's "memory.suggestions" answer, and
// the checks that the runner's memory task applies to a provider's items,
// key items and consolidation operations before it sends them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error/error.h"
#include "common/json/json.h"

namespace morvalix::contract {

inline constexpr std::size_t kMaxMemoryItems = 5;
inline constexpr std::size_t kMaxKeyItems = 50;
inline constexpr std::size_t kMaxConsolidationOps = 20;
inline constexpr std::size_t kMaxOpIds = 30;
inline constexpr std::size_t kMaxRelatedIds = 30;
inline constexpr std::size_t kMaxQuoteChars = 12000;
inline constexpr std::size_t kMaxKeyChars = 120;
inline constexpr std::size_t kMinKeys = 5;
inline constexpr std::size_t kMaxKeys = 12;

enum class MemoryKind { rule, decision, fact, preference };
enum class MemoryScope { project, global };
enum class MemorySource { user, assistant };
enum class MemoryOp { add, update, supersede };
std::string_view name(MemoryKind v);
std::string_view name(MemoryScope v);
std::string_view name(MemorySource v);
std::string_view name(MemoryOp v);

struct MemoryRecord {
  std::string id;
  MemoryKind kind = MemoryKind::fact;
  std::string text;
  std::string status;
  std::vector<std::string> conflicts_with;
  bool operator==(const MemoryRecord&) const = default;
};

struct MemoryKeyRecord {
  std::string id;
  std::string text;
  std::uint64_t revision = 0;
  bool operator==(const MemoryKeyRecord&) const = default;
};

struct MemorySuggest {
  std::optional<std::string> consolidation;  // JSON text, forwarded unread
  std::vector<std::string> repo_rules;
  std::vector<MemoryKeyRecord> key_records;
  std::string cid;
  std::string task_id;
  std::string provider;
  std::optional<std::string> model;
  std::string transcript;
  std::vector<MemoryRecord> existing;
  // Server only, never written: the engine to retry with after "model_invalid".
  std::string fallback_provider;
  std::string fallback_model;

  bool valid() const { return !task_id.empty() && !provider.empty(); }
  bool is_consolidation() const { return consolidation.has_value(); }
  bool operator==(const MemorySuggest&) const = default;
};

Result<MemorySuggest> read_memory_suggest(const json::Ordered& v);
Result<void> write(json::Writer& w, const MemorySuggest& v);
void write(json::Writer& w, const MemoryKeyRecord& v);

struct MemoryItem {
  std::vector<std::string> keys;
  std::string subject;
  MemoryKind kind = MemoryKind::fact;
  std::string text;
  MemoryScope scope = MemoryScope::project;
  std::optional<MemoryOp> op;
  std::optional<std::string> target_id;
  std::optional<MemorySource> from;
  std::optional<std::string> quote;
  std::vector<std::string> related_ids;
  bool operator==(const MemoryItem&) const = default;
};

struct MemoryKeyItem {
  std::string id;
  std::vector<std::string> keys;
  std::string subject;
  bool operator==(const MemoryKeyItem&) const = default;
};

void write(json::Writer& w, const MemoryItem& v);
void write(json::Writer& w, const MemoryKeyItem& v);
// The runner's strict readers of a provider's answer (keys and subject that
// break their rules are removed before reading).
Result<MemoryItem> read_memory_item(const json::Ordered& v);
Result<MemoryKeyItem> read_memory_key_item(const json::Ordered& v);

// A search key: not blank, at most 120 characters, no NUL, LF or CR.
bool valid_memory_key(std::string_view k);

// Told, for an item whose related ids lost some in the clean-up, how many
// were removed and how many kept (also for an item refused afterwards).
using RelatedIdsFiltered = std::function<void(std::size_t removed, std::size_t kept)>;
// The items a provider proposed, kept by the memory task's rules, at most 5.
std::vector<MemoryItem> accept_memory_items(const std::vector<json::Ordered>& proposed,
                                            const std::vector<MemoryRecord>& existing,
                                            const RelatedIdsFiltered& filtered = {});
// The key items for the command's key records, at most 50.
std::vector<MemoryKeyItem> accept_key_items(const std::vector<json::Ordered>& proposed,
                                            const std::vector<MemoryKeyRecord>& key_records);
// The operations of a consolidation answer, checked as a whole: one bad
// operation refuses all with "invalid_output". Accepted ones are kept as written.
Result<std::vector<json::Ordered>> check_consolidation_ops(const json::Ordered& ops);

// The runner's answer frame, members after kind.
struct MemorySuggestions {
  std::vector<json::Ordered> operations;
  std::vector<MemoryKeyItem> key_items;
  std::string task_id;
  std::vector<MemoryItem> items;
  std::optional<std::string> error;
  bool operator==(const MemorySuggestions&) const = default;
};
void write_members(json::Writer& w, const MemorySuggestions& v);

// The server's reading of the same frame: every member plain text.
struct ServerMemoryItem {
  std::vector<std::string> keys;
  std::string subject, kind, text, scope, op, target_id, from, quote;
  std::vector<std::string> related_ids;
  bool operator==(const ServerMemoryItem&) const = default;
};
struct ServerConsolidationEvidence {
  std::string id, quote;
  bool operator==(const ServerConsolidationEvidence&) const = default;
};
struct ServerConsolidationOp {
  std::string op;
  std::vector<std::string> ids;
  std::string target, text, reason;
  std::vector<ServerConsolidationEvidence> evidence;
  bool operator==(const ServerConsolidationOp&) const = default;
};
Result<ServerMemoryItem> read_server_memory_item(const json::Ordered& v);
Result<MemoryKeyItem> read_server_key_item(const json::Ordered& v);
Result<ServerConsolidationOp> read_server_consolidation_op(const json::Ordered& v);

}  // namespace morvalix::contract
