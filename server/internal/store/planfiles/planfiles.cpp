#include "server/internal/store/planfiles/planfiles.h"

// Only the sentinel header: the attachment service itself is not needed here.
#include "server/internal/attachments/errors.h"

namespace morvalix::store::planfiles {

Result<void> Bind(const Context& ctx, db::Tx& tx, const std::string& plan_id,
                  const std::vector<std::string>& attachment_ids) {
  for (const auto& id : attachment_ids) {
    auto r = tx.Exec(ctx, "INSERT INTO plan_attachments(plan_id, attachment_id) VALUES ($1, $2) ON CONFLICT DO NOTHING",
                     {plan_id, id});
    if (!r) {
      if (db::sqlite::IsForeignKey(r.error())) return fail(attachments::ErrInvalid);
      return fail(r.error());
    }
  }
  return {};
}

}  // namespace morvalix::store::planfiles
