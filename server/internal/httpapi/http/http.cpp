/*
 * Implements header lookup, URL decoding, stream writing and a routing table for HTTP requests.
 * The mux turns each registered pattern into segments, compares them with the request's
 * still-encoded path, and decodes a segment only after splitting. Both check_head and serve choose
 * through route_for, so the body limit and the handler come from the same route. When nothing
 * matches, serve tries a trailing-slash redirect, then 405, then 404. Routes must be registered
 * before serving begins, as the table has no lock.
 */
#include "server/internal/httpapi/http/http.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace morvalix::http {

// Folds only the ASCII letters, independent of locale: 'A' is 65 and becomes 97, 'a'. Other bytes
// must be equal. The size test comes first because std::equal reads as many bytes of b as a has.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (iequals(k, name)) out.push_back(v);
  }
  return out;
}

// A field present with an empty value counts as present.
bool Headers::has(std::string_view name) const { return get(name).has_value(); }

// The new field goes to the end of the list, not to the old position. The arguments must not point
// into this object's own fields, since del runs before they are copied.
void Headers::set(std::string_view name, std::string_view value) {
  del(name);
  fields_.emplace_back(std::string(name), std::string(value));
}

// Keeps earlier fields of the same name, so values() returns them all while get() still returns
// the oldest.
void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return iequals(f.first, name); });
}

