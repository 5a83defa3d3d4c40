// What a terminal keeps of its output: the replay buffer a new view starts
// from, the UTF-8 carry that keeps a character split across two reads in one
// piece, and the scanner for the shell integration's marks (OSC 7, the
// working folder; OSC 133, prompt and command). None of them locks: the
// session that owns them holds its own lock around every use.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace morvalix::desktop::terminal {

inline constexpr std::size_t kReplayLimit = 1024 * 1024;

// The last output up to the limit, cut so that it begins at the start of a
// line (a single line longer than the limit is cut inside it, at a character
// boundary).
class Replay {
 public:
  explicit Replay(std::size_t limit = kReplayLimit) : limit_(limit) {}
  void append(std::string_view bytes);
  std::string_view view() const { return std::string_view(buf_).substr(start_); }

 private:
  std::size_t limit_;
  // Bytes before start_ are already cut; they are dropped in one move once
  // they outgrow the limit, so a steady stream costs no move per read.
  std::string buf_;
  std::size_t start_ = 0;
};

// The length of the longest prefix of bytes that does not end inside a UTF-8
// sequence; the rest (at most three bytes) waits for the next read.
std::size_t complete_prefix(std::string_view bytes);

// The marks of the shell integration, read from the output as it streams.
// A mark split across reads is kept until its end arrives; one that grows
// past a bound is given up.
class Marks {
 public:
  struct Change {
    std::optional<std::string> cwd;
    std::optional<bool> busy;
  };
  // Scans bytes; what the marks in them changed.
  Change feed(std::string_view bytes);

 private:
  void finish(Change& out);
  enum class State { text, escape, osc, osc_escape };
  State state_ = State::text;
  std::string osc_;
};

// The folder of an OSC 7 "file://host/path" address, percent escapes decoded;
// nothing for any other form.
std::optional<std::string> file_url_path(std::string_view url);

}  // namespace morvalix::desktop::terminal
