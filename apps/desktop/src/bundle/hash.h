// The hash of a bundle path, shared by the generator that lays the table out
// and the lookup that reads it: both must agree bit for bit, on any host.
#pragma once

#include <cstdint>
#include <string_view>

namespace morvalix::desktop::bundle {

// FNV-1a over the bytes from a basis that the seed moves, finished with
// SplitMix64's mixer so that nearby seeds give unrelated values.
constexpr std::uint64_t path_hash(std::string_view path, std::uint64_t seed) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ (seed * 0x9e3779b97f4a7c15ULL);
  for (const char c : path) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 31;
  return h;
}

}  // namespace morvalix::desktop::bundle
