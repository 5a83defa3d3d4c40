// Which store errors will never pass: the write itself is refused, so trying
// it again gives the same error.
#pragma once

#include "common/error/error.h"

namespace morvalix::store::db::sqlite {

// A constraint (a trigger's abort and a foreign key included), a value too
// big, a type mismatch. Busy, locked, I/O, full-disk and deadline errors, and
// errors that are not SQLite's, may pass and are not refusals.
bool IsRefused(const Error& e);

}  // namespace morvalix::store::db::sqlite
