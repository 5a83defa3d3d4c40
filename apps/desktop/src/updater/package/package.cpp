/*
 * Asks a release feed whether a newer version exists, fetches the offered archive and checks its
 * minisign signature. check fills the address template, collects the JSON answer in memory and
 * lets read_offer choose the version, address and signature. download takes that offer, has
 * write_archive store and hash each chunk, and gives the digest, descriptor and length to verify
 * before the file is handed out. Failures of a check all become ErrCheckFailed, while those of a
 * download or verification also carry a message. The only state shared between calls is the
 * one-time start of libcurl and libsodium.
 */
#include "apps/desktop/src/updater/package/package.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "apps/desktop/src/lifecycle/health/curl_handles.h"
#include "common/buildinfo/buildinfo.h"
#include "common/jsonread/parse.h"
#include "common/semver/semver.h"

namespace morvalix::desktop::updater::package {

namespace {

// 4 MiB, 4194304 bytes: the most a feed answer may hold in memory.
constexpr std::size_t kAnswerLimit = 4u << 20;
constexpr std::size_t kKeyIdBytes = 8;

// Entry points that use either library call this first. call_once lets several threads arrive
// together, and a libsodium that cannot start ends the process, since no signature could be
// checked without it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (sodium_init() < 0) std::abort();
  });
}

Error download_error(std::string message) { return Error(std::move(message)).also(ErrDownloadFailed); }

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // cannot loop forever.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// Case-insensitive percent-encoded braces: "%7B%7Bname%7D%7D".
void replace_encoded(std::string& s, std::string_view name, std::string_view to) {
  // The 12 is four encoded braces of three characters each. For "arch" a match spans 16
  // characters: braces at 0 and 3, the name at 6, braces at 10 and 13. The loop bound keeps all
  // these reads inside the string. Only the hex letters ignore case; the name must match exactly.
  for (std::size_t at = 0; at + 12 + name.size() <= s.size(); ++at) {
    const std::string_view rest(s.data() + at, s.size() - at);
    auto is = [&](std::size_t off, char hex) {
      return rest[off] == '%' && rest[off + 1] == '7' && std::toupper(static_cast<unsigned char>(rest[off + 2])) == hex;
    };
    if (!is(0, 'B') || !is(3, 'B') || rest.substr(6, name.size()) != name || !is(6 + name.size(), 'D') ||
        !is(9 + name.size(), 'D')) {
      continue;
    }
    s.replace(at, 12 + name.size(), to);
    // Together with the loop's ++at this lands just behind the inserted value: 6 characters put in
    // at 10 continue the search at 16.
    at += to.size() - 1;
  }
}

std::optional<std::string> decode_base64(std::string_view text) {
  // Decoded data is never longer than its base64 text, so this size is enough; len then trims it.
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  // White space is skipped. With no end pointer given, libsodium fails on trailing characters it
  // cannot decode instead of stopping there quietly.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \t\r\n",
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// The lines of a minisign file, without their line ends.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // A final line without a line end is kept, and a final line end adds no empty line: "a\r\nb\n"
  // gives "a" and "b". Empty lines in between stay, so line positions hold.
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    start = end + 1;
  }
  return out;
}

struct PublicKey {
  std::string key_id;
  unsigned char key[crypto_sign_PUBLICKEYBYTES];
};

Result<PublicKey> read_public_key(std::string_view encoded) {
  auto file = decode_base64(encoded);
  if (!file) return fail(download_error("public key: not base64"));
  // The key file's second line, or the key line alone.
  const auto lines = lines_of(*file);
  std::optional<std::string> raw;
  // Only the first line that is neither empty nor a comment is tried; anything behind it is
  // ignored.
  for (const auto& line : lines) {
    if (line.starts_with("untrusted comment:") || line.empty()) continue;
    raw = decode_base64(line);
    break;
  }
  // The decoded line is 2 bytes of algorithm, 8 of key id and 32 of key, 42 in all. The exact size
  // check is what makes the memcpy below stay in bounds.
  if (!raw || raw->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES || raw->substr(0, 2) != "Ed") {
    return fail(download_error("public key: not a minisign Ed25519 key"));
  }
  PublicKey k;
  k.key_id = raw->substr(2, kKeyIdBytes);
  std::memcpy(k.key, raw->data() + 2 + kKeyIdBytes, sizeof k.key);
  return k;
}

