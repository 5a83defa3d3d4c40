// The bundle's build step: reads every file of a built interface folder,
// compresses each with Brotli at quality 11 and writes one C++ source holding
// the bytes, their MIME types, the index page's inline-script hashes and a
// minimal perfect hash over the paths (bundle.h reads it). The output names
// no folder of the machine and lists files in byte order of their paths, so
// every checkout generates the same bytes and the compiler cache serves it.
// An unchanged output is not rewritten.
//
//   morvalix-bundle-generate <folder> <output.cpp> <namespace> <function>
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <numeric>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/src/bundle/hash.h"

namespace {

namespace fs = std::filesystem;
using morvalix::desktop::bundle::path_hash;

// Average keys per first-level bucket: small buckets keep the seed search
// short at a table with no empty slot.
constexpr std::size_t kKeysPerBucket = 2;
constexpr std::uint32_t kSeedLimit = 100'000'000;
// Part of the inputs' digest: change it whenever the output's form changes,
// or an old output of the same inputs would be kept.
constexpr std::string_view kFormat = "morvalix-bundle 1";

struct Input {
  std::string path;  // "/index.html", "/assets/..."
  std::string mime;
  std::string bytes;
  std::string compressed;
};

int die(const std::string& text) {
  std::fprintf(stderr, "morvalix-bundle-generate: %s\n", text.c_str());
  return 1;
}

std::string mime_of(const std::string& path) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".svg", "image/svg+xml"},
      {".ico", "image/vnd.microsoft.icon"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain"},
  };
  std::string ext = fs::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto it = types.find(ext);
  if (it == types.end()) return "application/octet-stream";
  // Text is served as UTF-8, which is what the bundler writes.
  if (it->second.starts_with("text/") || it->second == "image/svg+xml") return it->second + "; charset=utf-8";
  return it->second;
}

bool read(const fs::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool compress(const std::string& in, std::string& out) {
  out.resize(BrotliEncoderMaxCompressedSize(in.size()) + 16);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const std::uint8_t*>(in.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return false;
  }
  out.resize(size);
  return true;
}

std::string sha256_source(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(len));
  b64.resize(static_cast<std::size_t>(n));
  return "sha256-" + b64;
}

std::string hex_sha256(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    out += two;
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The hashes of the page's inline scripts: the text between a <script> tag
// without a src attribute and its end tag, exactly as written, which is what
// the engine hashes to check it against the policy.
std::vector<std::string> inline_script_hashes(const std::string& html) {
  std::vector<std::string> out;
  const std::string low = lower(html);
  std::size_t at = 0;
  while ((at = low.find("<script", at)) != std::string::npos) {
    const std::size_t tag_end = low.find('>', at);
    if (tag_end == std::string::npos) break;
    const std::string tag = low.substr(at, tag_end - at);
    const std::size_t close = low.find("</script", tag_end);
    if (close == std::string::npos) break;
    const bool external = tag.find(" src=") != std::string::npos || tag.find("\tsrc=") != std::string::npos ||
                          tag.find("\nsrc=") != std::string::npos;
    const bool data_block = tag.find("application/json") != std::string::npos ||
                            tag.find("importmap") != std::string::npos;
    if (!external && !data_block && close > tag_end + 1) {
      out.push_back(sha256_source(std::string_view(html).substr(tag_end + 1, close - tag_end - 1)));
    }
    at = close;
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Hash and displace: paths fall into buckets by the seed-0 hash; the
// largest buckets first, each takes the first seed that sends all its paths
// to slots still free. slots[i] is the input that lands on slot i.
bool lay_out(const std::vector<Input>& in, std::vector<std::uint32_t>& seeds, std::vector<std::size_t>& slots) {
  const std::size_t n = in.size();
  const std::size_t buckets = std::max<std::size_t>(1, (n + kKeysPerBucket - 1) / kKeysPerBucket);
  std::vector<std::vector<std::size_t>> members(buckets);
  for (std::size_t i = 0; i < n; ++i) members[path_hash(in[i].path, 0) % buckets].push_back(i);
  std::vector<std::size_t> order(buckets);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return members[a].size() > members[b].size(); });
  seeds.assign(buckets, 0);
  slots.assign(n, n);
  std::vector<bool> taken(n, false);
  for (std::size_t b : order) {
    if (members[b].empty()) break;
    bool placed = false;
    for (std::uint32_t seed = 1; seed < kSeedLimit && !placed; ++seed) {
      std::vector<std::size_t> got;
      for (std::size_t i : members[b]) {
        const std::size_t s = path_hash(in[i].path, seed) % n;
        if (taken[s] || std::find(got.begin(), got.end(), s) != got.end()) break;
        got.push_back(s);
      }
      if (got.size() != members[b].size()) continue;
      for (std::size_t k = 0; k < got.size(); ++k) {
        taken[got[k]] = true;
        slots[got[k]] = members[b][k];
      }
      seeds[b] = seed;
      placed = true;
    }
    if (!placed) return false;
  }
  return true;
}

// A C++ string literal of the bytes, in lines of 32 bytes; octal escapes are
// always three digits, so a digit after one is never read as part of it.
void literal(std::ostringstream& o, std::string_view bytes) {
  o << "\n";
  for (std::size_t i = 0; i < bytes.size(); i += 32) {
    o << "    \"";
    for (std::size_t k = i; k < std::min(bytes.size(), i + 32); ++k) {
      const auto c = static_cast<unsigned char>(bytes[k]);
      if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
        o << static_cast<char>(c);
      } else {
        char esc[5];
        std::snprintf(esc, sizeof esc, "\\%03o", c);
        o << esc;
      }
    }
    o << "\"\n";
  }
  if (bytes.empty()) o << "    \"\"\n";
}

