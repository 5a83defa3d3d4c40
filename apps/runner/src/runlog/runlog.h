// The runner's log: plain lines on standard error, each "runner: <text>".
// A line is written with one write call, so lines from different threads do
// not interleave. Any thread may call it.
#pragma once

#include <functional>
#include <string_view>

namespace morvalix::runner::runlog {

// Writes "runner: " + text + "\n".
void line(std::string_view text);
// Writes "runner[<provider> stderr]: " + text + "\n" (a child's standard error).
void child_stderr(std::string_view provider, std::string_view text);

// Writes "runner[<tag>]: " + text + "\n" (a child's answer worth recording).
void tagged(std::string_view tag, std::string_view text);

// Replaces the output with a function that receives each whole line (without
// its newline); an empty function restores standard error. Tests only.
void set_sink(std::function<void(std::string_view)> sink);

}  // namespace morvalix::runner::runlog