struct Signature {
  std::string algorithm;
  std::string key_id;
  std::string signature;
  std::string trusted_comment;
  std::string global;
};

Result<Signature> read_signature(std::string_view encoded) {
  auto file = decode_base64(encoded);
  if (!file) return fail(download_error("signature: not base64"));
  const auto lines = lines_of(*file);
  // The lines are taken by position: comment, signature, trusted comment, global signature.
  // Further lines are ignored.
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:")) {
    return fail(download_error("signature: not a minisign signature"));
  }
  constexpr std::string_view kTrusted = "trusted comment: ";
  auto sig = decode_base64(lines[1]);
  auto global = decode_base64(lines[3]);
  // The signature line decodes to 2 + 8 + 64 = 74 bytes and the global one to 64. libsodium is
  // given no lengths for signatures, so they must be settled here.
  if (!sig || sig->size() != 2 + kKeyIdBytes + crypto_sign_BYTES || !lines[2].starts_with(kTrusted) || !global ||
      global->size() != crypto_sign_BYTES) {
    return fail(download_error("signature: not a minisign signature"));
  }
  Signature s;
  s.algorithm = sig->substr(0, 2);
  s.key_id = sig->substr(2, kKeyIdBytes);
  s.signature = sig->substr(2 + kKeyIdBytes);
  s.trusted_comment = lines[2].substr(kTrusted.size());
  s.global = std::move(*global);
  return s;
}

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// A result other than 0 makes libcurl abort the transfer. An unset cancelled function means the
// transfer is never cancelled.
int progress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* o = static_cast<const Options*>(data);
  return o->cancelled && o->cancelled() ? 1 : 0;
}

// The transfer's common options: https only, redirects too.
void secure(CURL* c, const Options& o, const std::string& url) {
  // libcurl calls the progress function only when this is off, so cancelling depends on it.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress);
  // Only the address of o is kept, so the options must outlive the transfer.
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &o);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
  // Bounds the whole transfer, redirects included; the default of 120 seconds becomes 120000.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout.count()));
  // Keeps libcurl from using signals for timeouts, which would not suit a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // libcurl copies string options, so the temporary may end with this statement.
  curl_easy_setopt(c, CURLOPT_USERAGENT, ("morvalix-desktop/" + buildinfo::Version()).c_str());
  if (!o.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, o.ca_file.c_str());
}

struct Body {
  std::string text;
  bool over = false;
};

std::size_t collect_answer(char* data, std::size_t size, std::size_t n, void* out) {
  auto* b = static_cast<Body*>(out);
  // A body of exactly the limit passes; one byte more ends the transfer, because libcurl treats a
  // short return as a write error. The flag tells the caller why.
  if (b->text.size() + size * n > kAnswerLimit) {
    b->over = true;
    return 0;
  }
  b->text.append(data, size * n);
  return size * n;
}

struct Sink {
  int fd = -1;
  std::uint64_t written = 0;
  std::uint64_t limit = 0;
  bool over = false;
  int error = 0;
  crypto_generichash_state hash;
};

// Writes one chunk to the file and adds it to the running hash. Returning 0 stops the transfer,
// and over or error keeps the cause that libcurl's own code would not show.
std::size_t write_archive(char* data, std::size_t size, std::size_t n, void* out) {
  auto* s = static_cast<Sink*>(out);
  const std::size_t len = size * n;
  // Checked before writing, so the file never grows past the limit. With a limit of 0 the first
  // byte is already too much.
  if (s->written + len > s->limit) {
    s->over = true;
    return 0;
  }
  std::size_t done = 0;
  // write may take only part of the chunk or be interrupted, so it goes on from done until all is
  // stored.
  while (done < len) {
    const ssize_t w = ::write(s->fd, data + done, len - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      s->error = errno;
      return 0;
    }
    done += static_cast<std::size_t>(w);
  }
  // Hashed only once the chunk is fully stored, so the digest and written describe the same bytes
  // as the file.
  crypto_generichash_update(&s->hash, reinterpret_cast<const unsigned char*>(data), len);
  s->written += len;
  return len;
}

}  // namespace

