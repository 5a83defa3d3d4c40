#include "common/url/icu_data.h"

#include <dlfcn.h>

#include <unicode/udata.h>
#include <unicode/utypes.h>
#include <unicode/uvernum.h>

#include <cstddef>
#include <cstdint>

// The static ICU archive reaches its common data through a direct reference
// to the data library's one symbol. Linked against the shared data library,
// a program turned that reference into a copy relocation: before main the
// loader copied all 30 MB of tables into the program, on every start of
// every program, whether it read a URL or not (a third of the server's cold
// start). Defined here as a table of no entries, the symbol costs nothing;
// the real tables stay in the shared library, mapped on first use, and ICU
// reads them in place.
namespace morvalix::url::detail {

// ICU's common data format: the mapped header (its size, two magic bytes),
// the data info, padding to the header size, then a table of contents of
// pointers ("ToCP"), here with no entries.
struct alignas(16) EmptyCommonData {
  std::uint16_t header_size;
  std::uint8_t magic1;
  std::uint8_t magic2;
  UDataInfo info;
  std::uint8_t padding[8];
  std::uint32_t count;
  std::uint32_t reserved;
};
static_assert(offsetof(EmptyCommonData, count) == 32, "a header of 32 bytes, then the table of contents");

}  // namespace morvalix::url::detail

// Hidden: only this program's own ICU binds to the empty table. Exported, it
// would also take the place of the real tables for the system's shared ICU
// that other libraries of the same process load (the desktop's web engine).
extern "C" __attribute__((visibility("hidden"))) const morvalix::url::detail::EmptyCommonData U_ICUDATA_ENTRY_POINT = {
    32,
    0xda,
    0x27,
    {sizeof(UDataInfo),
     0,
     U_IS_BIG_ENDIAN,
     U_CHARSET_FAMILY,
     sizeof(UChar),
     0,
     {0x54, 0x6f, 0x43, 0x50},  // "ToCP"
     {1, 0, 0, 0},
     {0, 0, 0, 0}},
    {},
    0,
    0,
};

namespace morvalix::url::detail {

bool use_system_icu_data() {
  static const bool loaded = []() -> bool {
    // Kept open for the life of the process: ICU reads the tables in place.
    void* lib = ::dlopen("libicudata.so." U_ICU_VERSION_SHORT, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return false;
    const void* tables = ::dlsym(lib, "icudt" U_ICU_VERSION_SHORT "_dat");
    if (tables == nullptr) return false;
    UErrorCode status = U_ZERO_ERROR;
    udata_setCommonData(tables, &status);
    return U_SUCCESS(status);
  }();
  return loaded;
}

}  // namespace morvalix::url::detail
