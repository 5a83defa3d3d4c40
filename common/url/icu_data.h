// ICU's common data (the UTS #46 mapping tables that IDNA reads), taken from
// the system's shared data library on first use instead of at every start.
#pragma once

namespace morvalix::url::detail {

// Maps the data library and hands its tables to ICU, once per process;
// false when the library could not be opened (IDNA then fails).
bool use_system_icu_data();

}  // namespace morvalix::url::detail