std::string cpp_string(std::string_view text) {
  std::ostringstream o;
  o << '"';
  for (const char c : text) {
    if (c == '"' || c == '\\') o << '\\';
    o << c;
  }
  o << '"';
  return o.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return die("usage: morvalix-bundle-generate <folder> <output.cpp> <namespace> <function>");
  const fs::path root = argv[1];
  const fs::path output = argv[2];
  const std::string ns = argv[3];
  const std::string function = argv[4];

  std::error_code ec;
  std::vector<Input> inputs;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    Input in;
    in.path = "/" + fs::relative(it->path(), root).generic_string();
    if (!read(it->path(), in.bytes)) return die("read " + in.path);
    inputs.push_back(std::move(in));
  }
  if (ec) return die("list " + root.string() + ": " + ec.message());
  std::sort(inputs.begin(), inputs.end(), [](const Input& a, const Input& b) { return a.path < b.path; });

  // Quality 11 takes seconds over a real bundle: an output made from the
  // same inputs, which it names by their digest, is kept as it is.
  std::string all(kFormat);
  all += '\n' + ns + '\n' + function + '\n';
  for (const auto& in : inputs) all += in.path + '\n' + std::to_string(in.bytes.size()) + '\n' + in.bytes;
  const std::string digest_line = "// Inputs: " + hex_sha256(all) + "\n";
  std::string old;
  if (read(output, old) && old.find(digest_line) != std::string::npos) return 0;

  std::vector<std::string> hashes;
  for (auto& in : inputs) {
    in.mime = mime_of(in.path);
    if (!compress(in.bytes, in.compressed)) return die("compress " + in.path);
    if (in.path == "/index.html") hashes = inline_script_hashes(in.bytes);
  }
  std::vector<std::uint32_t> seeds;
  std::vector<std::size_t> slots;
  if (!inputs.empty() && !lay_out(inputs, seeds, slots)) return die("no perfect hash for these paths");

  std::ostringstream o;
  o << "// Generated by morvalix-bundle-generate; do not edit.\n" << digest_line
    << "#include \"apps/desktop/src/bundle/bundle.h\"\n\n"
       "namespace "
    << ns << " {\nnamespace {\n\n";
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    o << "// " << inputs[i].path << "\nconstexpr char kData" << i << "[] =";
    literal(o, inputs[i].compressed);
    o << "    ;\n\n";
  }
  o << "constexpr morvalix::desktop::bundle::File kFiles[] = {\n";
  for (std::size_t slot : slots) {
    const Input& in = inputs[slot];
    o << "    {" << cpp_string(in.path) << ", " << cpp_string(in.mime) << ", {kData" << slot << ", " << in.compressed.size()
      << "}, " << in.bytes.size() << "},\n";
  }
  if (inputs.empty()) o << "    {},\n";
  o << "};\n\nconstexpr std::uint32_t kSeeds[] = {";
  for (std::size_t i = 0; i < seeds.size(); ++i) o << (i ? ", " : "") << seeds[i];
  if (seeds.empty()) o << "0";
  o << "};\n\nconstexpr std::string_view kScriptHashes[] = {";
  for (std::size_t i = 0; i < hashes.size(); ++i) o << (i ? ", " : "") << cpp_string(hashes[i]);
  if (hashes.empty()) o << "\"\"";
  o << "};\n\n}  // namespace\n\n"
       "const morvalix::desktop::bundle::Table& "
    << function
    << "() {\n"
       "  static const morvalix::desktop::bundle::Table table{\n"
       "      std::span<const morvalix::desktop::bundle::File>(kFiles, "
    << inputs.size()
    << "),\n"
       "      std::span<const std::uint32_t>(kSeeds, "
    << seeds.size()
    << "),\n"
       "      std::span<const std::string_view>(kScriptHashes, "
    << hashes.size()
    << ")};\n"
       "  return table;\n}\n\n}  // namespace "
    << ns << "\n";

  const std::string content = o.str();
  if (old == content) return 0;
  const fs::path tmp = output.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) return die("write " + output.string());
  }
  fs::rename(tmp, output, ec);
  if (ec) return die("write " + output.string() + ": " + ec.message());
  return 0;
}
