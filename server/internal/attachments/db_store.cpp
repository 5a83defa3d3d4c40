/*
 * Keeps attachment records in the database and turns its outcomes into the errors callers test
 * for: a missing row or a broken foreign key becomes a named error, and other failures are wrapped
 * with the operation's name. Single reads go through the bulk read, and deletion starts with a
 * single read, so records of removed projects are hidden from all three.
 */
#include "server/internal/attachments/db_store.h"

namespace morvalix::attachments {

Result<void> DBStore::Target(const Context& ctx, const std::string& thread_id) {
  int one = 0;
  // The join makes a thread of a removed project look the same as one that does not exist.
  auto r = db_.QueryRow(ctx,
                        "SELECT 1 FROM threads t JOIN projects p ON p.id = t.project_id "
                        "WHERE t.id = $1 AND p.removed_at IS NULL",
                        {thread_id})
               .Scan(one);
  if (!r) {
    if (r.error().is(store::db::ErrNoRows)) return fail(ErrThreadNotFound);
    return fail(r.error().wrap("thread target"));
  }
  return {};
}

Result<void> DBStore::PutAttachment(const Context& ctx, const attachments::Attachment& a) {
  auto r = db_.Exec(ctx,
                    "INSERT INTO attachments(id, thread_id, name, mime, kind, size, path) "
                    "VALUES($1, $2, $3, $4, $5, $6, $7)",
                    {a.id, a.thread_id, a.name, a.mime, a.kind, a.size, a.path});
  if (!r) {
    // The thread was deleted between the upload's check and this insert.
    if (store::db::sqlite::IsForeignKey(r.error())) return fail(ErrThreadNotFound);
    return fail(r.error().wrap("put attachment"));
  }
  return {};
}

Result<std::vector<attachments::Attachment>> DBStore::Attachments(const Context& ctx,
                                                                   const std::vector<std::string>& ids) {
  std::vector<attachments::Attachment> out;
  // No ids means no records, without a query.
  if (ids.empty()) return out;
  // The ids travel as one JSON array, so the statement is the same for any number of them. An id
  // given twice yields one row, and an unknown id yields none.
  auto rows = db_.Query(ctx,
                        "SELECT a.id, a.name, a.mime, a.size, a.kind, a.thread_id, a.path, a.sent_run_id IS NOT NULL "
                        "FROM attachments a JOIN threads t ON t.id = a.thread_id "
                        "JOIN projects p ON p.id = t.project_id "
                        "WHERE a.id IN (SELECT value FROM json_each($1)) AND p.removed_at IS NULL "
                        "ORDER BY a.created_at, a.id",
                        {ids});
  if (!rows) return fail(rows.error().wrap("attachments"));
  while (rows->Next()) {
    attachments::Attachment a;
    if (auto r = rows->Scan(a.id, a.name, a.mime, a.size, a.kind, a.thread_id, a.path, a.sent); !r) {
      return fail(r.error().wrap("attachments"));
    }
    out.push_back(std::move(a));
  }
  // The loop also ends when reading fails, so without this check a partial list would pass as
  // complete.
  if (auto r = rows->Err(); !r) return fail(r.error().wrap("attachments"));
  return out;
}

Result<attachments::Attachment> DBStore::Attachment(const Context& ctx, const std::string& id) {
  auto found = Attachments(ctx, {id});
  if (!found) return fail(found.error());
  if (found->empty()) return fail(ErrAttachmentNotFound);
  return std::move(found->front());
}

Result<attachments::Attachment> DBStore::DeleteAttachment(const Context& ctx, const std::string& id) {
  auto rec = Attachment(ctx, id);
  if (!rec) return rec;
  // The condition is part of the DELETE, so an attachment sent after the read above is still kept.
  auto r = db_.Exec(ctx, "DELETE FROM attachments WHERE id = $1 AND sent_run_id IS NULL", {id});
  if (!r) {
    // A plan's request still names it.
    if (store::db::sqlite::IsForeignKey(r.error())) return fail(ErrAttachmentSent);
    return fail(r.error().wrap("delete attachment"));
  }
  // The record was there a moment ago, so no deleted row is answered as already sent.
  if (r->RowsAffected() == 0) return fail(ErrAttachmentSent);
  return rec;
}

}  // namespace morvalix::attachments
