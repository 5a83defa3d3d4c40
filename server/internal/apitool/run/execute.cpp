#include "server/internal/apitool/run/execute.h"

#include <chrono>

#include <boost/url/parse.hpp>

#include "common/text/text.h"
#include "server/internal/apitool/expect/expect.h"
#include "server/internal/apitool/httpfile/httpfile.h"

namespace morvalix::apitool::run {
namespace {

constexpr std::string_view kResponse = ".response.";

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

morvalix::Error missing(std::string name) { return make_error(ErrVarMissing, std::move(name)); }

// The value of one variable.
morvalix::Result<std::string> value(Expansion& x, const std::string& name) {
  if (auto it = x.environment.values.find(name); it != x.environment.values.end()) return it->second;
  auto cut = name.find(kResponse);
  if (cut == std::string::npos) return fail(missing(name));
  auto it = x.named.find(name.substr(0, cut));
  if (it == x.named.end()) return fail(missing(name));
  const apitool::Result& r = it->second;
  if (r.state == "fail" || r.state == "error" || r.state == "skip") {
    x.skip = true;
    return fail(missing(name));
  }
  const std::string_view path = std::string_view(name).substr(cut + kResponse.size());
  if (path == "body") return r.body;
  if (path.starts_with("body.")) {
    if (auto v = expect::BodyPath(r.body, path.substr(5))) return env::String(*v);
  } else if (path.starts_with("headers.")) {
    for (const Header& h : r.headers) {
      if (iequal(h.name, path.substr(8))) return h.value;
    }
  }
  return fail(missing(name));
}

// A text with every {{name}} replaced by its value; values are not expanded again.
morvalix::Result<std::string> text(Expansion& x, std::string_view s) {
  std::string out;
  while (true) {
    auto open = s.find("{{");
    if (open == std::string_view::npos) {
      out.append(s);
      return out;
    }
    out.append(s.substr(0, open));
    auto close = s.find("}}", open + 2);
    if (close == std::string_view::npos) return fail(missing(std::string(text::trim_space(s.substr(open + 2)))));
    auto v = value(x, std::string(text::trim_space(s.substr(open + 2, close - open - 2))));
    if (!v) return fail(v.error());
    out += *v;
    s.remove_prefix(close + 2);
  }
}

// Expands the request into `out` field by field. On a failure the failed
// field is empty and a method or URL not reached keeps its written text (a
// failed result shows those two); nothing else of `out` is used then.
morvalix::Result<void> expand(Expansion& x, const apitool::Request& req, apitool::Request& out) {
  // The summary as written (the method and URL among it); the other fields
  // are each written anew below.
  static_cast<Summary&>(out) = static_cast<const Summary&>(req);
  // A dependency on a named result that did not succeed skips the request
  // whichever field uses it. Only a reference to an answer can set the skip
  // flag; an environment variable of that name takes precedence even then.
  for (const std::string& name : req.vars) {
    if (name.find(kResponse) == std::string::npos) continue;
    auto v = value(x, name);
    if (!v && x.skip) return fail(v.error());
  }
  auto field = [&](const std::string& from, std::string& to) -> morvalix::Result<void> {
    auto v = text(x, from);
    if (!v) {
      to.clear();
      return fail(v.error());
    }
    to = std::move(*v);
    return {};
  };
  if (auto ok = field(req.method, out.method); !ok) return ok;
  if (auto ok = field(req.url, out.url); !ok) return ok;
  if (auto ok = field(req.body, out.body); !ok) return ok;
  out.headers.resize(req.headers.size());
  for (std::size_t i = 0; i < req.headers.size(); ++i) {
    if (auto ok = field(req.headers[i].name, out.headers[i].name); !ok) return ok;
    if (auto ok = field(req.headers[i].value, out.headers[i].value); !ok) return ok;
  }
  out.expect_lines.resize(req.expect_lines.size());
  for (std::size_t i = 0; i < req.expect_lines.size(); ++i) {
    if (auto ok = field(req.expect_lines[i], out.expect_lines[i]); !ok) return ok;
  }
  return {};
}

apitool::Result failure(apitool::Result r, const morvalix::Error& err, bool skip) {
  const apitool::Error e = as_error(err);
  r.code = e.code;
  r.detail = e.code == ErrInternal.text ? std::string() : e.detail;
  r.state = skip ? "skip" : "error";
  return r;
}

bool write_method(std::string_view m) { return m != "GET" && m != "HEAD" && m != "OPTIONS"; }

morvalix::Result<Outgoing> outgoing(const apitool::Request& req, bool allow_write) {
  auto u = boost::urls::parse_uri(req.url);
  if (!u || !u->has_authority() || u->encoded_host().empty()) return fail(make_error(ErrInvalidURL));
  std::string scheme(u->scheme());
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (scheme != "http" && scheme != "https") return fail(make_error(ErrInvalidURL));
  const bool write = write_method(req.method);
  if (write) {
    if (!env::Local(u->host_address())) return fail(make_error(ErrWriteRemote));
    if (!allow_write) return fail(make_error(ErrWriteNotAllowed));
  }
  Input check{.method = req.method, .url = req.url, .headers = req.headers};
  if (!httpfile::Validate(check)) return fail(make_error(ErrParseFailed));
  // A local name might resolve to another machine: writes go to loopback only.
  return Outgoing{.method = req.method, .url = req.url, .headers = req.headers, .body = req.body,
                  .loopback_only = write};
}

// The longest prefix of s that is valid UTF-8.
std::size_t valid_prefix(std::string_view s) {
  if (text::valid_utf8(s)) return s.size();
  std::size_t i = 0;
  while (i < s.size()) {
    text::Rune r = text::decode_rune(s, i);
    if (!r.valid) break;
    i += static_cast<std::size_t>(r.len);
  }
  return i;
}

bool binary(std::string_view bytes, std::string_view type, bool truncated) {
  if (type.find("application/octet-stream") != std::string_view::npos) return true;
  if (type.starts_with("image/") && type.find("svg") == std::string_view::npos) return true;
  if (bytes.find('\0') != std::string_view::npos) return true;
  if (truncated) {
    // A character cut by the read limit is no sign of binary data.
    for (int dropped = 0; dropped < 4 && !text::valid_utf8(bytes); ++dropped) bytes.remove_suffix(1);
  }
  return !text::valid_utf8(bytes);
}

// Judges the answer's kept body: the expectations see it before any masking.
void check(apitool::Result& r, const std::vector<std::string>& lines) {
  if (lines.empty()) {
    if (r.status >= 400) r.state = "fail";
    return;
  }
  expect::Response in{.status = r.status, .ms = r.ms, .body = r.body, .headers = {}};
  for (const Header& h : r.headers) in.headers[h.name] = h.value;  // the last value stands
  r.state = "pass";
  for (const std::string& line : lines) {
    Check c = expect::Evaluate(line, in);
    if (!c.pass) r.state = "fail";
    r.expects.push_back(std::move(c));
  }
}

// Whether the expanded request holds a private value in any of its forms.
bool carries_secret(const apitool::Request& req, const std::vector<std::string>& secrets) {
  if (secrets.empty()) return false;
  std::string all = req.url + "\n" + req.body;
  for (const Header& h : req.headers) all += "\n" + h.name + ": " + h.value;
  return env::Text(all, secrets) != all;
}

bool remote_host(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  return !u || !env::Local(u->host_address());
}

apitool::Result send(const Context& ctx, Client& client, const apitool::Request& req, const RunInput& in,
                     const std::vector<std::string>& secrets) {
  apitool::Result r;
  r.state = "none";
  r.id = req.id;
  r.env = in.env;
  r.method = req.method;
  r.url = req.url;
  auto out = outgoing(req, in.allow_write);
  if (!out) return failure(std::move(r), out.error(), false);
  // An agent-written request must not take a private value off the machine unseen.
  const bool guarded = in.guard_secrets && remote_host(req.url) && carries_secret(req, secrets);
  if (guarded && !in.before_write && !in.allow_write) return failure(std::move(r), make_error(ErrSecretRemote), false);
  if (in.before_write && (req.method != "GET" || guarded)) {
    if (auto ok = in.before_write(ctx, req); !ok) return failure(std::move(r), ok.error(), false);
  }
  const auto start = std::chrono::steady_clock::now();
  auto answer = client.Send(ctx, *out);
  r.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (!answer) return failure(std::move(r), answer.error(), false);
  r.status = answer->status;
  r.status_text = answer->status_text;
  r.content_type = answer->content_type;
  r.headers = std::move(answer->headers);
  r.size = answer->size;
  r.body_truncated = r.size > static_cast<std::int64_t>(kBodyLimit);
  if (binary(answer->body, r.content_type, r.body_truncated)) {
    r.detail = "binary";
  } else {
    std::string_view b = answer->body;
    b = b.substr(0, kBodyLimit);
    answer->body.resize(valid_prefix(b));
    r.body = std::move(answer->body);
  }
  check(r, req.expect_lines);
  return r;
}

}  // namespace

apitool::Result execute(const Context& ctx, Client& client, const apitool::Request& request, const RunInput& in,
                        Expansion& x) {
  apitool::Request expanded;
  if (auto ok = expand(x, request, expanded); !ok) {
    apitool::Result r;
    r.id = request.id;
    r.env = in.env;
    r.method = expanded.method;
    r.url = expanded.url;
    return failure(std::move(r), ok.error(), x.skip);
  }
  return send(ctx, client, expanded, in, x.secrets);
}

apitool::Result output(apitool::Result r, const std::vector<std::string>& secrets) {
  env::Clipped c = env::Clip(r.body, secrets, kBodyLimit, r.body_truncated);
  r.body_truncated = c.truncated;
  if (c.text == r.body) return r;
  for (Check& check : r.expects) {
    if (check.got == r.body) check.got = c.text;
  }
  r.body = std::move(c.text);
  return r;
}

}  // namespace morvalix::apitool::run
