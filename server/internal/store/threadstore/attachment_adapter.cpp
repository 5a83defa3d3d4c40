#include "server/internal/store/threadstore/attachment_adapter.h"

namespace morvalix::store::threadstore {
namespace {

attachments::Attachment to_service(const store::Attachment& a) {
  return {a.id, a.name, a.mime, a.size, a.kind, a.thread_id, a.path, a.sent};
}

}  // namespace

Result<void> AttachmentAdapter::Target(const Context& ctx, const std::string& thread_id) {
  auto t = store_.Target(ctx, thread_id);
  if (!t) return fail(t.error());
  return {};
}

Result<void> AttachmentAdapter::PutAttachment(const Context& ctx, const attachments::Attachment& a) {
  return store_.PutAttachment(ctx, {a.id, a.name, a.mime, a.size, a.kind, a.thread_id, a.path, a.sent});
}

Result<attachments::Attachment> AttachmentAdapter::Attachment(const Context& ctx, const std::string& id) {
  auto a = store_.Attachment(ctx, id);
  if (!a) return fail(a.error());
  return to_service(*a);
}

Result<attachments::Attachment> AttachmentAdapter::DeleteAttachment(const Context& ctx, const std::string& id) {
  auto [rec, r] = store_.DeleteAttachment(ctx, id);
  if (!r) return fail(r.error());
  return to_service(rec);
}

Result<std::vector<attachments::Attachment>> AttachmentAdapter::Attachments(const Context& ctx,
                                                                           const std::vector<std::string>& ids) {
  auto list = store_.Attachments(ctx, ids);
  if (!list) return fail(list.error());
  std::vector<attachments::Attachment> out;
  out.reserve(list->size());
  for (const auto& a : *list) out.push_back(to_service(a));
  return out;
}

}  // namespace morvalix::store::threadstore