std::string_view target() { return "linux"; }

std::string_view arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#else
  return "unknown";
#endif
}

std::string fill(std::string_view url_template, std::string_view current_version) {
  std::string version(current_version);
  // A bare "+" in a query is commonly read as a space: "1.2.0+5" goes out as "1.2.0%2B5".
  replace_all(version, "+", "%2B");
  std::string out(url_template);
  for (auto [name, value] : {std::pair{std::string_view("target"), target()}, {"arch", arch()},
                             {"current_version", std::string_view(version)}}) {
    replace_all(out, "{{" + std::string(name) + "}}", value);
    replace_encoded(out, name, value);
  }
  return out;
}

Result<std::optional<Offer>> read_offer(const json::Ordered& answer, std::string_view current_version) {
  if (!answer.is_object()) return fail(ErrCheckFailed);
  const json::Ordered* version = nullptr;
  // "version" goes first; "name" is used when that is missing or not a string.
  for (const char* key : {"version", "name"}) {
    if (auto it = answer.find(key); it != answer.end() && it->is_string()) {
      version = &*it;
      break;
    }
  }
  if (!version) return fail(ErrCheckFailed);
  auto offered = semver::parse(version->get_ref<const std::string&>());
  auto running = semver::parse(current_version);
  if (!offered || !running) return fail(ErrCheckFailed);

  auto pair_of = [](const json::Ordered& v) -> std::optional<std::pair<std::string, std::string>> {
    if (!v.is_object()) return std::nullopt;
    auto url = v.find("url");
    auto sig = v.find("signature");
    if (url == v.end() || sig == v.end() || !url->is_string() || !sig->is_string()) return std::nullopt;
    return std::pair{url->get<std::string>(), sig->get<std::string>()};
  };
  // A complete pair at the top level wins over "platforms". If either half is missing there, both
  // come from a platform entry, never one from each.
  auto found = pair_of(answer);
  if (!found) {
    if (auto platforms = answer.find("platforms"); platforms != answer.end() && platforms->is_object()) {
      // On x86_64 this tries "linux-x86_64-app" and then "linux-x86_64"; an entry without two
      // strings falls through to the next.
      for (const std::string& key : {std::string(target()) + "-" + std::string(arch()) + "-app",
                                    std::string(target()) + "-" + std::string(arch())}) {
        if (auto p = platforms->find(key); p != platforms->end() && (found = pair_of(*p))) break;
      }
    }
  }
  if (!found) return fail(ErrCheckFailed);
  // The archive's address is where its bytes come from: https alone.
  std::string scheme = found->first.substr(0, found->first.find(':'));
  for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (scheme != "https" || found->first.find("://") == std::string::npos) return fail(ErrCheckFailed);
  // Comes after the other checks, so an answer with an unusable address is an error even when its
  // version is not newer.
  if (!(*offered > *running)) return std::optional<Offer>();
  return std::optional<Offer>(Offer{version->get<std::string>(), found->first, found->second, answer});
}

Result<std::optional<Offer>> check(const Options& o, std::string_view url_template) {
  global_init();
  curlh::Easy h(curl_easy_init());
  if (!h) return fail(ErrCheckFailed);
  CURL* c = h.get();
  secure(c, o, fill(url_template, o.current_version));
  curlh::Headers headers(curl_slist_append(nullptr, "Accept: application/json"));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  Body body;
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_answer);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  // Also covers a timeout, a cancelled transfer and a refused redirect.
  if (curl_easy_perform(c) != CURLE_OK || body.over) return fail(ErrCheckFailed);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Must stand before the range test: 204 lies within 200 to 299, and its empty body would fail as
  // JSON.
  if (status == 204) return std::optional<Offer>();
  if (status < 200 || status > 299) return fail(ErrCheckFailed);
  auto answer = jsonread::parse(body.text);
  if (!answer) return fail(ErrCheckFailed);
  return read_offer(*answer, o.current_version);
}

bool valid_public_key(std::string_view pubkey) {
  global_init();
  return read_public_key(pubkey).has_value();
}

