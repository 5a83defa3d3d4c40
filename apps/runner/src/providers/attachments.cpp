/*
 * Turns a run's attachments and text fields into the text sent to a coding tool. Files go through
 * one checked open, shared by check and read, and each failure comes back as a value that names
 * the attachment. turn_text reads its files first and only then assembles the sections in a fixed
 * order, so a bad file yields no partial text. The Base64 encoder stands apart and works on bytes
 * already in memory.
 */
#include "apps/runner/src/providers/attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/text/text.h"

namespace morvalix::runner::providers::attachments {

contract::Failure unreadable(const contract::RunAttachment& a, std::string_view reason) {
  return contract::Failure{"attachment_unreadable", a.name + ": " + std::string(reason)};
}

namespace {

// Closes the descriptor on each early return. open_checked sets fd to -1 to hand the descriptor to
// its caller; the close of -1 then fails without effect.
struct Closer {
  int fd;
  ~Closer() { ::close(fd); }
};

// Opens the file and checks it through the open descriptor. O_NONBLOCK, so a
// FIFO in its place is refused instead of waiting for a writer.
std::variant<int, contract::Failure> open_checked(const contract::RunAttachment& a, std::uint64_t limit) {
  const int fd = ::open(a.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return unreadable(a, "cannot open");
  Closer closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return unreadable(a, "cannot stat");
  if (!S_ISREG(st.st_mode)) return unreadable(a, "not a file");
  // A file of exactly limit bytes is accepted; one byte more is refused.
  if (static_cast<std::uint64_t>(st.st_size) > limit) return unreadable(a, "too large");
  closer.fd = -1;
  return fd;
}

}  // namespace

std::optional<contract::Failure> check(const contract::RunAttachment& a, std::uint64_t limit) {
  auto fd = open_checked(a, limit);
  if (auto* f = std::get_if<contract::Failure>(&fd)) return *f;
  ::close(std::get<int>(fd));
  return std::nullopt;
}

// The file's bytes, checked through the open file so a swap after the check
// cannot slip a larger or different file in.
std::variant<std::string, contract::Failure> read(const contract::RunAttachment& a, std::uint64_t limit) {
  auto opened = open_checked(a, limit);
  if (auto* f = std::get_if<contract::Failure>(&opened)) return *f;
  const int fd = std::get<int>(opened);
  Closer closer{fd};
  std::string bytes;
  char buf[64 * 1024];
  // The size check was made before reading, so the loop bounds itself again: a file that grows
  // meanwhile is cut at limit. A 1 MiB file at the text limit takes at least 16 reads of 64 KiB.
  while (bytes.size() < limit) {
    const ssize_t n = ::read(fd, buf, std::min<std::uint64_t>(sizeof buf, limit - bytes.size()));
    // A signal interrupted the read before any byte arrived; the same read is tried again rather
    // than reported as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable(a, "read failed");
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return bytes;
}

namespace {

bool blank(std::string_view s) { return text::trim_space(s).empty(); }

// Only a line that begins with exactly "- [M" counts, so an indented label or one in the middle of
// a sentence does not switch the citation instruction on.
bool labelled(std::string_view memory) {
  while (!memory.empty()) {
    const auto nl = memory.find('\n');
    std::string_view line = memory.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("- [M")) return true;
    if (nl == std::string_view::npos) break;
    memory.remove_prefix(nl + 1);
  }
  return false;
}

}  // namespace

std::variant<std::string, contract::Failure> turn_text(const contract::RunStart& run, bool memory_tools) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& a : run.attachments) {
    // Other kinds of attachment are skipped here without being opened, so they cannot make this
    // call fail.
    if (a.kind != contract::AttachmentKind::text) continue;
    auto bytes = read(a, kTextAttachmentBytes);
    if (auto* f = std::get_if<contract::Failure>(&bytes)) return *f;
    if (!text::valid_utf8(std::get<std::string>(bytes))) return unreadable(a, "not UTF-8");
    files.emplace_back(a.name, std::move(std::get<std::string>(bytes)));
  }
  std::string block;
  if (run.memory && !blank(*run.memory)) {
    block = std::string(kMemoryHeader);
    if (labelled(*run.memory)) block += "\n" + std::string(kCitationInstruction);
    block += "\n" + *run.memory;
    if (memory_tools) block += "\n\n" + std::string(kMemoryToolGuidance);
  } else if (memory_tools) {
    // With no usable notes the header and the citation instruction are left out, but the guidance
    // still tells the tool that memory can be searched.
    block = std::string(kMemoryToolGuidance);
  }
  std::string out;
  if (!block.empty()) out += block + std::string(kSectionSeparator);
  if (run.context && !blank(*run.context)) {
    out += std::string(kContextHeader) + "\n" + *run.context + std::string(kSectionSeparator);
  }
  out += run.text;
  for (auto& [name, contents] : files) {
    std::string shown = name;
    // The name stands inside double quotes in the tag below, so a quote in it would end the
    // attribute early: a"b.txt is shown as a'b.txt.
    std::replace(shown.begin(), shown.end(), '"', '\'');
    out += "\n\n<attachment name=\"" + shown + "\">\n" + contents + "\n</attachment>";
  }
  return out;
}

std::optional<std::string_view> citation_instruction(const contract::RunStart& run) {
  if (run.memory && labelled(*run.memory)) return kCitationInstruction;
  return std::nullopt;
}

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // The length is rounded up to whole groups of three: 4 input bytes give (4 + 2) / 3 * 4 = 8
  // characters.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The cast to an unsigned byte comes first, since a plain char of 0x80 or above may be
    // negative and would set the high bits of n.
    const auto n = (std::uint32_t(std::uint8_t(in[i])) << 16) | (std::uint32_t(std::uint8_t(in[i + 1])) << 8) |
                   std::uint8_t(in[i + 2]);
    for (int s : {18, 12, 6, 0}) out += kAlphabet[(n >> s) & 63];
  }
  if (const std::size_t rest = in.size() - i; rest > 0) {
    // The last one or two bytes are padded with zero bits. "M" is 77, which gives the indexes 19
    // and 16 and so "TQ=="; "Ma" gives "TWE=".
    std::uint32_t n = std::uint32_t(std::uint8_t(in[i])) << 16;
    if (rest == 2) n |= std::uint32_t(std::uint8_t(in[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace morvalix::runner::providers::attachments
