/*
 * Gives each project a browser profile folder of its own under the cache directory, named by a
 * 128-bit key worked out from the project's text.
 */
#include <fmt/format.h>

#include "apps/desktop/src/native_tabs/native_tabs.h"

namespace morvalix::desktop::native_tabs {

namespace {

constexpr Key kFnvOffset = (Key{0x6c62272e07bb0142ULL} << 64) | Key{0x62b821756295c58dULL};
constexpr Key kFnvPrime = (Key{0x0000000001000000ULL} << 64) | Key{0x000000000000013bULL};

int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Dashes are dropped wherever they stand and letter case does not count, so a UUID gives the same
// key written either way.
std::optional<Key> digits(std::string_view project) {
  std::string bare;
  for (char c : project) {
    if (c != '-') bare.push_back(c);
  }
  if (bare.size() != 32) return std::nullopt;
  Key key = 0;
  for (char c : bare) {
    const int d = digit(c);
    if (d < 0) return std::nullopt;
    key = (key << 4) | static_cast<Key>(d);
  }
  return key;
}

}  // namespace

Key id(std::string_view project) {
  if (auto key = digits(project)) return *key;
  // Any other text is hashed with FNV-1a; a change here would send existing projects to new, empty
  // folders.
  Key hash = kFnvOffset;
  for (unsigned char c : project) {
    hash ^= c;
    hash *= kFnvPrime;
  }
  return hash;
}

std::string hex(Key key) {
  return fmt::format("{:016x}{:016x}", static_cast<std::uint64_t>(key >> 64), static_cast<std::uint64_t>(key));
}

std::filesystem::path directory(const std::filesystem::path& cache, std::string_view project) {
  return cache / "cef" / ("User-" + hex(id(project)));
}

}  // namespace morvalix::desktop::native_tabs