namespace {
// Returns -1 for a character that is no hex digit, which callers use to tell a bad escape from the
// value 0.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// The lenient decoder: a malformed or cut-off escape stays as written. "%41" becomes "A", while
// "%4" and "%zz" pass through unchanged.
std::string percent_decode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexval(s[i + 1]);
      int lo = hexval(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}

namespace {
// The strict counterpart of percent_decode: it fails on a bad escape instead of keeping it, and
// '+' always reads as a space.
Result<std::string> strict_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // A digit beyond the end counts as -1, so "a%4" fails in the same way as "a%zz".
      const int hi = i + 1 < s.size() ? hexval(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? hexval(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return fail("invalid URL escape");
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
      continue;
    }
    out.push_back(s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}
}  // namespace

Result<QueryPairs> parse_query(std::string_view raw) {
  QueryPairs out;
  while (!raw.empty()) {
    const auto amp = raw.find('&');
    // Without a '&' the position is npos and substr takes all that is left; the next line then
    // empties raw and ends the loop.
    const std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    // Looks at the undecoded text, so a semicolon sent as "%3B" is accepted as part of a key or
    // value.
    if (pair.find(';') != std::string_view::npos) return fail("invalid semicolon separator in query");
    const auto eq = pair.find('=');
    auto key = strict_decode(pair.substr(0, eq));
    if (!key) return fail(key.error());
    std::string value;
    // Only the first '=' splits the pair: "a=b=c" gives the value "b=c", and "a" alone gives an
    // empty value.
    if (eq != std::string_view::npos) {
      auto v = strict_decode(pair.substr(eq + 1));
      if (!v) return fail(v.error());
      value = std::move(*v);
    }
    out.emplace_back(std::move(*key), std::move(value));
  }
  return out;
}

// An empty result can mean that the route has no such name or that a "{name...}" wildcard matched
// nothing after its slash.
std::string Request::path_value(std::string_view name) const {
  auto it = path_values.find(name);
  return it == path_values.end() ? std::string() : it->second;
}

namespace {
// Walks the pairs with the lenient decoder until f returns true. Unlike parse_query it cannot
// fail, and a ';' is an ordinary character here.
template <class F>
void each_query_pair(std::string_view q, F&& f) {
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key = percent_decode(pair.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
    if (f(key, value)) return;
  }
}
}  // namespace

// The first pair with the name decides even when its value is empty: "a=&a=2" gives "". Use
// has_query to tell an empty value from an absent one.
std::string Request::query(std::string_view name) const {
  std::string out;
  each_query_pair(raw_query, [&](const std::string& k, const std::string& v) {
    if (k != name) return false;
    out = v;
    return true;
  });
  return out;
}

bool Request::has_query(std::string_view name) const {
  bool found = false;
  // The assignment is also the return value, so the walk stops at the first match and no later
  // pair can reset found.
  each_query_pair(raw_query, [&](const std::string& k, const std::string&) { return found = (k == name); });
  return found;
}

// Neighbouring own bytes grow one piece. Appending "ab", sharing "XYZ" and appending "c" gives
// three pieces, with "abc" in own_ and a size of 6. Pieces hold offsets, not pointers, because
// own_ may move as it grows.
void Gather::append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (!pieces_.empty() && !pieces_.back().shared) {
    pieces_.back().length += bytes.size();
  } else {
    pieces_.push_back({own_.size(), bytes.size(), nullptr});
  }
  own_.append(bytes);
  size_ += bytes.size();
}

// Stores only the address of the bytes. With a null keep the caller must keep them alive itself.
// An owner equal to the last one kept is not stored again, so several pieces of one buffer hold it
// once.
void Gather::share(std::string_view bytes, std::shared_ptr<const void> keep) {
  if (bytes.empty()) return;
  pieces_.push_back({0, bytes.size(), bytes.data()});
  if (keep && (keep_.empty() || keep_.back() != keep)) keep_.push_back(std::move(keep));
  size_ += bytes.size();
}

void serve_stream(ResponseWriter& w, std::shared_ptr<StreamSource> source, std::stop_token stop) {
  if (w.stream(source)) return;
  // Shared with the wake function, because the source may still hold and call that function after
  // this one has returned.
  struct Waker {
    std::mutex mu;
    std::condition_variable_any cv;
    bool woken = false;
  };
  auto waker = std::make_shared<Waker>();
  source->start([waker] {
    {
      // Setting the flag under the lock keeps a wake from slipping between the waiter's test of
      // the flag and its going to sleep.
      std::lock_guard lock(waker->mu);
      waker->woken = true;
    }
    waker->cv.notify_all();
  });
  auto idle_at = std::chrono::steady_clock::now() + source->idle_after();
  // Writes and flushes one batch, returning false once the client is gone. A batch with bytes
  // moves the idle deadline on; an empty one counts as success and leaves it alone.
  auto send = [&](const Gather& out) {
    if (out.empty()) return true;
    idle_at = std::chrono::steady_clock::now() + source->idle_after();
    bool ok = true;
    // After a failed write, the short circuit skips the remaining pieces.
    out.each([&](std::string_view piece) { ok = ok && w.write(piece); });
    return ok && w.flush();
  };
  for (;;) {
    Gather out;
    const auto poll = source->poll(out);
    // The batch is sent before `end` is acted on, so the source's last bytes still go out.
    if (!send(out) || poll == StreamSource::Poll::end) break;
    if (poll == StreamSource::Poll::more) continue;
    bool woken = false;
    {
      std::unique_lock lock(waker->mu);
      // Returns when woken, at the idle deadline or on stop, and yields whether the flag is set. A
      // wake that came during poll is still recorded, so the wait then ends at once.
      woken = waker->cv.wait_until(lock, stop, idle_at, [&] { return waker->woken; });
      // Cleared under the same lock, so a wake arriving after this counts for the next round.
      waker->woken = false;
    }
    if (stop.stop_requested()) break;
    if (woken) continue;
    // Reached only when the deadline passed without a wake, so the source is asked for its
    // keep-alive bytes.
    Gather beat;
    source->idle(beat);
    if (!send(beat)) break;
  }
  // Every way out of the loop leads here, which gives the source its one stop call.
  source->stop();
}

// The headers must be in place before write_header sends them. A Content-Length set earlier would
// describe another body, so it is removed.
void error_text(ResponseWriter& w, std::string_view text, int status) {
  w.header().del("Content-Length");
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.write_header(status);
  std::string body(text);
  body.push_back('\n');
  w.write(body);
}

// ---- routing ----

namespace {

// The numbers are ranks that compare_specificity subtracts; a higher one is more specific, so
// their order must be kept.
enum class SegKind { Literal = 3, Single = 2, Rest = 1 };

struct Seg {
  SegKind kind;
  std::string text;  // literal text or wildcard name
};

// The result holds views into p, which must outlive it. A bare "/" gives one empty segment.
std::vector<std::string_view> split_path(std::string_view p) {
  std::vector<std::string_view> out;
  // p starts with "/"; "/a/b/" gives {"a", "b", ""}.
  std::size_t i = 1;
  while (true) {
    auto slash = p.find('/', i);
    if (slash == std::string_view::npos) {
      out.push_back(p.substr(i));
      break;
    }
    out.push_back(p.substr(i, slash - i));
    i = slash + 1;
  }
  return out;
}

// Go's path.Clean for URL paths, keeping a trailing slash.
std::string clean_path(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // The bound includes p.size() so that the empty part after a final slash is visited too; substr
  // allows that position.
  while (i <= p.size()) {
    auto slash = p.find('/', i);
    std::string_view part = p.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    // Empty and "." parts are dropped, so "/a//./b/../c/" becomes "/a/c/".
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // A ".." at the root has nothing to remove and is ignored: "/../a" becomes "/a".
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  if (out.empty()) out = "/";
  if (p.back() == '/' && out != "/") out += '/';
  return out;
}

}  // namespace

// A trailing slash is kept only as prefix, not as a segment: "/a" and "/a/" both hold the one
// segment "a" and differ in that flag.
struct Mux::Route {
  std::string method;  // empty: any
  std::string pattern;
  std::vector<Seg> segs;
  bool prefix = false;  // ends in "/" or "{x...}"
  Handler handler;
  HeadCheck head;  // empty: the table's body limit
};

// Defined here rather than in the header, because the vector of routes needs the complete Route
// type.
Mux::Mux() = default;
Mux::~Mux() = default;

HeadCheck max_body(std::size_t n) {
  return [n](ResponseWriter&, Request&) -> std::optional<std::size_t> { return n; };
}

// The empty HeadCheck marks the route as having no check of its own, which check_head and
// without_head_check test for.
void Mux::handle(std::string_view pattern, Handler h) { handle(pattern, std::move(h), HeadCheck()); }

// Parses the pattern into a local Route and adds it only after every check has passed, so a throw
// leaves the table unchanged.
void Mux::handle(std::string_view pattern, Handler h, HeadCheck head) {
  Route r;
  r.pattern = std::string(pattern);
  std::string_view path = pattern;
  // The text before the first space is the method: "GET /a" gives GET, while "/a" alone leaves it
  // empty and takes any method.
  if (auto sp = pattern.find(' '); sp != std::string_view::npos) {
    r.method = std::string(pattern.substr(0, sp));
    path = pattern.substr(sp + 1);
    while (!path.empty() && path.front() == ' ') path.remove_prefix(1);
  }
  if (path.empty() || path.front() != '/') throw std::invalid_argument("route pattern must begin with /: " + r.pattern);
  auto parts = split_path(path);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    const bool last = i + 1 == parts.size();
    if (part.empty()) {
      if (!last) throw std::invalid_argument("empty segment in route pattern: " + r.pattern);
      r.prefix = true;  // trailing slash: the whole subtree
      continue;
    }
    // Braces make a wildcard only when they enclose the whole segment; "x{id}" is matched as
    // literal text.
    if (part.front() == '{' && part.back() == '}') {
      std::string_view name = part.substr(1, part.size() - 2);
      if (name.ends_with("...")) {
        if (!last) throw std::invalid_argument("{name...} must end the route pattern: " + r.pattern);
        // The three dots are cut from the stored name. "{...}" leaves it empty, and match_path
        // then records no value.
        r.segs.push_back({SegKind::Rest, std::string(name.substr(0, name.size() - 3))});
        r.prefix = true;
      } else {
        r.segs.push_back({SegKind::Single, std::string(name)});
      }
      continue;
    }
    r.segs.push_back({SegKind::Literal, std::string(part)});
  }
  // Only identical text is a duplicate. "/a/{x}" and "/a/{y}" are both accepted, and the one
  // registered first wins in route_for.
  for (const Route& other : routes_) {
    if (other.pattern == r.pattern) throw std::invalid_argument("route registered twice: " + r.pattern);
  }
  r.handler = std::move(h);
  r.head = std::move(head);
  // Growing the vector may move the routes, so a Route pointer from route_for does not stay valid
  // across another registration.
  routes_.push_back(std::move(r));
}

namespace {

struct Match {
  int index;
  std::map<std::string, std::string, std::less<>> values;
};

// Whether route segments match the request's raw path segments.
template <class Route>
bool match_path(const Route& r, const std::vector<std::string_view>& raw, std::map<std::string, std::string, std::less<>>& vals) {
  // The path was split before decoding, so an encoded slash stays inside its segment: "/x/a%2Fb"
  // gives "{id}" the value "a/b".
  std::size_t n = raw.size();
  std::size_t i = 0;
  for (; i < r.segs.size(); ++i) {
    const Seg& s = r.segs[i];
    if (s.kind == SegKind::Rest) {
      // "/files/{name...}" covers "/files/" and below, never "/files"
      // itself, which an exact route of its own may serve.
      if (i >= n) return false;
      std::string rest;
      for (std::size_t k = i; k < n; ++k) {
        if (k > i) rest += '/';
        // Segments are decoded one by one and joined again with slashes; '+' stays a plus sign in
        // paths.
        rest += percent_decode(raw[k], false);
      }
      if (!s.text.empty()) vals[s.text] = rest;
      return true;
    }
    // An empty segment satisfies neither a literal nor a "{name}", so "/a/" does not match
    // "/a/{id}".
    if (i >= n || raw[i].empty()) return false;
    std::string seg = percent_decode(raw[i], false);
    if (s.kind == SegKind::Literal) {
      if (seg != s.text) return false;
    } else {
      // A mismatch further on leaves this value in the map, which is why callers pass a fresh map
      // for each route.
      vals[s.text] = seg;
    }
  }
  if (r.prefix) {
    // "/a/" matches "/a/" and everything below; the request must have more
    // segments than the literal part (its trailing empty one counts).
    return n > r.segs.size();
  }
  return n == r.segs.size();
}

// Negative when a is more specific than b.
template <class Route>
int compare_specificity(const Route& a, const Route& b) {
  // The leftmost segment that differs in kind decides. For "/a/b", the pattern "/a/{x}" beats
  // "/{y}/b", because literal 3 against single 2 gives 2 - 3 = -1.
  std::size_t n = std::min(a.segs.size(), b.segs.size());
  for (std::size_t i = 0; i < n; ++i) {
    int ka = static_cast<int>(a.segs[i].kind), kb = static_cast<int>(b.segs[i].kind);
    if (ka != kb) return kb - ka;
  }
  if (a.segs.size() != b.segs.size()) {
    // Past the shared part, a pattern that still has segments is narrower
    // than a subtree pattern; an exact pattern is narrower than a subtree.
    return a.segs.size() > b.segs.size() ? -1 : 1;
  }
  if (a.prefix != b.prefix) return a.prefix ? 1 : -1;
  // With equal paths, a pattern naming a method comes before one open to any method, which then
  // serves the remaining methods.
  if (a.method.empty() != b.method.empty()) return a.method.empty() ? 1 : -1;
  return 0;
}

// Methods compare exactly, case included. The request keeps its HEAD method when a GET route takes
// it.
bool method_matches(const std::string& route_method, const std::string& method) {
  if (route_method.empty() || route_method == method) return true;
  return route_method == "GET" && method == "HEAD";
}

}  // namespace

namespace {

// Cuts the query but keeps percent escapes, so that matching sees the path as sent. The leading
// slash is added when missing because split_path starts reading after it.
std::string raw_path_of(const Request& r) {
  std::string raw_path = r.target.substr(0, r.target.find('?'));
  if (raw_path.empty() || raw_path.front() != '/') raw_path.insert(0, "/");
  return raw_path;
}

}  // namespace

// Tries every route and keeps the most specific match. When nothing matches, it returns null and
// leaves `values` untouched.
const Mux::Route* Mux::route_for(const Request& r, std::map<std::string, std::string, std::less<>>* values) const {
  const std::string raw_path = raw_path_of(r);
  auto raw = split_path(raw_path);  // views into raw_path
  const Route* best = nullptr;
  for (const Route& route : routes_) {
    std::map<std::string, std::string, std::less<>> vals;
    if (!match_path(route, raw, vals) || !method_matches(route.method, r.method)) continue;
    // The strict comparison keeps the earlier registered route on a tie.
    if (!best || compare_specificity(route, *best) < 0) {
      best = &route;
      if (values) *values = std::move(vals);
    }
  }
  return best;
}

std::optional<std::size_t> Mux::check_head(ResponseWriter& w, Request& r) const {
  const std::string raw_path = raw_path_of(r);
  // A redirect, 404 or 405 answer needs no body.
  if (r.method != "CONNECT" && clean_path(raw_path) != raw_path) return 0;
  // The route's own check may need its "{name}" values (a route id).
  const Route* route = route_for(r, &r.path_values);
  // A limit of 0 lets the request go on to serve for its 404, 405 or redirect; an empty optional
  // would mean that an answer was already written.
  if (!route) return 0;
  if (!route->head) return max_body_;
  return route->head(w, r);
}

void Mux::serve(ResponseWriter& w, Request& r) const {
  // Unclean paths are redirected to their clean form, as browsers expect.
  const std::string raw_path = raw_path_of(r);
  if (r.method != "CONNECT") {
    std::string clean = clean_path(raw_path);
    if (clean != raw_path) {
      // Built from the undecoded path and query, so escapes survive: "/a/../b?x=1" is sent to
      // "/b?x=1".
      std::string loc = clean;
      if (!r.raw_query.empty()) loc += "?" + r.raw_query;
      w.header().set("Location", loc);
      w.header().set("Content-Type", "text/html; charset=utf-8");
      w.write_header(301);
      return;
    }
  }
  std::map<std::string, std::string, std::less<>> best_vals;
  if (const Route* best = route_for(r, &best_vals)) {
    // Replaces whatever check_head stored earlier, and must come before the handler reads its path
    // values.
    r.path_values = std::move(best_vals);
    best->handler(w, r);
    return;
  }
  auto raw = split_path(raw_path);
  std::vector<std::string> allowed;
  // Gathers the methods under which this path would have matched. A route open to any method
  // cannot add an empty entry, since it would have served the request above.
  for (const Route& route : routes_) {
    std::map<std::string, std::string, std::less<>> vals;
    if (match_path(route, raw, vals) && !method_matches(route.method, r.method) &&
        std::ranges::find(allowed, route.method) == allowed.end()) {
      allowed.push_back(route.method);
    }
  }
  // A subtree requested without its trailing slash is redirected to it.
  if (raw_path.back() != '/') {
    // Kept in a variable of its own because with_slash holds views into it.
    const std::string slashed = raw_path + "/";
    auto with_slash = split_path(slashed);
    for (const Route& route : routes_) {
      std::map<std::string, std::string, std::less<>> vals;
      // The size test limits the redirect to the root of the subtree: "/a" becomes {"a", ""}, two
      // segments against the one of "/a/" plus one. A "{name...}" pattern counts its wildcard as a
      // segment, so "/files" is not redirected to "/files/{name...}".
      if (route.prefix && route.segs.size() + 1 == with_slash.size() && match_path(route, with_slash, vals) &&
          method_matches(route.method, r.method)) {
        std::string loc = raw_path + "/";
        if (!r.raw_query.empty()) loc += "?" + r.raw_query;
        w.header().set("Location", loc);
        w.write_header(301);
        return;
      }
    }
  }
  if (!allowed.empty()) {
    // Sorting makes the Allow header independent of registration order.
    std::ranges::sort(allowed);
    std::string allow;
    for (const auto& m : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += m;
      // A GET route also answers HEAD, so HEAD is listed after it unless a route names it already:
      // GET and POST give "GET, HEAD, POST".
      if (m == "GET" && std::ranges::find(allowed, "HEAD") == allowed.end()) allow += ", HEAD";
    }
    w.header().set("Allow", allow);
    error_text(w, "Method Not Allowed", 405);
    return;
  }
  error_text(w, "404 page not found", 404);
}

Handler Mux::handler() const {
  return [this](ResponseWriter& w, Request& r) { serve(w, r); };
}

std::vector<std::string> Mux::without_head_check() const {
  std::vector<std::string> out;
  for (const Route& route : routes_) {
    // The pattern is returned as it was registered, with its method in front if it had one.
    if (!route.head) out.push_back(route.pattern);
  }
  return out;
}

// The returned check points at this mux, which must outlive it, and a later set_max_body therefore
// still takes effect through it.
HeadCheck Mux::head_check() const {
  return [this](ResponseWriter& w, Request& r) { return check_head(w, r); };
}

}  // namespace morvalix::http
