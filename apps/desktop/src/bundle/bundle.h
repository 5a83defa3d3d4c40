// The interface bundle compiled into the program: every file of the built
// bundle, Brotli-compressed, found by its path ("/index.html",
// "/assets/...") through a minimal perfect hash whose seeds the generator
// (generate.cpp) chose at build time. The tables are constant data; every
// function here is pure and callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error/error.h"

namespace morvalix::desktop::bundle {

inline constexpr Sentinel ErrCorrupt{"bundle_corrupt"};

struct File {
  std::string_view path;
  std::string_view mime;
  // The Brotli stream, and the length of what it decodes to.
  std::string_view compressed;
  std::size_t size = 0;
};

struct Table {
  // In slot order: the slot of a path is its index here.
  std::span<const File> files;
  // One per bucket of the first-level hash: the seed of its second level.
  std::span<const std::uint32_t> seeds;
  // The sources of the index page's inline scripts, as "sha256-<base64>".
  std::span<const std::string_view> script_hashes;
};

// The bundle the window "main" shows.
const Table& desktop();

// The file stored under exactly this path, or null: a path outside the set
// lands on some slot, whose stored path then differs.
const File* find(const Table& table, std::string_view path);

// The file's bytes as the bundle's build wrote them.
Result<std::string> decompress(const File& file);

}  // namespace morvalix::desktop::bundle
