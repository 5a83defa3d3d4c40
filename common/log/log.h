// The server's structured log: one line per record on standard error,
//   2026/12/17 05:57:39 INFO listening addr=127.0.0.1:7317 connection_file=/x
// local time to the second, the level word, the lowercase message, then
// key=value attributes, a value quoted when it holds blanks or special
// characters. Safe to call from any thread: a line is written with one write.
#pragma once

#include <chrono>
#include <concepts>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/error/error.h"

namespace morvalix::log {

enum class Level { Debug, Info, Warn, Error };

struct Attr {
  std::string key;
  std::string value;

  Attr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const std::string& v) : key(std::move(k)), value(v) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Attr(std::string k, I v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, double v);
  Attr(std::string k, const Error& e) : key(std::move(k)), value(e.message()) {}
  Attr(std::string k, std::chrono::nanoseconds d);
};

void write(Level level, std::string_view message, std::initializer_list<Attr> attrs);
inline void debug(std::string_view m, std::initializer_list<Attr> a = {}) { write(Level::Debug, m, a); }
inline void info(std::string_view m, std::initializer_list<Attr> a = {}) { write(Level::Info, m, a); }
inline void warn(std::string_view m, std::initializer_list<Attr> a = {}) { write(Level::Warn, m, a); }
inline void error(std::string_view m, std::initializer_list<Attr> a = {}) { write(Level::Error, m, a); }

// Debug records are dropped unless enabled.
void set_debug(bool on);

// Replaces the output (tests); nullptr restores standard error.
void set_sink(std::function<void(std::string_view line)> sink);

// The line body after the time stamp: "INFO msg k=v". Exposed for tests.
std::string format_record(Level level, std::string_view message, std::initializer_list<Attr> attrs);

}  // namespace morvalix::log
