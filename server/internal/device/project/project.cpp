#include "server/internal/device/project/project.h"

#include "common/jsonread/parse.h"
#include "server/internal/device/service.h"

namespace morvalix::device::project {

namespace {

constexpr std::string_view kRead =
    "SELECT (SELECT value FROM app_settings WHERE key = $2) FROM projects WHERE id = $1 AND removed_at IS NULL";

Result<model::ProjectDevice> read(const Context& ctx, store::db::Querier& q, const std::string& project_id) {
  std::optional<std::string> value;
  auto r = q.QueryRow(ctx, kRead, {project_id, std::string(kKeyPrefix) + project_id}).Scan(value);
  if (!r) {
    if (r.error().is(store::db::ErrNoRows)) return fail(model::make_error(model::kProjectNotFound));
    return fail(r.error());
  }
  model::ProjectDevice out;
  if (value) {
    auto v = jsonread::parse(*value);
    if (!v) return fail(v.error());
    if (!v->is_string()) return fail(Error("stored device is not a JSON string"));
    out.UDID = v->get<std::string>();
  }
  return out;
}

}  // namespace

Result<model::ProjectDevice> Store::Get(const Context& ctx, const std::string& project_id) {
  auto r = read(ctx, db_, project_id);
  if (!r) return fail(r.error().wrap("get project device"));
  return r;
}

Result<model::ProjectDevice> Store::Set(const Context& ctx, const std::string& project_id,
                                        const std::optional<std::string>& udid) {
  if (udid && !ValidUDID(*udid)) return fail(model::make_error(model::kInvalid));
  const std::string key = std::string(kKeyPrefix) + project_id;
  auto w = db_.Write(ctx, [&](const Context& c, store::db::Tx& tx) -> Result<void> {
    if (auto cur = read(c, tx, project_id); !cur) return fail(cur.error());
    if (!udid) {
      if (auto r = tx.Exec(c, "DELETE FROM app_settings WHERE key = $1", {key}); !r) return fail(r.error());
      return {};
    }
    json::Writer jw;
    jw.string(*udid);
    auto r = tx.Exec(c,
                     "INSERT INTO app_settings(key, value, updated_at) VALUES ($1, $2, now()) "
                     "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
                     {key, jw.take()});
    if (!r) return fail(r.error());
    return {};
  });
  if (!w) return fail(w.error().wrap("save project device"));
  return model::ProjectDevice{udid};
}

}  // namespace morvalix::device::project
