/*
 * Settles where the database lives, opens it and runs its upkeep. prepareStorage must come before
 * openStorage, because it writes the resolved path and the backup service into the config that
 * openStorage and startStorageMaintenance read. The path checks compare resolved paths, so a
 * symlink cannot make a database look as if it lay in another folder.
 */
#include "server/cmd/server/storage.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <unistd.h>

#include "common/fs/fs.h"
#include "common/log/log.h"
#include "server/internal/backup/backup.h"
#include "server/internal/backup/reclaim.h"
#include "server/internal/instance/datadir.h"
#include "server/internal/memorytransfer/memorytransfer.h"
#include "server/internal/store/db/sqlite/pool.h"
#include "server/internal/store/eventcompact/eventcompact.h"
#include "server/internal/store/memorylinks/refresh/refresh.h"
#include "server/internal/projects/projects.h"

namespace morvalix::server {

namespace fsys = std::filesystem;

// Resolves symlinks even when the end of the path does not exist yet: if realpath finds nothing,
// the parent is resolved the same way and the last name is put back. With /data/link pointing to
// /mnt/x and no new.db there, /data/link/new.db becomes /mnt/x/new.db.
Result<std::string> resolvedPath(const std::string& path) {
  if (path.empty()) return fail("database_path_required");
  std::error_code ec;
  fsys::path abs = fsys::absolute(path, ec);
  if (ec) return fail(Error("abs " + path + ": " + ec.message()));
  abs = abs.lexically_normal();
  // Normalizing keeps a trailing slash, which would leave filename() empty below and make the
  // parent step return the same folder. "/data/new/" becomes "/data/new", and the length test
  // keeps "/" whole.
  std::string text = abs.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  char buf[PATH_MAX];
  if (::realpath(text.c_str(), buf) != nullptr) return std::string(buf);
  // Only a missing entry may be resolved through its parent; a permission error or a symlink loop
  // ends the search.
  if (errno != ENOENT) return fail(errno_error("resolve " + text, errno));
  fsys::path p(text);
  // The root has no parent to fall back on, so this ends the recursion.
  if (p == p.root_path()) return fail(errno_error("resolve " + text, ENOENT));
  auto parent = resolvedPath(p.parent_path().string());
  if (!parent) return fail(parent.error());
  return (fsys::path(*parent) / p.filename()).string();
}

// Compares by text alone, so both paths must already be resolved. For root /a/b, /a/b/c.db gives
// "c.db" and is inside, /a/x.db gives "../x.db" and is not, and /a/b itself gives "." and counts
// as inside. A name such as "..old" is still inside, since only a whole ".." component is refused.
bool inside(const std::string& root, const std::string& path) {
  fsys::path rel = fsys::path(path).lexically_relative(root);
  if (rel.empty()) return false;
  std::string r = rel.string();
  return !(r == ".." || r.starts_with("../"));
}

Result<std::string> memoryArchive(const Context& ctx, const std::string& snapshot) {
  // The snapshot's generated columns and views call the server's SQL
  // functions, so it is read through the server's own connections, opened
  // read-only: the snapshot is a link to a backup that must stay as it was
  // taken, and a copy of it would need the whole database's size (events
  // included) once more on the disk.
  auto pool = store::db::sqlite::Pool::OpenReadOnly(ctx, snapshot);
  if (!pool) return fail(pool.error().wrap("memory archive"));
  // The pool is closed before the result is checked, so a failed export closes it too.
  auto archive = memorytransfer::Export(ctx, **pool, "");
  (*pool)->Close();
  if (!archive) return fail(archive.error().wrap("memory archive"));
  return memorytransfer::Encode(*archive);
}

Result<void> prepareStorage(config& cfg) {
  // Before anything in the data folder is read, removed or written.
  if (auto r = instance::CheckDataDir(cfg.Instance.DataDir); !r) return fail(r.error());
  auto path = resolvedPath(cfg.DatabasePath);
  if (!path) return fail(path.error());
  auto root = resolvedPath(cfg.Instance.DataDir);
  if (!root) return fail(root.error());
  if (!inside(*root, *path)) return fail("database_path_outside_instance");
  // The dev instance must also stay out of the "morvalix" folder beside its own. The check above
  // does not cover this: if /x/dev is a symlink to /x/morvalix, a database there is inside the
  // resolved data folder and is refused only here.
  if (cfg.Instance.Name == "dev") {
    auto stable = resolvedPath((fsys::path(cfg.Instance.DataDir).parent_path() / "morvalix").string());
    if (!stable) return fail(stable.error());
    if (inside(*stable, *path)) return fail("database_path_stable_refused");
  }
  // The checked path replaces the configured one, so backups and the later open use exactly what
  // was checked.
  cfg.DatabasePath = *path;
  backup::Service::Options backup_opts;
  backup_opts.memory = memoryArchive;
  cfg.Backups = backup::NewSQLite(cfg.Instance.DataDir, cfg.DatabasePath, std::move(backup_opts));
  // The database's folder may still be missing, as resolvedPath accepts that; it is created for
  // the owner only.
  if (auto r = fs::mkdir_all(fsys::path(*path).parent_path(), 0700); !r) return fail(r.error());
  return {};
}

Result<std::unique_ptr<store::stores::Stores>> openStorage(const Context& ctx, const config& cfg) {
  store::db::Config dbc;
  dbc.DatabasePath = cfg.DatabasePath;
  dbc.Links = [](const Context& c, store::db::DB& db) { return store::memorylinks::refresh::Start(c, db); };
  std::vector<store::db::Hook> hooks;
  // The hook keeps its own copy of the backup handle. Without a backup service the list stays
  // empty and the store opens with no hook before migration.
  if (auto backups = cfg.Backups) {
    hooks.emplace_back([backups](const Context& c) { return backups->BeforeMigration(c); });
  }
  return store::stores::OpenConfig(ctx, dbc, hooks);
}

// The caller must keep the returned function and call it to stop the work. It also holds the
// compactor's storage, which has to live until the compactor has stopped.
std::function<void()> startStorageMaintenance(const Context& ctx, store::db::DB& db, const config& cfg,
                                              threads::Workers& ticks) {
  auto storage = std::make_shared<store::eventcompact::DBStorage>(db);
  auto stop_compactor = store::eventcompact::Start(*storage);
  // Does nothing by default, so the stop function can call it whether or not backups are
  // configured.
  std::function<void()> stop_reclaimer = [] {};
  if (cfg.Backups) stop_reclaimer = backup::StartReclaimer(ctx, db.pool(), *cfg.Backups, ticks);
  // Space reclaim stops first, then event compaction.
  return [storage, stop_compactor, stop_reclaimer] {
    stop_reclaimer();
    stop_compactor();
  };
}

// A failure is only logged, so startup goes on without the folder. An update that matches no row
// is not a failure.
void fillFixturePath(const Context& ctx, store::db::DB& db, const std::string& dir) {
  auto real = projects::RealPath(dir);
  Result<void> r;
  if (!real) {
    r = fail(real.error());
  } else {
    // Only a project still without a folder gets one; a user's choice stays.
    auto tag = db.Exec(ctx, "UPDATE projects SET path = $1 WHERE id = 'f1-test' AND path IS NULL", {*real});
    if (!tag) r = fail(tag.error());
  }
  if (!r) log::warn("f1 test folder not set", {{"dir", dir}, {"err", r.error()}});
}

}  // namespace morvalix::server
