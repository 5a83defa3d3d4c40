// The thread store's attachment operations over the database handle, for
// the attachment service and Load: threads are found only while their
// project is not removed, and a delete is refused for a file that a run
// carried or a plan uses. Stateless; the handle serialises writes.
#pragma once

#include "server/internal/attachments/attachments.h"
#include "server/internal/store/db/db.h"

namespace morvalix::attachments {

class DBStore final : public Store, public Reader {
 public:
  explicit DBStore(store::db::DB& db) : db_(db) {}

  Result<void> Target(const Context& ctx, const std::string& thread_id) override;
  Result<void> PutAttachment(const Context& ctx, const attachments::Attachment& a) override;
  Result<attachments::Attachment> Attachment(const Context& ctx, const std::string& id) override;
  Result<attachments::Attachment> DeleteAttachment(const Context& ctx, const std::string& id) override;
  Result<std::vector<attachments::Attachment>> Attachments(const Context& ctx, const std::vector<std::string>& ids) override;

 private:
  store::db::DB& db_;
};

}  // namespace morvalix::attachments
