/*
 * Turns a message and its attributes into one line of text and hands it to the sink, or to
 * standard error when none is set. write drops unwanted debug records first, stamps the local
 * time, lets format_record build the body and only then takes the lock. Values are already text by
 * then, since the Attr constructors convert them.
 */
#include "common/log/log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <mutex>

#include "common/text/text.h"
#include "common/time/time.h"

namespace morvalix::log {

namespace {

// Guards g_sink and keeps lines from mixing. It is held while the sink runs, so a sink must not
// log or call set_sink.
std::mutex g_sink_mu;
std::function<void(std::string_view)> g_sink;
std::atomic<bool> g_debug{false};

const char* level_word(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

bool needs_quote(std::string_view v) {
  // An empty value is quoted so that it shows as key="" and not as a bare key=.
  if (v.empty()) return true;
  for (std::size_t i = 0; i < v.size();) {
    text::Rune r = text::decode_rune(v, i);
    if (!r.valid) return true;
    i += r.len;
    if (r.cp == ' ' || r.cp == '=' || r.cp == '"' || r.cp < 0x21 || r.cp == 0x7F) return true;
    // Beyond ASCII only control characters, the no-break space, the line and paragraph separators
    // and the ideographic space force quotes; U+00E9 (é) stays bare.
    if (r.cp >= 0x80 && (r.cp <= 0xA0 || r.cp == 0x2028 || r.cp == 0x2029 || r.cp == 0x3000)) return true;
  }
  return false;
}

void append_value(std::string& out, std::string_view v) {
  if (needs_quote(v)) {
    out += text::quote(v);
  } else {
    out += v;
  }
}

}  // namespace

Attr::Attr(std::string k, double v) : key(std::move(k)), value(fmt::format("{}", v)) {}
Attr::Attr(std::string k, std::chrono::nanoseconds d) : key(std::move(k)), value(timefmt::duration_text(d)) {}

std::string format_record(Level level, std::string_view message, std::initializer_list<Attr> attrs) {
  std::string line = level_word(level);
  line += ' ';
  line += message;
  for (const Attr& a : attrs) {
    line += ' ';
    line += a.key;
    line += '=';
    append_value(line, a.value);
  }
  return line;
}

void set_debug(bool on) { g_debug.store(on); }

void set_sink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(g_sink_mu);
  g_sink = std::move(sink);
}

void write(Level level, std::string_view message, std::initializer_list<Attr> attrs) {
  if (level == Level::Debug && !g_debug.load()) return;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 print as 2026/12.
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", local.tm_year + 1900, local.tm_mon + 1,
                                 local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  line += format_record(level, message, attrs);
  line += '\n';
  std::lock_guard lock(g_sink_mu);
  if (g_sink) {
    g_sink(line);
    return;
  }
  const char* p = line.data();
  std::size_t left = line.size();
  // A partial write goes on from the first unwritten byte; an error ends the loop and drops the
  // rest of the line.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace morvalix::log
