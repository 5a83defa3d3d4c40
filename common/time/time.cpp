/*
 * Turns nanosecond times and durations into text and reads RFC 3339 text back. The writers share
 * one path: split cuts a time into date, time of day and nanoseconds, base lays out the first 19
 * characters, and the caller adds the fraction and the zone mark. Reading has two stages, so that
 * is_rfc3339 can accept a year which parse_rfc3339 then refuses as outside the clock's range. The
 * functions keep no state between calls.
 */
#include "common/time/time.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <optional>

namespace morvalix::timefmt {

using namespace std::chrono;

Time now() { return time_point_cast<nanoseconds>(Clock::now()); }

namespace {

struct Parts {
  year_month_day ymd;
  hh_mm_ss<seconds> hms;
  long long nanos;
};

// Both floors round towards the past, so the parts stay non-negative before 1970. One nanosecond
// before the epoch gives second -1, day -1, 23:59:59 and 999999999 nanoseconds; a plain truncating
// cast would give second 0 and a fraction of -1.
Parts split(Time t) {
  auto secs = floor<seconds>(t);
  auto days = floor<std::chrono::days>(secs);
  long long nanos = (t - secs).count();
  return {year_month_day(days), hh_mm_ss<seconds>(secs - days), nanos};
}

// Writes n (0 <= n < 10^width) as exactly width digits.
void put_digits(char* at, long long n, int width) {
  // Filled from the right, so short numbers get leading zeros: 7 in width 2 becomes "07". Digits
  // beyond the width would be dropped silently, hence the precondition.
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + n % 10);
    n /= 10;
  }
}

constexpr std::size_t kBase = 19;      // "2006-01-02T15:04:05"
constexpr std::size_t kFraction = 11;  // ".999999999Z"

// Every event carries a time written here, so the digits are put in place
// rather than formatted. A nanosecond time lies between the years 1677 and
// 2262: the year always has four digits.
std::string base(const Parts& p) {
  const int year = static_cast<int>(p.ymd.year());
  std::string out;
  // Room for the longest text ending in Z, 19 + 11 = 30 characters, so that adding the fraction
  // and the Z does not allocate again.
  out.reserve(kBase + kFraction);
  out.resize(kBase);
  put_digits(&out[0], year, 4);
  out[4] = '-';
  put_digits(&out[5], static_cast<unsigned>(p.ymd.month()), 2);
  out[7] = '-';
  put_digits(&out[8], static_cast<unsigned>(p.ymd.day()), 2);
  out[10] = 'T';
  put_digits(&out[11], p.hms.hours().count(), 2);
  out[13] = ':';
  put_digits(&out[14], p.hms.minutes().count(), 2);
  out[16] = ':';
  put_digits(&out[17], p.hms.seconds().count(), 2);
  return out;
}

// The nine digits of the nanoseconds.
std::string nine_digits(long long nanos) {
  std::string frac(9, '0');
  put_digits(frac.data(), nanos, 9);
  return frac;
}

}  // namespace

std::string utc_fixed(Time t, int digits) {
  Parts p = split(t);
  std::string out = base(p);
  if (digits > 0) {
    // The position just after the dot. All nine digits are written and the surplus cut off, so the
    // fraction is truncated and not rounded: 123456789 with 6 digits gives .123456. A count above
    // 9 gives nine digits, and 0 or less leaves out the dot too.
    const std::size_t at = out.size() + 1;
    out.resize(at + 9);
    out[at - 1] = '.';
    put_digits(&out[at], p.nanos, 9);
    out.resize(at + static_cast<std::size_t>(std::min(digits, 9)));
  }
  out += 'Z';
  return out;
}

std::string utc_micro(Time t) { return utc_fixed(t, 6); }

std::string utc_offset_text(Time t) {
  // The tests go from the coarsest group to the finest, and the first that loses nothing wins.
  // 123400000 is no multiple of 1000000 but is one of 1000, so it shows six digits, .123400.
  const long long nanos = split(t).nanos;
  int digits = 9;
  if (nanos == 0) {
    digits = 0;
  } else if (nanos % 1'000'000 == 0) {
    digits = 3;
  } else if (nanos % 1'000 == 0) {
    digits = 6;
  }
  std::string out = utc_fixed(t, digits);
  // Takes off the Z that utc_fixed put last, to make way for the numeric offset.
  out.pop_back();
  out += "+00:00";
  return out;
}

