// The thread store: conversation threads (chat threads and the agent threads
// under them), provider sessions, the move of a thread between the drafts
// project and a folder project, and the run half: run rows claimed
// idempotently by client request id, run texts, carried conversations and
// thread attachments.
//
// Stateless: every operation is a few statements over the shared database
// handle, which serialises writes; any thread of the blocking pool may call
// it. Thread creation and the deletion of an empty agent thread publish their
// event through the handle's event writer in the same transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/store/db/collect.h"
#include "server/internal/store/db/db.h"
#include "server/internal/store/carried_types.h"
#include "server/internal/store/errors.h"
#include "server/internal/store/thread_types.h"
#include "server/internal/store/threadstore/history/history.h"

namespace morvalix::store::threadstore {

// The memory steps that follow a saved answer (citations, then usage
// evidence), run on the same write transaction. Owned by the memory store;
// absent until it is wired.
class AnswerMemory {
 public:
  virtual ~AnswerMemory() = default;
  // Before the write, on a reader, with the answer about to be saved: what
  // the step can read ahead of it, so the write holds the writer for less.
  // Best effort.
  virtual void BeforeAnswer(const Context&, db::Tx& /*reader*/, const std::string& /*run_id*/,
                            const std::string& /*assistant*/) {}
  virtual Result<void> RecordAnswer(const Context& ctx, db::Tx& tx, const std::string& run_id,
                                    const std::string& assistant) = 0;
};

// Tells whether a project folder is missing (empty, unreadable or not a folder).
using FolderMissing = std::function<bool(const std::string& path)>;

// A context under which PutThread only creates: a thread that is there
// already fails with ErrThreadExists, decided inside the write that would
// create it, so a thread made meanwhile by someone else is refused too.
Context CreateOnly(const Context& ctx);
bool IsCreateOnly(const Context& ctx);

class Store {
 public:
  explicit Store(db::DB& db, AnswerMemory* memory = nullptr, history::TermsFn terms = {})
      : db_(db), memory_(memory), terms_(std::move(terms)) {}

  db::DB& database() { return db_; }

  // Threads.
  Result<store::Thread> Thread(const Context& ctx, const std::string& id);
  Result<std::vector<store::Thread>> Threads(const Context& ctx);
  Result<bool> ThreadExists(const Context& ctx, const std::string& id);
  Result<void> PutThread(const Context& ctx, const store::Thread& t);
  Result<store::Thread> CreateAgentThread(const Context& ctx, const store::Thread& t);
  Result<void> DeleteEmptyAgentThread(const Context& ctx, const std::string& id);
  Result<void> PutQueue(const Context& ctx, const std::string& id, const RawJSON& queue);
  Result<void> RenameThread(const Context& ctx, const std::string& id, const std::string& title);
  Result<void> SetArchived(const Context& ctx, const std::string& id, bool archived);
  Result<void> MarkSeen(const Context& ctx, const std::string& id, std::int64_t cursor);
  Result<ThreadTarget> Target(const Context& ctx, const std::string& id);
  Result<void> MoveThread(const Context& ctx, const std::string& id, const std::string& project_id,
                          const FolderMissing& missing);
  Result<void> ClearMoveHandover(const Context& ctx, const std::string& id);
  Result<std::string> Session(const Context& ctx, const std::string& thread_id, const std::string& provider);
  Result<void> SaveSession(const Context& ctx, const std::string& thread_id, const std::string& provider,
                           const std::string& session_id);

