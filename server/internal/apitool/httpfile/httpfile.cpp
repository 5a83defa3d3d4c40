/*
 * Turns the text of request files into request blocks and writes edited blocks back. Bytes are
 * first cut into lines that remember their offsets, the lines are grouped into blocks at "###",
 * and each block's request is then read or recorded as a failure. An edit looks its block up by
 * index, builds new text for that byte span and saves the whole file by renaming a temporary one
 * over it. Since indexes and offsets come from one parse of particular bytes, they must be used
 * with those same bytes.
 */
#include "server/internal/apitool/httpfile/httpfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <optional>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "common/fs/fs.h"
#include "common/ids/ids.h"
#include "common/text/text.h"

namespace morvalix::apitool::httpfile {
namespace {

// Characters that split a request line into words; a run of them counts as one gap.
constexpr std::string_view kSpace = " \t\r\n\v\f";
constexpr std::string_view kDefaultFile = "api/requests.http";
// Compared with the last element of a folder's path, so "sub/build" is skipped just like "build".
constexpr std::array<std::string_view, 7> kSkippedDirs{".git", "node_modules", "dist", ".next",
                                                       "build", "target", "vendor"};
// Folders whose relative path holds this many "/" are not entered.
constexpr long kMaxDirSlashes = 4;

std::string_view trim(std::string_view s) { return text::trim_space(s); }

bool blank(std::string_view s) { return trim(s).empty(); }

// Leading blanks are ignored, so an indented "# x" is a comment too. read_request asks this only
// up to the end of the headers; in a body such lines are plain text.
bool comment(std::string_view s) {
  auto t = trim(s);
  return t.starts_with("#") || t.starts_with("//");
}

// Accepts a method or header name: at least one character, printable ASCII without blanks or
// separators. Braces are separators, so a "{{h}}" placeholder cannot stand in a method or header
// name.
bool token(std::string_view s) {
  constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={}";
  if (s.empty()) return false;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 33 || u > 126 || kSeparators.find(c) != std::string_view::npos) return false;
  }
  return true;
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The returned views point into the argument and are valid only as long as its bytes are.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (true) {
    i = s.find_first_not_of(kSpace, i);
    if (i == std::string_view::npos) break;
    auto j = s.find_first_of(kSpace, i);
    if (j == std::string_view::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// One line as views into the parsed data, which must outlive it. start and stop are byte offsets,
// with stop just past the line ending, so neighbouring lines meet without a gap.
struct SourceLine {
  std::string_view text;  // without its line ending
  std::string_view raw;   // as stored
  std::size_t start = 0;
  std::size_t stop = 0;
};

// Gives each byte to exactly one line: "a\r\nb" becomes raw "a\r\n" at 0 to 3 and "b" at 3 to 4. A
// final newline adds no empty line after it, and empty data gives no lines. Block spans and
// rewrites rely on this full cover.
std::vector<SourceLine> cut_lines(std::string_view data) {
  std::vector<SourceLine> lines;
  lines.reserve(static_cast<std::size_t>(std::count(data.begin(), data.end(), '\n')) + 1);
  std::size_t pos = 0;
  while (pos < data.size()) {
    auto nl = data.find('\n', pos);
    std::size_t stop = nl == std::string_view::npos ? data.size() : nl + 1;
    SourceLine l;
    l.raw = data.substr(pos, stop - pos);
    l.text = l.raw;
    if (l.text.ends_with('\n')) l.text.remove_suffix(1);
    // Checked apart from the newline, so a last line that ends in a bare "\r" loses it from text
    // as well; raw still has it.
    if (l.text.ends_with('\r')) l.text.remove_suffix(1);
    l.start = pos;
    l.stop = stop;
    lines.push_back(l);
    pos = stop;
  }
  return lines;
}

// What a line means inside its block. Names and expectations are recognised anywhere in the block,
// even between headers or in the body, and are taken out before the request is read.
enum class Kind { title, name, expect, content };

// A block as the parser sees it, before and after its request is read.
struct RawBlock {
  std::size_t first = 0;  // line indexes, last inclusive
  std::size_t last = 0;
  // One entry for each line of the block; line i is found at i - first.
  std::vector<Kind> kinds;
  std::string title;
  // When a block has several name lines, the last one wins.
  std::string name;
  std::vector<std::string> expects;
  // Lines a rewrite keeps: title, names, comments before the request line and among headers.
  std::vector<std::size_t> kept;
};

// Expects a trimmed line. A tab after "@name" does not match, and neither does a bare "# @name",
// whose trailing space was trimmed away; both are then ordinary comments.
bool is_name_line(std::string_view t) { return t.starts_with("# @name "); }

// Unlike a name, a bare "# @expect" counts and yields an empty expectation. The blank required
// after the word keeps "# @expected" out.
bool is_expect_line(std::string_view t) {
  return t == "# @expect" || t.starts_with("# @expect ") || t.starts_with("# @expect\t");
}

// Reads the request of a block; false when it does not parse.
bool read_request(const std::vector<SourceLine>& lines, RawBlock& b, apitool::Request& req) {
  // Works on the content lines alone, so an expectation between two headers neither ends the
  // headers nor fails as a header without a colon.
  std::vector<std::size_t> content;
  for (std::size_t i = b.first; i <= b.last; ++i) {
    if (b.kinds[i - b.first] == Kind::content) content.push_back(i);
  }
  std::size_t at = 0;
  // Blank lines and comments may stand before the request line. The comments are noted so that
  // Rewrite can keep them; the blank lines are not.
  while (at < content.size() && (blank(lines[content[at]].text) || comment(lines[content[at]].text))) {
    if (comment(lines[content[at]].text)) b.kept.push_back(content[at]);
    ++at;
  }
  if (at == content.size()) return false;
  auto w = words(lines[content[at]].text);
  // Only this exact version is dropped. "GET /b HTTP/2" keeps three words and fails below.
  if (w.size() > 1 && w.back() == "HTTP/1.1") w.pop_back();
  // A single word is taken as the URL of a GET. Two words need a valid method first, which is
  // stored in upper case.
  if (w.size() == 1) {
    req.method = "GET";
    req.url = std::string(w[0]);
  } else if (w.size() == 2 && token(w[0])) {
    req.method = upper_ascii(w[0]);
    req.url = std::string(w[1]);
  } else {
    return false;
  }
  ++at;
  for (; at < content.size(); ++at) {
    std::string_view text = lines[content[at]].text;
    // The first blank line ends the headers and belongs to neither headers nor body.
    if (blank(text)) break;
    if (comment(text)) {
      b.kept.push_back(content[at]);
      continue;
    }
    // Splits at the first colon, so a value may hold more of them: "Host: h:80" gives "Host" and
    // "h:80".
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    auto name = trim(text.substr(0, colon));
    if (!token(name)) return false;
    req.headers.push_back({std::string(name), std::string(trim(text.substr(colon + 1)))});
  }
  if (at < content.size()) {
    // The body starts after the separating blank line, and blank lines at its end are cut. Content
    // lines "", "", "x", "", "" after the headers therefore give the body "\nx".
    std::size_t from = at + 1;
    std::size_t to = content.size();
    while (to > from && blank(lines[content[to - 1]].text)) --to;
    for (std::size_t k = from; k < to; ++k) {
      const SourceLine& l = lines[content[k]];
      // Inner lines keep their stored endings, so a CRLF body stays CRLF; the last line goes in
      // without its ending.
      req.body += k + 1 == to ? l.text : l.raw;
    }
  }
  return true;
}

std::string request_target(const std::string& url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return url;
  std::string out(parsed->encoded_path());
  if (out.empty()) out = "/";
  if (parsed->has_query()) {
    out += '?';
    out += parsed->encoded_query();
  }
  return out;
}

// Joins the parts in a fixed order, which sets the order of the names: method, URL, body,
// expectations, headers. A variable used only in a header thus comes after one from the body,
// although the header stands first in the file.
std::vector<std::string> vars_of(const apitool::Request& r) {
  std::string text = r.method + " " + r.url + "\n" + r.body + "\n";
  for (std::size_t i = 0; i < r.expect_lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += r.expect_lines[i];
  }
  for (const Header& h : r.headers) text += "\n" + h.name + ":" + h.value;
  return Variables(text);
}

// A parse with what a rewrite needs on top. kept[i] belongs to parsed.blocks[i] and holds indexes
// into lines, whose views need the parsed data to stay alive and unchanged.
struct Detailed {
  Parsed parsed;
  std::vector<SourceLine> lines;
  std::vector<std::vector<std::size_t>> kept;  // per parsed block
};

Detailed parse_detailed(std::string_view file, std::string_view data) {
  Detailed out;
  out.lines = cut_lines(data);
  const auto& lines = out.lines;
  // Growing the list of blocks would move every request already parsed.
  std::size_t separators = 1;
  // One more than the number of separator lines is enough, because text ahead of the first "###"
  // can form a block of its own.
  for (const SourceLine& l : lines) separators += l.text.starts_with("###") ? 1 : 0;
  out.parsed.blocks.reserve(separators);
  out.kept.reserve(separators);
  std::int64_t index = 0;
  std::size_t first = 0;
  while (first < lines.size()) {
    // The search for the end looks at the following line, so a block's own "###" does not close
    // it. The untrimmed text is tested, which leaves an indented " ### y" inside the block.
    std::size_t last = first;
    while (last + 1 < lines.size() && !lines[last + 1].text.starts_with("###")) ++last;
    RawBlock b;
    b.first = first;
    b.last = last;
    for (std::size_t i = first; i <= last; ++i) {
      std::string_view text = lines[i].text;
      std::string_view t = trim(text);
      // Only a block's first line can be a title. Text before the first separator has none.
      if (i == first && text.starts_with("###")) {
        b.kinds.push_back(Kind::title);
        b.title = std::string(trim(text.substr(3)));
        b.kept.push_back(i);
      } else if (is_name_line(t)) {
        b.kinds.push_back(Kind::name);
        b.name = std::string(trim(t.substr(8)));
        b.kept.push_back(i);
      } else if (is_expect_line(t)) {
        b.kinds.push_back(Kind::expect);
        // Skips the nine characters of "# @expect"; "# @expect status == 200" leaves "status ==
        // 200". These lines are not put into kept, as render writes the expectations anew.
        b.expects.emplace_back(trim(t.substr(9)));
      } else {
        b.kinds.push_back(Kind::content);
      }
    }
    first = last + 1;

    bool any = false;
    for (std::size_t i = b.first; i <= b.last; ++i) {
      if (b.kinds[i - b.first] == Kind::content && !blank(lines[i].text) && !comment(lines[i].text)) any = true;
    }
    if (!any) continue;  // no request here: no index, no failure

    Block block;
    apitool::Request& req = block.request;
    if (!read_request(lines, b, req)) {
      // A failed block still uses up an index, so the identifiers of later blocks do not shift
      // when one breaks. With a broken second block of three, the good ones are #0 and #2.
      out.parsed.failures.push_back({std::string(file), static_cast<std::int64_t>(b.first + 1), "api_parse_failed"});
      ++index;
      continue;
    }
    req.id = fmt::format("{}#{}", file, index);
    req.file = std::string(file);
    req.index = index++;
    req.name = b.name;
    req.line = static_cast<std::int64_t>(b.first + 1);
    req.end = static_cast<std::int64_t>(b.last + 1);
    req.expects = static_cast<std::int64_t>(b.expects.size());
    req.expect_lines = b.expects;
    // The first non-empty choice wins: the text after "###", then the name, then method and
    // target, as in "GET /a".
    req.title = !b.title.empty() ? b.title : !b.name.empty() ? b.name : req.method + " " + request_target(req.url);
    req.vars = vars_of(req);
    block.start = lines[b.first].start;
    block.stop = lines[b.last].stop;
    // Title and name lines were noted first and comments later by read_request. Sorting restores
    // file order: title 0, comment 1, name 2 arrive as 0, 2, 1.
    std::sort(b.kept.begin(), b.kept.end());
    out.parsed.blocks.push_back(std::move(block));
    out.kept.push_back(std::move(b.kept));
  }
  return out;
}

// Writes a request in the form read_request takes back: request line, headers, blank line, body,
// expectations. in.title is not used here; Append writes it itself and Rewrite keeps the old title
// line.
std::string render(const Input& in, std::string_view eol) {
  std::string out = in.method.empty() ? "GET" : upper_ascii(in.method);
  out += ' ';
  out += in.url;
  out += eol;
  for (const Header& h : in.headers) {
    out += h.name;
    out += ": ";
    out += h.value;
    out += eol;
  }
  // Written even without a body, so a request with neither headers nor body ends in two line
  // endings.
  out += eol;
  if (!in.body.empty()) {
    for (std::size_t i = 0; i < in.body.size(); ++i) {
      char c = in.body[i];
      // Drops the "\r" of a CRLF pair, and the "\n" that follows then writes eol. Both kinds of
      // line break in the body thus become the file's own, while a lone "\r" is copied.
      if (c == '\r' && i + 1 < in.body.size() && in.body[i + 1] == '\n') continue;
      if (c == '\n') {
        out += eol;
      } else {
        out += c;
      }
    }
    out += eol;
  }
  for (const std::string& e : in.expect_lines) {
    out += "# @expect ";
    out += e;
    out += eol;
  }
  return out;
}

// One CRLF anywhere selects CRLF for the new lines. Empty text gives "\n".
std::string_view eol_of(std::string_view text) { return text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n"; }

// The root itself may be a link, as O_NOFOLLOW is not set here.
morvalix::Result<fs::Fd> open_root(const std::string& dir) {
  fs::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(errno_error("open " + dir, errno));
  return fd;
}

// The file's bytes; the error keeps errno so Append can tell a missing file.
morvalix::Result<std::string> read_beneath(const std::string& dir, const std::string& name) {
  auto root = open_root(dir);
  if (!root) return fail(root.error());
  return read_at(root->get(), name);
}

// Turns an ended context into a failed result, so callers can stop before touching the disk.
morvalix::Result<void> live(const Context& ctx) {
  if (auto err = ctx.err()) return fail(*err);
  return {};
}

// Opens (creating as needed, 0755) each folder of `parts` beneath the root,
// never following a link.
morvalix::Result<fs::Fd> open_parents(int root_fd, const std::vector<std::string_view>& parts) {
  // Works on a duplicate, so the result is owned apart from the root. With no parts, the duplicate
  // of the root is what comes back.
  fs::Fd cur(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (!cur) return fail(errno_error("dup", errno));
  for (std::string_view part : parts) {
    std::string p(part);
    // An existing entry is fine at this point; the open below then insists on a real folder.
    // Folders made here stay even if a later step of the save fails.
    if (::mkdirat(cur.get(), p.c_str(), 0755) != 0 && errno != EEXIST) return fail(errno_error("mkdir", errno));
    fs::Fd next(::openat(cur.get(), p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return fail(errno_error("open folder", errno));
    cur = std::move(next);
  }
  return cur;
}

// ".http-", the hex of a fresh random identifier (52 digits) and ".tmp".
std::string temp_name() {
  std::string name = ".http-";
  for (char c : ids::newID()) name += fmt::format("{:02x}", static_cast<unsigned char>(c));
  // The name does not end in ".http", so Scan will not list a temporary file while a save is
  // running.
  return name + ".tmp";
}

morvalix::Result<void> save_inner(const Context& ctx, const std::string& dir, const std::string& name,
                                  std::string_view data) {
  auto root = open_root(dir);
  if (!root) return fail(root.error());
  std::vector<std::string_view> parts;
  std::string_view rest = name;
  // Splits "x/y/z.http" into the folders "x" and "y" and the base name "z.http". Everything after
  // this works relative to the opened folder instead of walking the path again.
  for (auto slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
    parts.push_back(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
  }
  std::string base(rest);
  auto folder = open_parents(root->get(), parts);
  if (!folder) return fail(folder.error());
  mode_t mode = 0644;
  struct stat st{};
  // The entry itself is examined, so a link shows up as a link and is refused. Without this check
  // the rename would replace the link with a regular file.
  if (::fstatat(folder->get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode)) return fail(std::string("target is not a regular file"));
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return fail(errno_error("stat", errno));
  }
  const std::string tmp = temp_name();
  // Created in the target's own folder so that the rename stays within one directory. O_EXCL makes
  // the open fail rather than reuse an existing file.
  fs::Fd out(::openat(folder->get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out) return fail(errno_error("create temporary file", errno));
  // Each exit between creating the temporary file and a successful rename must go through here, or
  // the file is left behind. The error argument is built before the unlink runs, so errno is read
  // in time.
  auto failed = [&](morvalix::Error e) -> morvalix::Result<void> {
    ::unlinkat(folder->get(), tmp.c_str(), 0);
    return fail(std::move(e));
  };
  // The umask must not narrow the bits the file had.
  if (::fchmod(out.get(), mode) != 0) return failed(errno_error("chmod", errno));
  std::size_t done = 0;
  // write may take only part of the data, so the loop goes on from done; an interrupted call is
  // simply repeated.
  while (done < data.size()) {
    ssize_t n = ::write(out.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno_error("write", errno));
    done += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename, so that after a crash the final name does not stand for
  // content that never reached the disk.
  if (::fsync(out.get()) != 0) return failed(errno_error("fsync", errno));
  // Closed by hand because an error from close would otherwise go unnoticed; release keeps the
  // descriptor from being closed a second time.
  if (::close(out.release()) != 0) return failed(errno_error("close", errno));
  // The last point where a cancel still leaves the old file in place.
  if (auto err = ctx.err()) return failed(*err);
  if (::renameat(folder->get(), tmp.c_str(), folder->get(), base.c_str()) != 0) {
    return failed(errno_error("rename", errno));
  }
  ::fsync(folder->get());
  return {};
}

}  // namespace

morvalix::Result<std::string> read_at(int root_fd, const std::string& name) {
  // O_NONBLOCK keeps the open from hanging on a named pipe, which the regular file check then
  // turns away.
  auto fd = fs::open_beneath(root_fd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, fs::Links::inside);
  if (!fd) return fail(fd.error());
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return fail(errno_error("stat " + name, errno));
  if (!S_ISREG(st.st_mode)) return fail(std::string("not a regular file"));
  if (static_cast<std::size_t>(st.st_size) > kMaxFileBytes) return fail(std::string("file too large"));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_error("read " + name, errno));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked again while reading, as the file can grow after its size was taken.
    if (out.size() > kMaxFileBytes) return fail(std::string("file too large"));
  }
  return out;
}

// Collects the distinct trimmed names between "{{" and the next "}}", in order of first use. An
// unclosed "{{" ends the search, "{{}}" gives an empty name, and a second "{{" before the close is
// part of the name: "{{a {{b}}" gives "a {{b".
std::vector<std::string> Variables(std::string_view text) {
  std::vector<std::string> names;
  std::size_t pos = 0;
  while (true) {
    auto open = text.find("{{", pos);
    if (open == std::string_view::npos) break;
    auto close = text.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    std::string name(trim(text.substr(open + 2, close - open - 2)));
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    pos = close + 2;
  }
  return names;
}

// Passes on just the blocks and failures; the line views into data are dropped with the rest.
Parsed Parse(std::string_view file, std::string_view data) { return parse_detailed(file, data).parsed; }

bool valid_file(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.back() == '/') return false;
  if (name.find('\\') != std::string_view::npos || !name.ends_with(".http")) return false;
  // Checks each element between slashes: "a//b.http" stops at the empty second one. After the last
  // element pos is one past the size, which ends the loop.
  std::size_t pos = 0;
  while (pos <= name.size()) {
    auto slash = name.find('/', pos);
    if (slash == std::string_view::npos) slash = name.size();
    auto part = name.substr(pos, slash - pos);
    if (part.empty() || part == "." || part == "..") return false;
    pos = slash + 1;
  }
  return true;
}

morvalix::Result<Ref> ID(std::string_view id) {
  // The last "#" divides, since a path may contain one: "x#y/a.http#12" is file "x#y/a.http",
  // index 12.
  auto hash = id.rfind('#');
  if (hash == std::string_view::npos) return fail(make_error(ErrRequestNotFound));
  std::string_view num = id.substr(hash + 1);
  bool negative = false;
  // from_chars accepts no plus sign, so a sign is cut off first. "+3" then gives 3, "-1" is
  // refused and "-0" passes as 0.
  if (!num.empty() && (num.front() == '+' || num.front() == '-')) {
    negative = num.front() == '-';
    num.remove_prefix(1);
  }
  std::int64_t index = 0;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), index);
  // Comparing end with the end of the text refuses trailing characters as in "3x", and ec covers
  // numbers too large for the type. A bad index is reported before the file name is looked at.
  if (num.empty() || ec != std::errc() || end != num.data() + num.size() || (negative && index != 0)) {
    return fail(make_error(ErrRequestNotFound));
  }
  std::string_view file = id.substr(0, hash);
  if (!valid_file(file)) return fail(make_error(ErrFileNotFound));
  return Ref{std::string(file), index};
}

morvalix::Result<std::string> Read(const Context& ctx, const std::string& dir, const std::string& name) {
  if (auto ok = live(ctx); !ok) return fail(ok.error());
  if (!valid_file(name)) return fail(make_error(ErrFileNotFound));
  auto data = read_beneath(dir, name);
  // Whatever the reason, including a file that is too large, the caller sees the file as not
  // found.
  if (!data) return fail(make_error(ErrFileNotFound));
  return data;
}

morvalix::Result<Found> Find(const Context& ctx, const std::string& dir, std::string_view id) {
  auto ref = ID(id);
  if (!ref) return fail(ref.error());
  auto data = Read(ctx, dir, ref->file);
  if (!data) return fail(data.error());
  Parsed parsed = Parse(ref->file, *data);
  for (Block& b : parsed.blocks) {
    // The bytes go back along with the block, because start and stop are valid for exactly these
    // bytes.
    if (b.request.index == ref->index) return Found{std::move(b), std::move(*data)};
  }
  // Blocks and failures together use each index once. With two blocks and one failure, #3 is
  // beyond the end, while an index below 3 that matched no block belongs to the failed one.
  if (static_cast<std::size_t>(ref->index) >= parsed.blocks.size() + parsed.failures.size()) {
    return fail(make_error(ErrRequestNotFound));
  }
  return fail(make_error(ErrParseFailed));
}

// Refuses input that would change the structure of the file once written: a line break in a
// header, title or expectation would start a line of its own.
morvalix::Result<void> Validate(const Input& in) {
  auto bad = [] { return fail(make_error(ErrParseFailed)); };
  if (!in.method.empty() && !token(in.method)) return bad();
  // The URL must stay one word, as the request line is split at blanks when read back.
  if (blank(in.url) || in.url.find_first_of("\r\n \t") != std::string::npos) return bad();
  if (has_line_break(in.title)) return bad();
  for (const Header& h : in.headers) {
    if (!token(h.name) || has_line_break(h.value)) return bad();
  }
  for (const std::string& e : in.expect_lines) {
    if (has_line_break(e)) return bad();
  }
  std::string_view body = in.body;
  // Tests the start of each body line, where "###" would open a new block. "x\n## y" passes and
  // "a\n### b" does not.
  for (std::size_t pos = 0; pos <= body.size();) {
    auto nl = body.find('\n', pos);
    if (body.substr(pos).starts_with("###")) return bad();
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return {};
}

morvalix::Result<void> save(const Context& ctx, const std::string& dir, const std::string& name,
                            std::string_view data) {
  // A context that has already ended returns its own error here; one that ends during save_inner
  // comes back as ErrSaveFailed. Rewrite and Append have checked the name with valid_file before
  // they call this.
  if (auto ok = live(ctx); !ok) return fail(ok.error());
  if (!save_inner(ctx, dir, name, data)) return fail(make_error(ErrSaveFailed));
  return {};
}

morvalix::Result<apitool::Request> Rewrite(const Context& ctx, const std::string& dir, std::string_view id,
                                           const Input& in) {
  if (auto ok = Validate(in); !ok) return fail(ok.error());
  auto found = Find(ctx, dir, id);
  if (!found) return fail(found.error());
  const Block& block = found->block;
  // line and end are the position the caller last saw, with 0 for "not given". A mismatch means
  // the block has moved or changed size, so the edit is refused with 409 instead of overwriting
  // another state.
  if ((in.line != 0 && in.line != block.request.line) || (in.end != 0 && in.end != block.request.end)) {
    return fail(make_error(ErrRequestNotFound, "", 409));
  }
  const std::string& data = found->data;
  // Parsed again because Find does not return the kept lines. The lines are views into
  // found->data, which must stay untouched until the new text is built.
  Detailed detail = parse_detailed(block.request.file, data);
  std::string_view old = std::string_view(data).substr(block.start, block.stop - block.start);
  std::string_view eol = eol_of(old);

  const std::vector<std::size_t>* kept = nullptr;
  for (std::size_t i = 0; i < detail.parsed.blocks.size(); ++i) {
    // Matched by index, not by position: a failed block has an index but no entry in blocks.
    if (detail.parsed.blocks[i].request.index == block.request.index) kept = &detail.kept[i];
  }
  std::string fresh;
  if (kept != nullptr) {
    for (std::size_t i : *kept) fresh += detail.lines[i].raw;
  }
  // A kept line can be the file's last and have no line ending; without this the request line
  // would be joined to it.
  if (!fresh.empty() && !fresh.ends_with('\n')) fresh += eol;
  fresh += render(in, eol);
  // A block that ended without a line break, which can only be the last in the file, gets none
  // after the edit either.
  if (!old.ends_with('\n') && fresh.ends_with(eol)) fresh.resize(fresh.size() - eol.size());

  std::string next = data.substr(0, block.start) + fresh + data.substr(block.stop);
  if (auto ok = save(ctx, dir, block.request.file, next); !ok) return fail(ok.error());
  // Reads the file back so the result is the request as stored. An error from here comes after the
  // save, so the file has already changed.
  auto again = Find(ctx, dir, id);
  if (!again) return fail(again.error());
  return std::move(again->block.request);
}

morvalix::Result<apitool::Request> Append(const Context& ctx, const std::string& dir, std::string file,
                                          const Input& in) {
  if (file.empty()) file = kDefaultFile;
  if (!valid_file(file)) return fail(make_error(ErrFileNotFound));
  if (auto ok = Validate(in); !ok) return fail(ok.error());
  if (auto ok = live(ctx); !ok) return fail(ok.error());
  std::string text;
  if (auto data = read_beneath(dir, file)) {
    text = std::move(*data);
  } else if (data.error().code() != ENOENT) {
    return fail(make_error(ErrFileNotFound));
  }
  std::string_view eol = eol_of(text);
  // First ends an unfinished last line, then adds one blank line as a gap: "GET /a" becomes "GET
  // /a\n\n" before the new "###".
  if (!text.empty() && !text.ends_with('\n')) text += eol;
  if (!text.empty()) text += eol;
  // Without a title the method and URL are used; trimming removes the leading space that an empty
  // method leaves.
  std::string title(trim(in.title.empty() ? upper_ascii(in.method) + " " + in.url : in.title));
  text += "### " + title;
  text += eol;
  text += render(in, eol);
  if (auto ok = save(ctx, dir, file, text); !ok) return fail(ok.error());
  // Parses the text just saved without reading the file again. The new request was added at the
  // end, so it is the last block.
  Parsed parsed = Parse(file, text);
  if (parsed.blocks.empty()) return fail(make_error(ErrParseFailed));
  return std::move(parsed.blocks.back().request);
}

morvalix::Result<std::vector<std::string>> Scan(const Context& ctx, const std::string& dir) {
  if (auto ok = live(ctx); !ok) return fail(ok.error());
  auto root = open_root(dir);
  if (!root) return fail(make_error(ErrInternal));
  std::vector<std::string> found;
  std::optional<morvalix::Error> stopped;
  auto walked = fs::walk_beneath(root->get(), [&](const std::string& rel, const struct stat& st) {
    if (auto err = ctx.err()) {
      // The callback can only tell the walk to stop, so the reason is stored outside and looked at
      // first afterwards; a cancel is then not reported as ErrInternal.
      stopped = *err;
      return fs::Walk::stop;
    }
    if (S_ISDIR(st.st_mode)) {
      std::string_view base = rel;
      if (auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
      bool skipped = std::find(kSkippedDirs.begin(), kSkippedDirs.end(), base) != kSkippedDirs.end();
      // "a/b/c/d" has three slashes and is entered, so "a/b/c/d/e.http" is found. The folder
      // "a/b/c/d/e" has four and is pruned.
      return skipped || std::count(rel.begin(), rel.end(), '/') >= kMaxDirSlashes ? fs::Walk::prune : fs::Walk::go;
    }
    // The ending is compared with its case, so "A.HTTP" is not listed.
    if (S_ISREG(st.st_mode) && rel.ends_with(".http")) found.push_back(rel);
    return fs::Walk::go;
  });
  if (stopped) return fail(*stopped);
  if (!walked) return fail(make_error(ErrInternal));
  std::sort(found.begin(), found.end());
  // Cut after sorting, so the names kept are the first in byte order and do not depend on the
  // order of the walk.
  if (found.size() > kMaxFiles) found.resize(kMaxFiles);
  return found;
}

}  // namespace morvalix::apitool::httpfile
