// The updater's platform part: the one release address asked for an offer,
// the offered archive downloaded and its minisign signature checked. The
// archive never lies in memory whole: it streams into an unnamed private
// file (O_TMPFILE, 0600) in the data folder's "updates", hashed with
// BLAKE2b-512 as it comes, and the install later reads that same open file,
// so nothing can swap the verified bytes. Both requests are https only,
// redirects too (at most 5), with a limit for the whole transfer. Blocking;
// any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error/error.h"
#include "common/fs/fs.h"
#include "common/json/json.h"

namespace morvalix::desktop::updater::package {

// The offer could not be had: transport, status, answer or address.
inline constexpr Sentinel ErrCheckFailed{"update check failed"};
// The archive could not be fetched or did not verify; the message says why.
inline constexpr Sentinel ErrDownloadFailed{"update download failed"};

inline constexpr auto kTransferTimeout = std::chrono::seconds(120);
inline constexpr int kMaxRedirects = 5;

// "linux", and this build's machine ("x86_64", "aarch64", ...).
std::string_view target();
std::string_view arch();

struct Offer {
  std::string version;
  std::string url;
  // Base64 of the .minisig text.
  std::string signature;
  // The whole feed answer, for the check's own reading.
  json::Ordered answer;
};

struct Options {
  // The running version: the placeholder's value and the floor of an offer.
  std::string current_version;
  // Tests only: the CA the feed's certificate is checked against.
  std::filesystem::path ca_file;
  std::chrono::milliseconds timeout = kTransferTimeout;
  // Where the archive's unnamed file is made (created 0700).
  std::filesystem::path updates_dir;
  std::uint64_t limit = 0;
  // Polled during a transfer: true ends it (the desktop is closing).
  std::function<bool()> cancelled;
};

// Whether pubkey (base64 of a minisign public key file) can verify anything.
bool valid_public_key(std::string_view pubkey);

// template with "{{target}}", "{{arch}}" and "{{current_version}}" filled,
// written literally or percent-encoded; "+" of the version as "%2B".
std::string fill(std::string_view url_template, std::string_view current_version);

// The offer a feed answer makes: "version" (or "name"), and "url" and
// "signature" at its top level or under "platforms" for this platform; only
// an https address is usable, and only a version above current is offered.
// Nothing when the version is not greater. ErrCheckFailed when unusable.
Result<std::optional<Offer>> read_offer(const json::Ordered& answer, std::string_view current_version);

// GET the filled template (Accept "application/json"): 204 is no offer.
Result<std::optional<Offer>> check(const Options& o, std::string_view url_template);

// The verified archive: the open unnamed file and its length.
struct Archive {
  fs::Fd file;
  std::uint64_t size = 0;
};

// Checks a minisign signature over content whose BLAKE2b-512 digest is
// given; content maps the file for a legacy ("Ed") signature. pubkey is the
// base64 of the public key file, signature the base64 of the .minisig text.
// ErrDownloadFailed with a readable message.
Result<void> verify(std::string_view pubkey, std::string_view signature, const unsigned char (&digest)[64], int fd,
                    std::uint64_t size);

// GET the offer's archive (Accept "application/octet-stream") into a fresh
// unnamed file, at most o.limit bytes, and verify it against pubkey.
Result<Archive> download(const Options& o, const Offer& offer, std::string_view pubkey);

}  // namespace morvalix::desktop::updater::package
