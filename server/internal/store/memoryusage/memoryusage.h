// Evidence that a finished run used the memories it was shown, written as
// usage signals when the run's texts are saved: citations of the labels the
// run was given ("cited") and an answer worded like a record shown to the
// run ("answer"). Signals refresh a record's last use (a schema trigger),
// feed the ranking and the activity views, and score lessons. Both steps run
// inside the saving transaction on the single writer; no state of their own.
#pragma once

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

// An "answer" signal for each record shown to the run of which the answer
// uses at least two distinct rare terms. One statement.
Result<void> Answer(const Context& ctx, db::Tx& tx, const std::string& run_id);

// The answer's words the lexical test looks at: the report text for the
// role, without its file paths, its distinct words whose first content term
// is not a generic word's, joined by single blanks.
std::string AnswerEvidence(std::string_view answer, std::string_view role);

// The thread store's answer step: Cited, then Answer.
class Recorder final : public threadstore::AnswerMemory {
 public:
  Result<void> RecordAnswer(const Context& ctx, db::Tx& tx, const std::string& run_id,
                            const std::string& assistant) override;
};

}  // namespace morvalix::store::memoryusage
