// Threads, runs, run texts, attachments and history records of the thread
// store, with the JSON writers of the records that travel in replies and
// events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/contract/envelope.h"
#include "common/json/json.h"
#include "common/time/time.h"
#include "server/internal/store/db/sqlite/pool.h"

namespace morvalix::store {

using RawJSON = db::sqlite::RawJSON;

inline constexpr std::string_view kThreadChat = "chat";
inline constexpr std::string_view kThreadAgent = "agent";

struct AgentThread {
  std::string id;
  std::string title;
  bool operator==(const AgentThread&) const = default;
};

struct Thread {
  std::string kind;
  std::optional<std::string> source_thread_id;
  std::vector<AgentThread> agent_threads;
  std::string id;
  std::string project_id;
  std::string provider;
  std::string model;
  std::string effort;
  std::string access;
  std::string title;
  std::optional<timefmt::Time> archived_at;
  std::int64_t seen_cursor = 0;
  std::optional<RawJSON> queue;  // absent for SQL NULL
  timefmt::Time created_at;
  timefmt::Time updated_at;
};

void write_json(json::Writer& w, const Thread& t);

// What the run registry needs to know about a thread before a run.
struct ThreadTarget {
  std::string thread_kind;
  std::optional<std::string> source_thread_id;
  std::string project_title;
  std::string thread_title;
  std::string project_id;
  std::string path;
  bool archived = false;
  std::string access;
  std::string kind;  // the project's kind: "folder" or "drafts"
  bool move_handover = false;
  bool staff = false;
};

// The row a run claim inserts; empty actor_role, plan_id and task_id are NULL.
struct Run {
  std::int64_t project_profile_version = 0;
  std::optional<RawJSON> project_profile;
  std::string id;
  std::string thread_id;
  std::string client_request_id;
  std::string provider;
  std::string actor_role;
  std::string plan_id;
  std::string task_id;
};

struct OpenRun {
  bool started = false;
  std::string role;
  std::string plan_id;
  std::string task_id;
  std::optional<RawJSON> runtime;
  std::string id;
  std::string thread_id;
  std::string project_id;
  std::string provider;
  std::int64_t last_seq = 0;
};

struct CarriedRun {
  std::string provider;
  std::vector<contract::Envelope> events;
};

struct CapturedRun {
  std::string user;
  std::string assistant;
  std::string full_assistant;
};

struct RunText {
  std::string run_id;
  std::string thread_id;
  std::string user;
  std::string assistant;
  timefmt::Time created_at;
};

void write_json(json::Writer& w, const RunText& t);

// A thread attachment: the reference (id, name, mime, size, kind), then where
// it lives and whether a run carried it.
struct Attachment {
  std::string id;
  std::string name;
  std::string mime;
  std::int64_t size = 0;
  std::string kind;
  std::string thread_id;
  std::string path;
  bool sent = false;
  bool operator==(const Attachment&) const = default;
};

struct HistoryHit {
  std::string run_id;
  std::string thread_id;
  std::string title;
  std::string snippet;
  timefmt::Time created_at;
};

void write_json(json::Writer& w, const HistoryHit& h);

// Whose memory search this is: the calling run, its role and plan.
struct MemorySearchScope {
  std::string project_id;
  std::string run_id;
  std::string thread_id;
  std::string role;
  std::string plan_id;
};

// One item of the operation history: a chat run, a team run, a terminal
// exchange or a merged team note.
struct OperationHistory {
  std::string id;
  std::string kind;
  std::string source_id;
  std::string thread_id;
  std::string plan_id;
  std::string title;
  std::string user;
  std::string assistant;
  std::string outcome;
  bool withdrawn = false;
  timefmt::Time created_at;
};

void write_json(json::Writer& w, const OperationHistory& h);

}  // namespace morvalix::store
