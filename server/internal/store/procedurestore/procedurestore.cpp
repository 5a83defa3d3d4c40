#include "server/internal/store/procedurestore/procedurestore.h"

namespace morvalix::store::procedurestore {

namespace {

constexpr std::string_view kIsProcedure = "SELECT EXISTS (SELECT 1 FROM memories WHERE id = $1 AND kind = 'procedure')";

constexpr std::string_view kRetireOthers = R"(
UPDATE memories SET status = 'superseded', superseded_by = $1, updated_at = now()
WHERE kind = 'procedure' AND status IN ('auto', 'verified') AND id <> $1
  AND project_id IS (SELECT project_id FROM memories WHERE id = $1)
  AND procedure_purpose = (SELECT procedure_purpose FROM memories WHERE id = $1)
)";

}  // namespace

Result<void> PreparePatch(const Context& ctx, db::Tx& tx, const std::string& id, MemoryPatch& patch) {
  bool procedure = false;
  if (auto r = tx.QueryRow(ctx, kIsProcedure, {id}).Scan(procedure); !r) return fail(r.error());
  if (!procedure) return {};
  if (patch.Text && !patch.Status) patch.Status = "verified";
  if (patch.Status == "verified" || patch.Confirm) {
    if (auto r = tx.Exec(ctx, kRetireOthers, {id}); !r) return fail(r.error());
  }
  return {};
}

}  // namespace morvalix::store::procedurestore