  // Runs.
  struct Found {
    std::string id;
    bool found = false;
  };
  struct Claim {
    std::string id;
    bool created = false;
  };
  Result<Found> RunByRequest(const Context& ctx, const std::string& client_request_id);
  // Inserts the run, or hands back the run that already holds its client
  // request id (created false). ErrTaskBusy while the run's plan task has
  // another open run; ErrThreadNotFound for an unknown thread.
  Result<Claim> ClaimRun(const Context& ctx, const Run& run);
  Result<void> EndRun(const Context& ctx, const std::string& run_id, const std::string& outcome);
  Result<std::string> RunOutcome(const Context& ctx, const std::string& run_id);
  Result<std::vector<OpenRun>> OpenRuns(const Context& ctx);
  Result<void> SaveRunRuntime(const Context& ctx, const std::string& run_id, const RawJSON& runtime);
  Result<void> SaveRunText(const Context& ctx, const std::string& run_id, const std::string& user,
                           const std::string& assistant);
  // The run's texts (when it has none, or the full answer is given) and its
  // capture texts, in one write.
  Result<void> SaveCapturedRun(const Context& ctx, const std::string& run_id, const CapturedRun& run);
  Result<std::vector<std::string>> RunsWithoutText(const Context& ctx);
  Result<CarriedRun> RunConversation(const Context& ctx, const std::string& run_id);
  // The chat runs of the thread with a conversation, but exclude_run_id; with
  // since_last only those after the last one of provider. Read newest first,
  // a few runs at a time, until `enough` (when set) has had enough; only the
  // fields a carried conversation uses are filled in: run id, seq, type and
  // payload.
  Result<CarriedHistory> CarriedRuns(const Context& ctx, const std::string& thread_id, const std::string& provider,
                                     const std::string& exclude_run_id, bool since_last,
                                     const CarriedEnough& enough = nullptr);
  Result<std::vector<RunText>> RunTexts(const Context& ctx, const std::string& project_id,
                                        const std::vector<std::string>& run_ids);

  // Attachments.
  Result<void> PutAttachment(const Context& ctx, const store::Attachment& a);
  Result<std::vector<store::Attachment>> Attachments(const Context& ctx, const std::vector<std::string>& ids);
  Result<store::Attachment> Attachment(const Context& ctx, const std::string& id);
  // The looked-up record, and ErrAttachmentSent (row kept) when a run carried
  // it or a plan still names it.
  std::pair<store::Attachment, Result<void>> DeleteAttachment(const Context& ctx, const std::string& id);
  Result<void> MarkSent(const Context& ctx, const std::vector<std::string>& ids, const std::string& run_id);

  // History. The run history search finds at most kHistoryHits saved chat
  // run texts (and team run captures) of a project by full-text match; the
  // query text only ever yields quoted search words, never search syntax.
  static constexpr int kHistoryHits = 10;
  Result<std::vector<HistoryHit>> SearchHistory(const Context& ctx, const std::string& project_id,
                                                const std::string& query);
  Result<std::vector<HistoryHit>> SearchHistoryIncludingTeams(const Context& ctx, const std::string& project_id,
                                                              const std::string& query);
  Result<std::vector<OperationHistory>> SearchOperationHistory(const Context& ctx, const MemorySearchScope& scope,
                                                               std::string_view text, std::int64_t limit);
  Result<std::optional<OperationHistory>> ReadOperationHistory(const Context& ctx, const MemorySearchScope& scope,
                                                               std::string_view id);

 private:
  Result<void> create_thread(const Context& ctx, const std::string& id,
                             const std::function<Result<void>(const Context&)>& step);
  Result<void> put_thread(const Context& ctx, const store::Thread& t);
  Result<void> insert_agent_thread(const Context& ctx, const store::Thread& t);
  Result<void> save_run_text(const Context& ctx, db::Tx& tx, const std::string& run_id, const std::string& user,
                             const std::string& assistant);

  Result<std::vector<HistoryHit>> search_history(const Context& ctx, const std::string& project_id,
                                                 const std::string& query, bool teams);

  db::DB& db_;
  AnswerMemory* memory_;
  history::TermsFn terms_;
};

// The thread event of a change: "thread:" and 26 base32 characters as its id,
// the thread in the payload, appended on the write transaction of ctx.
Result<db::ChangeRecord> AppendThreadEvent(const Context& ctx, db::DB& db, std::string_view type,
                                           const Thread& thread);

}  // namespace morvalix::store::threadstore
