// The memory consolidation routes: the summary of a project's last batch
// that changed something, and the undo of a batch. Stateless; the store does
// the work on the request's thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/httpapi/http/http.h"
#include "server/internal/store/consolidation/store.h"

namespace morvalix::httpapi::consolidationapi {

class Store {
 public:
  virtual ~Store() = default;
  virtual Result<std::optional<store::consolidation::Summary>> Latest(const Context& ctx,
                                                                      const std::string& project_id) = 0;
  virtual Result<void> Undo(const Context& ctx, const std::string& project_id, const std::string& batch_id) = 0;
};

template <class S>
class StoreOf final : public Store {
 public:
  explicit StoreOf(S& s) : s_(s) {}
  Result<std::optional<store::consolidation::Summary>> Latest(const Context& ctx,
                                                              const std::string& project_id) override {
    return s_.Latest(ctx, project_id);
  }
  Result<void> Undo(const Context& ctx, const std::string& project_id, const std::string& batch_id) override {
    return s_.Undo(ctx, project_id, batch_id);
  }

 private:
  S& s_;
};

// GET /v1/projects/{id}/memory-consolidation: 200 with the summary, or 204
// without a body when the project has no batch that changed anything.
// POST /v1/projects/{id}/memory-consolidation/{batch}/undo: 204 (also when
// undone already), 404 "not_found" for a batch the project does not have,
// 409 "memory_consolidation_stale" once a record changed since.
void Routes(http::Mux& mux, std::shared_ptr<Store> store);

}  // namespace morvalix::httpapi::consolidationapi
