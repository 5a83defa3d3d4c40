#include "apps/desktop/src/terminal/output.h"

#include <cstring>

namespace morvalix::desktop::terminal {

namespace {

// An OSC longer than this is no mark of ours (a title, a hyperlink): it is
// dropped rather than kept growing.
constexpr std::size_t kMarkLimit = 4096;
constexpr char kEsc = '\x1b';
constexpr char kBel = '\x07';

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void Replay::append(std::string_view bytes) {
  buf_.append(bytes);
  const std::size_t kept = buf_.size() - start_;
  if (kept > limit_) {
    // The first byte that must go is at cut; the kept part begins after the
    // first line end at or after the byte before it.
    const std::size_t cut = buf_.size() - limit_;
    const std::size_t nl = buf_.find('\n', cut - 1);
    if (nl != std::string::npos) {
      start_ = nl + 1;
    } else {
      std::size_t at = cut;
      while (at < buf_.size() && continuation(static_cast<unsigned char>(buf_[at]))) ++at;
      start_ = at;
    }
  }
  if (start_ > limit_) {
    buf_.erase(0, start_);
    start_ = 0;
  }
}

std::size_t complete_prefix(std::string_view bytes) {
  const std::size_t n = bytes.size();
  std::size_t i = n;
  // Back over at most three continuation bytes to the lead byte.
  while (i > 0 && n - i < 3 && continuation(static_cast<unsigned char>(bytes[i - 1]))) --i;
  if (i == 0) return n;
  const auto lead = static_cast<unsigned char>(bytes[i - 1]);
  std::size_t len = 1;
  if ((lead & 0xE0) == 0xC0) {
    len = 2;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4;
  } else {
    return n;  // ASCII or a byte no sequence starts with: nothing to wait for
  }
  return (i - 1) + len > n ? i - 1 : n;
}

Marks::Change Marks::feed(std::string_view bytes) {
  Change out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    switch (state_) {
      case State::text: {
        const void* esc = std::memchr(bytes.data() + i, kEsc, bytes.size() - i);
        if (!esc) return out;
        i = static_cast<std::size_t>(static_cast<const char*>(esc) - bytes.data()) + 1;
        state_ = State::escape;
        break;
      }
      case State::escape:
        state_ = bytes[i] == ']' ? State::osc : State::text;
        if (bytes[i] == kEsc) state_ = State::escape;
        osc_.clear();
        ++i;
        break;
      case State::osc: {
        const char c = bytes[i++];
        if (c == kBel) {
          finish(out);
          state_ = State::text;
        } else if (c == kEsc) {
          state_ = State::osc_escape;
        } else if (osc_.size() < kMarkLimit) {
          osc_.push_back(c);
        }
        break;
      }
      case State::osc_escape:
        // ESC \ ends the string; any other ESC starts a new sequence.
        if (bytes[i] == '\\') {
          finish(out);
          state_ = State::text;
          ++i;
        } else {
          state_ = State::escape;
        }
        break;
    }
  }
  return out;
}

void Marks::finish(Change& out) {
  if (osc_.size() >= kMarkLimit) return;
  const std::string_view s = osc_;
  if (s.starts_with("7;")) {
    if (auto p = file_url_path(s.substr(2))) out.cwd = std::move(*p);
  } else if (s.starts_with("133;") && s.size() >= 5) {
    switch (s[4]) {
      case 'C':
        out.busy = true;
        break;
      case 'A':
      case 'D':
        out.busy = false;
        break;
      default:
        break;
    }
  }
}

std::optional<std::string> file_url_path(std::string_view url) {
  constexpr std::string_view kScheme = "file://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  url.remove_prefix(kScheme.size());
  const auto slash = url.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  url.remove_prefix(slash);
  std::string out;
  out.reserve(url.size());
  for (std::size_t i = 0; i < url.size(); ++i) {
    if (url[i] == '%' && i + 2 < url.size()) {
      const int hi = hex(url[i + 1]);
      const int lo = hex(url[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(url[i]);
  }
  return out;
}

}  // namespace morvalix::desktop::terminal
