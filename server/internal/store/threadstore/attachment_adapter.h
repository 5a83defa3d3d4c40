// The thread store as the attachment service's store and reader, so the
// service runs on the same queries and sentinels as every other caller of
// the thread store.
#pragma once

#include "server/internal/attachments/attachments.h"
#include "server/internal/store/threadstore/store.h"

namespace morvalix::store::threadstore {

class AttachmentAdapter final : public attachments::Store, public attachments::Reader {
 public:
  explicit AttachmentAdapter(threadstore::Store& store) : store_(store) {}

  Result<void> Target(const Context& ctx, const std::string& thread_id) override;
  Result<void> PutAttachment(const Context& ctx, const attachments::Attachment& a) override;
  Result<attachments::Attachment> Attachment(const Context& ctx, const std::string& id) override;
  Result<attachments::Attachment> DeleteAttachment(const Context& ctx, const std::string& id) override;
  Result<std::vector<attachments::Attachment>> Attachments(const Context& ctx,
                                                           const std::vector<std::string>& ids) override;

 private:
  threadstore::Store& store_;
};

}  // namespace morvalix::store::threadstore
