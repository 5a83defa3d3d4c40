#include "server/internal/backup/handle.h"

#include <filesystem>

#include <fmt/format.h>

#include "common/time/time.h"

namespace morvalix::backup {

namespace {

using store::db::sqlfn::Blob;
using store::db::sqlfn::Function;
using store::db::sqlfn::Null;
using store::db::sqlfn::Value;

constexpr int kReadBusyTimeoutMs = 5000;
constexpr int kProgressOps = 1000;

Value read_value(sqlite3_value* v) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER: return std::int64_t{sqlite3_value_int64(v)};
    case SQLITE_FLOAT: return sqlite3_value_double(v);
    case SQLITE_TEXT:
      return std::string(reinterpret_cast<const char*>(sqlite3_value_text(v)), sqlite3_value_bytes(v));
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_value_blob(v));
      return Blob{std::string(p == nullptr ? "" : p, p == nullptr ? 0 : sqlite3_value_bytes(v))};
    }
    default: return Null{};
  }
}

void call_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  auto* fn = static_cast<Function*>(sqlite3_user_data(ctx));
  try {
    std::vector<Value> args;
    for (int i = 0; i < argc; ++i) args.push_back(read_value(argv[i]));
    auto r = fn->Call(args);
    if (!r) {
      sqlite3_result_error(ctx, r.error().message().c_str(), static_cast<int>(r.error().message().size()));
      return;
    }
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, Null>) {
            sqlite3_result_null(ctx);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            sqlite3_result_int64(ctx, x);
          } else if constexpr (std::is_same_v<T, double>) {
            sqlite3_result_double(ctx, x);
          } else if constexpr (std::is_same_v<T, std::string>) {
            sqlite3_result_text64(ctx, x.data(), x.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          } else {
            sqlite3_result_blob64(ctx, x.bytes.data(), x.bytes.size(), SQLITE_TRANSIENT);
          }
        },
        *r);
  } catch (const std::exception& e) {
    sqlite3_result_error(ctx, e.what(), -1);
  }
}

int progress(void* p) {
  auto* ctx = *static_cast<const Context**>(p);
  return ctx != nullptr && ctx->done() ? 1 : 0;
}

Error sqlite_error(sqlite3* db, int rc) {
  std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error(std::move(msg)).with_code(db != nullptr ? sqlite3_extended_errcode(db) : rc);
}

}  // namespace

std::string FileURI(const std::string& path, std::string_view params) {
  // The path part of a URL: every byte outside the unreserved set and "/" is
  // percent-escaped, so "?" or "#" in a folder name cannot start parameters.
  std::string out = "file:";
  for (unsigned char c : path) {
    if (std::isalnum(c) != 0 || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  if (!params.empty()) {
    out += '?';
    out += params;
  }
  return out;
}

Result<std::unique_ptr<Handle>> Handle::Open(const Context& ctx, const std::string& path, HandleMode mode) {
  if (auto e = ctx.err()) return fail(*e);
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return fail(Error(ec.message()).wrap("absolute path"));
  std::string_view params;
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int busy = kReadBusyTimeoutMs;
  switch (mode) {
    case HandleMode::ReadOnly:
      params = "mode=ro";
      flags |= SQLITE_OPEN_READONLY;
      break;
    case HandleMode::Immutable:
      params = "mode=ro&immutable=1";
      flags |= SQLITE_OPEN_READONLY;
      break;
    case HandleMode::Checkpoint:
      params = "mode=rw";
      flags |= SQLITE_OPEN_READWRITE;
      busy = 0;
      break;
  }
  std::unique_ptr<Handle> h(new Handle());
  int rc = sqlite3_open_v2(FileURI(abs.string(), params).c_str(), &h->db_, flags, nullptr);
  if (rc != SQLITE_OK) return fail(sqlite_error(h->db_, rc).wrap("open " + abs.string()));
  sqlite3_extended_result_codes(h->db_, 1);
  sqlite3_busy_timeout(h->db_, busy);
  for (auto& f : store::db::sqlfn::Functions([] { return timefmt::now(); })) {
    auto fn = std::make_unique<Function>(std::move(f));
    int fl = SQLITE_UTF8 | (fn->Deterministic ? SQLITE_DETERMINISTIC : 0);
    rc = sqlite3_create_function_v2(h->db_, fn->Name.c_str(), fn->Args, fl, fn.get(), call_function, nullptr, nullptr,
                                    nullptr);
    if (rc != SQLITE_OK) return fail(sqlite_error(h->db_, rc).wrap("register " + fn->Name));
    h->functions_.push_back(std::move(fn));
  }
  sqlite3_progress_handler(h->db_, kProgressOps, progress, &h->ctx_);
  return h;
}

Handle::~Handle() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Result<void> Handle::Query(const Context& ctx, std::string_view sql, const std::vector<std::string>& args,
                           const RowFn& on_row) {
  if (auto e = ctx.err()) return fail(*e);
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) return fail(sqlite_error(db_, rc));
  struct Finalize {
    sqlite3_stmt* st;
    Handle* h;
    ~Finalize() {
      sqlite3_finalize(st);
      h->ctx_ = nullptr;
    }
  } fin{st, this};
  for (std::size_t i = 0; i < args.size(); ++i) {
    sqlite3_bind_text(st, static_cast<int>(i + 1), args[i].data(), static_cast<int>(args[i].size()), SQLITE_TRANSIENT);
  }
  ctx_ = &ctx;
  for (;;) {
    rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) {
      if (auto e = ctx.err(); e && rc == SQLITE_INTERRUPT) return fail(*e);
      return fail(sqlite_error(db_, rc));
    }
    std::vector<std::string> row;
    const int n = sqlite3_column_count(st);
    for (int i = 0; i < n; ++i) {
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      row.emplace_back(t == nullptr ? "" : std::string(t, sqlite3_column_bytes(st, i)));
    }
    if (auto r = on_row(row); !r) return r;
  }
}

}  // namespace morvalix::backup
