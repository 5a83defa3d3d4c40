/*
 * Finds a bundled file by hashing its path twice, first to a bucket's seed and then to a slot, and
 * unpacks it in one call.
 */
#include "apps/desktop/src/bundle/bundle.h"

#include <brotli/decode.h>

#include "apps/desktop/src/bundle/hash.h"

namespace morvalix::desktop::bundle {

const File* find(const Table& table, std::string_view path) {
  // Either count being zero would make a modulo below divide by zero.
  if (table.files.empty() || table.seeds.empty()) return nullptr;
  // Seed 0 must match the generator's bucket choice.
  const auto bucket = path_hash(path, 0) % table.seeds.size();
  const auto slot = path_hash(path, table.seeds[bucket]) % table.files.size();
  const File& f = table.files[slot];
  return f.path == path ? &f : nullptr;
}

Result<std::string> decompress(const File& file) {
  std::string out(file.size, '\0');
  std::size_t written = out.size();
  const auto status =
      BrotliDecoderDecompress(file.compressed.size(), reinterpret_cast<const std::uint8_t*>(file.compressed.data()),
                              &written, reinterpret_cast<std::uint8_t*>(out.data()));
  // A stream one byte shorter than file.size still decodes successfully; only the written count
  // reveals it.
  if (status != BROTLI_DECODER_RESULT_SUCCESS || written != file.size) {
    return fail(Error(ErrCorrupt).wrap(std::string(file.path)));
  }
  return out;
}

}  // namespace morvalix::desktop::bundle
