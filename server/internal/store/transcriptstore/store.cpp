/*
 * Keeps one row per terminal session, with the transcript file it follows and a cursor for how far
 * that file was read, and a second table of the exchanges taken from it. Track has to create the
 * row first: Advance, Reset and the cursor step of Capture are plain updates, which match nothing
 * for an unknown session and still succeed. Apart from Reset and a changed path in Track, the
 * cursor only rises, so a late or repeated call cannot pull it back.
 */
#include "server/internal/store/transcriptstore/store.h"

#include <openssl/evp.h>

#include "server/internal/memory/safety/safety.h"
#include "server/internal/store/db/collect.h"

namespace morvalix::store::transcriptstore {

std::string ContentHash(std::string_view user, std::string_view assistant) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  EVP_DigestUpdate(md, user.data(), user.size());
  // Marks where the user text ends: "ab" with "c" hashes the bytes 61 62 00 63, while "a" with
  // "bc" hashes 61 00 62 63.
  const unsigned char zero = 0;
  EVP_DigestUpdate(md, &zero, 1);
  EVP_DigestUpdate(md, assistant.data(), assistant.size());
  EVP_DigestFinal_ex(md, digest, &len);
  EVP_MD_CTX_free(md);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first, so the byte 0xb2 becomes "b2"; the 32 bytes of the digest give 64 digits.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

Result<void> Store::Track(const Context& ctx, const TerminalTranscript& t) {
  // A new path is another file, so the old offset means nothing there.
  std::optional<timefmt::Time> seen;
  if (t.seen_at != timefmt::Time{}) seen = t.seen_at;
  // The CASE reads the row as it was before the update, so it still sees the old path although
  // path is set in the same statement. t.cursor is not bound, and cli is left out of the update
  // list, which is what keeps the first tool.
  auto r = db_.Exec(ctx,
                    "INSERT INTO terminal_transcripts(session_id, project_id, cli, path, seen_at, ended) "
                    "VALUES ($1, $2, $3, $4, coalesce($5, now()), $6) "
                    "ON CONFLICT(session_id) DO UPDATE SET "
                    "cursor = CASE WHEN terminal_transcripts.path <> excluded.path THEN 0 "
                    "ELSE terminal_transcripts.cursor END, "
                    "project_id = excluded.project_id, path = excluded.path, seen_at = excluded.seen_at, "
                    "ended = excluded.ended",
                    {t.session_id, t.project_id, t.cli, t.path, seen, t.ended});
  if (!r) return fail(r.error());
  return {};
}

Result<std::vector<TerminalTranscript>> Store::Transcripts(const Context& ctx) {
  // The inner join drops sessions whose project row is absent or removed; session_id settles the
  // order of equal seen times.
  return db::CollectRows(
      db_.Query(ctx,
                "SELECT t.session_id, t.project_id, t.cli, t.path, t.cursor, t.seen_at, t.ended, p.name, "
                "coalesce(p.path, '') FROM terminal_transcripts t "
                "JOIN projects p ON p.id = t.project_id AND p.removed_at IS NULL "
                "ORDER BY t.seen_at DESC, t.session_id"),
      db::RowToStruct<TerminalTranscript>);
}

Result<void> Store::Advance(const Context& ctx, const std::string& session_id, std::int64_t cursor) {
  auto r = db_.Exec(ctx, "UPDATE terminal_transcripts SET cursor = max(cursor, $2) WHERE session_id = $1",
                    {session_id, cursor});
  if (!r) return fail(r.error());
  return {};
}

Result<void> Store::Reset(const Context& ctx, const std::string& session_id) {
  auto r = db_.Exec(ctx, "UPDATE terminal_transcripts SET cursor = 0 WHERE session_id = $1", {session_id});
  if (!r) return fail(r.error());
  return {};
}

Result<void> Store::Capture(const Context& ctx, const TerminalCapture& c) {
  const auto& t = c.transcript;
  // The statements inside take wctx, which carries the open write; a returned failure rolls back
  // exchanges, job and cursor together.
  return db_.Write(ctx, [&](const Context& wctx, db::Tx&) -> Result<void> {
    for (const auto& h : c.history) {
      // Secrets never reach the table; the hash is of the stored texts, so a
      // redacted exchange seen again still matches.
      std::string user = memory::safety::Redact(h.user);
      std::string assistant = memory::safety::Redact(h.assistant);
      // A repeat with the same range and hash is skipped, but the same range with other text
      // becomes a row of its own.
      auto r = db_.Exec(wctx,
                        "INSERT INTO terminal_history(project_id, session_id, cli, start_cursor, end_cursor, "
                        "content_hash, user_text, assistant_text, occurred_at) "
                        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) "
                        "ON CONFLICT(session_id, start_cursor, end_cursor, content_hash) DO NOTHING",
                        {t.project_id, t.session_id, t.cli, h.start, h.end, ContentHash(user, assistant), user,
                         assistant, h.at.value_or(t.seen_at)});
      if (!r) return fail(r.error());
    }
    // An empty job id means this step has no job to queue.
    if (!c.job.id.empty()) {
      if (auto r = recovery_.Queue(wctx, c.job); !r) return fail(r.error());
    }
    // Matches only while the session still belongs to this project. A stored 50 stays 50 for a
    // c.end of 20 and becomes 80 for 80.
    auto r = db_.Exec(wctx,
                      "UPDATE terminal_transcripts SET cursor = max(cursor, $2) WHERE session_id = $1 AND project_id = $3",
                      {t.session_id, c.end, t.project_id});
    if (!r) return fail(r.error());
    return {};
  });
}

}  // namespace morvalix::store::transcriptstore