// Two signatures must hold under the same key: one over the archive and one over the trusted
// comment. digest serves the "ED" form, fd and size the "Ed" form, so the caller must pass values
// that describe the same content.
Result<void> verify(std::string_view pubkey, std::string_view signature, const unsigned char (&digest)[64], int fd,
                    std::uint64_t size) {
  global_init();
  auto key = read_public_key(pubkey);
  if (!key) return fail(key.error());
  auto sig = read_signature(signature);
  if (!sig) return fail(sig.error());
  // Comparing the ids first gives a clearer message than a failed signature; the id itself proves
  // nothing.
  if (sig->key_id != key->key_id) return fail(download_error("signature: made with another key"));
  if (sig->algorithm == "ED") {
    if (crypto_sign_verify_detached(bytes(sig->signature), digest, sizeof digest, key->key) != 0) {
      return fail(download_error("signature: does not match the archive"));
    }
  } else if (sig->algorithm == "Ed") {
    // The legacy form signs the bytes themselves: they are read in place.
    void* mapped = size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
    if (size && mapped == MAP_FAILED) return fail(download_error(std::string("archive: map: ") + std::strerror(errno)));
    const int bad = crypto_sign_verify_detached(bytes(sig->signature), static_cast<const unsigned char*>(mapped), size,
                                                key->key);
    if (mapped) ::munmap(mapped, size);
    if (bad != 0) return fail(download_error("signature: does not match the archive"));
  } else {
    return fail(download_error("signature: unknown algorithm"));
  }
  // The trusted comment is signed with the signature: a forged one is refused.
  const std::string signed_text = sig->signature + sig->trusted_comment;
  if (crypto_sign_verify_detached(bytes(sig->global), bytes(signed_text), signed_text.size(), key->key) != 0) {
    return fail(download_error("signature: trusted comment does not verify"));
  }
  return {};
}

Result<Archive> download(const Options& o, const Offer& offer, std::string_view pubkey) {
  global_init();
  if (auto made = fs::mkdir_all(o.updates_dir, 0700); !made) {
    return fail(download_error("updates folder: " + made.error().message()));
  }
  // Unnamed from the start: no other process can open it by a name.
  fs::Fd file(::open(o.updates_dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!file) return fail(download_error(std::string("archive file: ") + std::strerror(errno)));

  curlh::Easy h(curl_easy_init());
  if (!h) return fail(download_error("download: no client"));
  CURL* c = h.get();
  secure(c, o, offer.url);
  curlh::Headers headers(curl_slist_append(nullptr, "Accept: application/octet-stream"));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 0L);
  Sink sink;
  sink.fd = file.get();
  sink.limit = o.limit;
  // Asks for the 64-byte digest without a key; the length must match the one given to the final
  // call and the array verify takes.
  crypto_generichash_init(&sink.hash, nullptr, 0, crypto_generichash_BYTES_MAX);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_archive);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  // Lets libcurl refuse early when the server announces a larger size. The count in write_archive
  // covers answers that announce none.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(o.limit));
  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // The sink's own findings are read before rc, which would only report a general write error for
  // both.
  if (sink.over || rc == CURLE_FILESIZE_EXCEEDED) {
    return fail(download_error("download: archive larger than " + std::to_string(o.limit) + " bytes"));
  }
  if (sink.error) return fail(download_error(std::string("download: write: ") + std::strerror(sink.error)));
  if (rc != CURLE_OK) return fail(download_error(std::string("download: ") + curl_easy_strerror(rc)));
  // An error page passes through the sink like an archive, so the status has to be checked before
  // the signature.
  if (status < 200 || status > 299) {
    return fail(download_error("Download request failed with status: " + std::to_string(status)));
  }
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash_final(&sink.hash, digest, sizeof digest);
  if (auto ok = verify(pubkey, offer.signature, digest, file.get(), sink.written); !ok) return fail(ok.error());
  // Writing left the position at the end; the receiver of the archive reads from the start.
  if (::lseek(file.get(), 0, SEEK_SET) < 0) return fail(download_error(std::string("archive: ") + std::strerror(errno)));
  return Archive{std::move(file), sink.written};
}

}  // namespace morvalix::desktop::updater::package
