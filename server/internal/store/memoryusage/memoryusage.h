// Evidence that a finished run used the memories it was shown, written as
// usage signals when the run's texts are saved: citations of the labels the
// run was given ("cited") and an answer worded like a record shown to the
// run ("answer"). Signals refresh a record's last use (a schema trigger),
// feed the ranking and the activity views, and score lessons. Both steps
// write inside the saving transaction on the single writer; the Recorder
// selects the lexical evidence on a reader ahead of it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/store/db/db.h"
#include "server/internal/store/threadstore/store.h"

namespace morvalix::store::memoryusage {

// A "cited" signal for each record the run's answer cites by its label.
// Nothing for a run without saved text or without its "run.accepted" event.
Result<void> Cited(const Context& ctx, db::Tx& tx, const std::string& run_id);

// The recall corpus size of each project (the records a search of it
// counts), each with the corpus token it was counted under. The token
// changes in every write to a column that decides the corpus, so a size
// whose token still reads the same is exact; a save counts on a reader
// before its write and its write only reads the token. Safe on any thread.
class CorpusSizes {
 public:
  // Counts `project`'s corpus on `reader` unless the size at its token is
  // already known.
  Result<void> Prepare(const Context& ctx, db::Tx& reader, const std::string& project);
  // The size at the token tx reads: the counted one when the token is the
  // same, otherwise counted in tx.
  Result<std::int64_t> Size(const Context& ctx, db::Tx& tx, const std::string& project);

  struct Counted {
    std::string token;
    std::int64_t n = 0;
  };
  // The last size counted for `project` and its token; an empty token when
  // none was.
  Counted Known(const std::string& project);

 private:
  static Result<Counted> count(const Context& ctx, db::Tx& q, const std::string& project);
  std::mutex mu_;
  std::map<std::string, Counted> sizes_;
};

// An "answer" signal for each record shown to the run of which the answer
// uses at least two distinct rare terms. The corpus size from `sizes`, or
// counted in tx without it; then one statement.
Result<void> Answer(const Context& ctx, db::Tx& tx, const std::string& run_id, CorpusSizes* sizes = nullptr);

// The answer's words the lexical test looks at: the report text for the
// role, without its file paths, its distinct words whose first content term
// is not a generic word's, joined by single blanks.
std::string AnswerEvidence(std::string_view answer, std::string_view role);

// The thread store's answer step: Cited, then Answer. The lexical test runs
// whole on a reader before the write, under the corpus token; the write
// checks that token and the records shown to the run and inserts what the
// reader found, and runs the test itself only when either moved.
class Recorder final : public threadstore::AnswerMemory {
 public:
  void BeforeAnswer(const Context& ctx, db::Tx& reader, const std::string& run_id,
                    const std::string& assistant) override;
  Result<void> RecordAnswer(const Context& ctx, db::Tx& tx, const std::string& run_id,
                            const std::string& assistant) override;

 private:
  // What the reader found for one run's answer.
  struct Ahead {
    std::string project, role, assistant, evidence;
    std::string token;  // the corpus token it ran under
    std::string shown;  // the shown records, JSON [[id, revision], ...]
    std::string used;   // the used ones, the same way
  };
  static constexpr std::size_t kMaxAhead = 256;
  Result<void> ahead(const Context& ctx, db::Tx& reader, const std::string& run_id, const std::string& assistant,
                     Ahead& out);

  CorpusSizes sizes_;
  std::mutex mu_;
  std::map<std::string, Ahead> ahead_;
};

}  // namespace morvalix::store::memoryusage
