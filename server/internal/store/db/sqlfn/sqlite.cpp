/*
 * Lets SQL statements call the C++ functions. Register gives SQLite a raw pointer to each
 * heap-allocated Function, and call_function gets that pointer back on every call, turns the
 * arguments into Values with ReadValue, runs Call and hands the result or error to SQLite. No
 * destructor is registered, so the returned Registration is the sole owner of what SQLite points
 * to.
 */
#include "server/internal/store/db/sqlfn/sqlite.h"

#include <array>
#include <exception>
#include <span>
#include <vector>

namespace morvalix::store::db::sqlfn {

Value ReadValue(sqlite3_value* v) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER: return std::int64_t{sqlite3_value_int64(v)};
    case SQLITE_FLOAT: return sqlite3_value_double(v);
    case SQLITE_TEXT: {
      // The text is fetched before its length, because fetching it may convert the encoding and
      // change the byte count.
      auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
      return std::string(p, static_cast<std::size_t>(sqlite3_value_bytes(v)));
    }
    case SQLITE_BLOB: {
      // SQLite returns a null pointer for a zero-length blob, and a std::string must not be built
      // from one.
      auto* p = static_cast<const char*>(sqlite3_value_blob(v));
      return Blob{std::string(p == nullptr ? "" : p, p == nullptr ? 0 : static_cast<std::size_t>(sqlite3_value_bytes(v)))};
    }
    default: return Null{};
  }
}

namespace {

void call_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  auto* fn = static_cast<Function*>(sqlite3_user_data(ctx));
  // SQLite calls this from C code, which an exception must not unwind through, so exceptions
  // become SQL errors.
  try {
    // Functions take at most a few arguments and some run once per row of a
    // scan: their arguments live on the stack.
    constexpr int kInline = 8;
    std::array<Value, kInline> inline_args;
    std::vector<Value> more;
    std::span<Value> args;
    if (argc <= kInline) {
      args = std::span<Value>(inline_args.data(), static_cast<std::size_t>(argc));
    } else {
      more.resize(static_cast<std::size_t>(argc));
      args = more;
    }
    for (int i = 0; i < argc; ++i) args[static_cast<std::size_t>(i)] = ReadValue(argv[i]);
    auto r = fn->Call(args);
    if (!r) {
      sqlite3_result_error(ctx, r.error().message().c_str(), static_cast<int>(r.error().message().size()));
      return;
    }
    const Value& v = *r;
    // The case numbers follow the order of the alternatives in Value and must change with it.
    switch (v.index()) {
      case 0: sqlite3_result_null(ctx); break;
      case 1: sqlite3_result_int64(ctx, std::get<std::int64_t>(v)); break;
      case 2: sqlite3_result_double(ctx, std::get<double>(v)); break;
      case 3: {
        const auto& s = std::get<std::string>(v);
        // SQLite has to copy the bytes, since r is destroyed on return.
        sqlite3_result_text64(ctx, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
      default: {
        const auto& b = std::get<Blob>(v).bytes;
        sqlite3_result_blob64(ctx, b.data(), b.size(), SQLITE_TRANSIENT);
        break;
      }
    }
  } catch (const std::exception& e) {
    sqlite3_result_error(ctx, e.what(), -1);
  }
}

}  // namespace

Registration Register(sqlite3* db, NowFn now) {
  Registration out;
  for (auto& f : Functions(std::move(now))) {
    auto fn = std::make_unique<Function>(std::move(f));
    // SQLite refuses functions without the deterministic flag in generated columns and CHECK
    // constraints.
    int fl = SQLITE_UTF8 | (fn->Deterministic ? SQLITE_DETERMINISTIC : 0);
    int rc = sqlite3_create_function_v2(db, fn->Name.c_str(), fn->Args, fl, fn.get(), call_function, nullptr, nullptr,
                                        nullptr);
    if (rc != SQLITE_OK) {
      out.rc = rc;
      out.failed = fn->Name;
      return out;
    }
    // Moving the unique_ptr leaves the Function at the address SQLite already holds, even when the
    // vector grows.
    out.functions.push_back(std::move(fn));
  }
  return out;
}

}  // namespace morvalix::store::db::sqlfn
