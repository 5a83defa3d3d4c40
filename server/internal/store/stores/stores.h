// The stores aggregate: the one database handle and every record store over
// it, opened together at start-up and handed to the services that take "the
// store". Stores hold no state of their own, so the aggregate is only the
// handle and thin values bound to it. The team note digest and terminal
// transcript stores join with the memory capture queue they hand jobs to.
#pragma once

#include <memory>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/store/db/db.h"
#include "server/internal/store/capturerecovery/store.h"
#include "server/internal/store/clipstore/store.h"
#include "server/internal/store/designstore/store.h"
#include "server/internal/store/eventstore/store.h"
#include "server/internal/store/memoryactivity/memoryactivity.h"
#include "server/internal/store/memoryusage/memoryusage.h"
#include "server/internal/store/memorygraph/memorygraph.h"
#include "server/internal/store/memoryrecalls/memoryrecalls.h"
#include "server/internal/store/memorystore/store.h"
#include "server/internal/store/planstore/store.h"
#include "server/internal/store/procedurestore/procedurestore.h"
#include "server/internal/store/planthread/store.h"
#include "server/internal/store/pluginstore/store.h"
#include "server/internal/store/projectstore/store.h"
#include "server/internal/store/staffstore/store.h"
#include "server/internal/store/suggestionstore/store.h"
#include "server/internal/store/teamnotes/store.h"
#include "server/internal/store/threadstore/store.h"
#include "server/internal/store/transcriptstore/store.h"

namespace morvalix::store::stores {

class Stores {
 public:
  // Takes the open handle; the stores are made over it in a fixed order.
  explicit Stores(std::unique_ptr<db::DB> handle);
  Stores(const Stores&) = delete;
  Stores& operator=(const Stores&) = delete;

  db::DB& DB() { return *db_; }
  threadstore::Store& ThreadStore() { return thread_; }
  planstore::Store& PlanStore() { return plan_; }
  projectstore::Store& ProjectStore() { return project_; }
  eventstore::Store& EventStore() { return event_; }
  planthread::Store& PlanThreadStore() { return planThread_; }
  staffstore::Store& StaffStore() { return staff_; }
  pluginstore::Store& PluginStore() { return plugin_; }
  clipstore::Store& ClipStore() { return clip_; }
  designstore::Store& DesignStore() { return design_; }
  suggestionstore::Store& SuggestionStore() { return suggestion_; }
  memorystore::Store& MemoryStore() { return memory_; }
  memorygraph::Store& MemoryGraphStore() { return memoryGraph_; }
  memoryactivity::Store& MemoryActivityStore() { return memoryActivity_; }
  memoryrecalls::Store& MemoryRecallStore() { return memoryRecall_; }
  capturerecovery::Store& CaptureStore() { return capture_; }
  teamnotes::Store& TeamNotesStore() { return teamNotes_; }
  transcriptstore::Store& TranscriptStore() { return transcript_; }

  // Closes the handle (and its pool).
  void Close() { db_->Close(); }

 private:
  std::unique_ptr<db::DB> db_;
  // Stateless; before the plan store that records and learns through it.
  procedurestore::NoteProcedures procedures_;
  // Stateless; before the thread store whose run-text saves record through it.
  memoryusage::Recorder answers_;
  threadstore::Store thread_;
  planstore::Store plan_;
  projectstore::Store project_;
  eventstore::Store event_;
  planthread::Store planThread_;
  staffstore::Store staff_;
  pluginstore::Store plugin_;
  clipstore::Store clip_;
  designstore::Store design_;
  suggestionstore::Store suggestion_;
  memorystore::Store memory_;
  memorygraph::Store memoryGraph_;
  memoryactivity::Store memoryActivity_;
  memoryrecalls::Store memoryRecall_;
  // Before the two stores that queue into it.
  capturerecovery::Store capture_;
  teamnotes::Store teamNotes_;
  transcriptstore::Store transcript_;
};

// Opens and migrates the database (the handle's own open, with `hooks` run
// before pending migrations) and makes the aggregate over it. An open error
// is returned unchanged and nothing else is made.
Result<std::unique_ptr<Stores>> OpenConfig(const Context& ctx, const db::Config& cfg,
                                           const std::vector<db::Hook>& hooks);

}  // namespace morvalix::store::stores