std::string rfc3339_nano(Time t) {
  Parts p = split(t);
  std::string out = base(p);
  if (p.nanos != 0) {
    // The leading zeros must be there before the trailing ones go: 1000 is "000001000" and ends as
    // .000001. As the value is not zero, at least one digit remains after the dot.
    std::string frac = nine_digits(p.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

namespace {
// Reads exactly n decimal digits at pos, with no sign or space allowed. It checks the length
// itself, so callers may pass a position past the end. On failure out is left unset, so a caller
// must not read it then.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}
}  // namespace

namespace {

struct Fields {
  year_month_day ymd;
  int h, mi, se;
  long long nanos;
  int offset_min;
};

// The fields of an RFC 3339 text, checked but not yet placed on the clock.
std::optional<Fields> rfc3339_fields(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The order matters: the length test comes before the first fixed index, so s[4] to s[16] exist.
  // The minimum of 20 is the 19 characters up to the seconds plus at least a Z.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    std::size_t n = pos - start;
    // A dot needs one to nine digits after it; a longer fraction is refused, not shortened.
    if (n == 0 || n > 9) return std::nullopt;
    std::string frac(s.substr(start, n));
    // Padded on the right to nine places, so that .12 reads as 120000000 nanoseconds and not as
    // 12.
    frac.append(9 - n, '0');
    nanos = std::stoll(frac);
  }
  if (pos >= s.size()) return std::nullopt;
  int offset_min = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    // Signed minutes east of UTC: +02:00 gives 120 and -05:30 gives -330.
    offset_min = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // The calendar check refuses days such as 30 February. Second 60 is let through for leap
  // seconds; parse_rfc3339 then carries it into the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  return Fields{ymd, h, mi, se, nanos, offset_min};
}

}  // namespace

bool is_rfc3339(std::string_view s) { return rfc3339_fields(s).has_value(); }

Result<Time> parse_rfc3339(std::string_view s) {
  auto f = rfc3339_fields(s);
  if (!f) return fail("parse time " + std::string(s) + ": not RFC 3339");
  // Nanoseconds since 1970 in 64 bits reach from 1677 to 2262; a time
  // outside that range has no place on this clock.
  const long long days = sys_days(f->ymd).time_since_epoch().count();
  // Checked on the day count, before the conversion to nanoseconds can overflow. 0001-01-01 lies
  // 719162 days before 1970 and stops here.
  if (days < -106750 || days > 106750) return fail("parse time " + std::string(s) + ": out of range");
  // Local time minus its offset is UTC: 07:40 at +02:00 becomes 05:40.
  Time t = time_point_cast<nanoseconds>(sys_days(f->ymd)) + hours(f->h) + minutes(f->mi) + seconds(f->se) +
           nanoseconds(f->nanos) - minutes(f->offset_min);
  return t;
}

std::string duration_text(nanoseconds d) {
  long long n = d.count();
  if (n == 0) return "0s";
  std::string sign = n < 0 ? "-" : "";
  // Adding one before the negation keeps the lowest 64-bit value from overflowing, as its positive
  // counterpart does not fit in a signed number.
  unsigned long long u = n < 0 ? static_cast<unsigned long long>(-(n + 1)) + 1 : static_cast<unsigned long long>(n);
  // The width must be the number of zeros in unit, or the remainder loses its place: 1050 over
  // 1000 leaves 50, padded to "050" and trimmed to give 1.05.
  auto frac_text = [](unsigned long long v, unsigned long long unit, int width) {
    unsigned long long whole = v / unit, frac = v % unit;
    std::string out = std::to_string(whole);
    if (frac) {
      std::string f = fmt::format("{:0{}d}", frac, width);
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += "." + f;
    }
    return out;
  };
  if (u < 1000ULL) return sign + std::to_string(u) + "ns";
  if (u < 1000000ULL) return sign + frac_text(u, 1000ULL, 3) + "µs";
  if (u < 1000000000ULL) return sign + frac_text(u, 1000000ULL, 6) + "ms";
  unsigned long long secs_total = u / 1000000000ULL;
  unsigned long long sub = u % 1000000000ULL;
  unsigned long long h = secs_total / 3600, m = (secs_total % 3600) / 60, sec = secs_total % 60;
  std::string out = sign;
  if (h) out += std::to_string(h) + "h";
  // Once hours are shown the minutes are too, even when zero: one hour reads 1h0m0s. The seconds
  // carry the fraction, so 90.5 seconds read 1m30.5s.
  if (h || m) out += std::to_string(m) + "m";
  out += frac_text(sec * 1000000000ULL + sub, 1000000000ULL, 9) + "s";
  return out;
}

}  // namespace morvalix::timefmt
