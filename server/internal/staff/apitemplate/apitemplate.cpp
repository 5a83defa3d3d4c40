/*
 * Turns stored API templates into HTTP calls. ReadInput decodes a template from JSON, and Validate
 * normalises and checks it before it is kept. For a call, Request checks the given parameters,
 * fills the {{name}} placeholders of URL and body and adds the secret header; Send then makes the
 * exchange and returns a body of limited size. The URL rule in allowedURL is applied both to the
 * template and to the filled address. The compiled patterns and the HTTP client are function-local
 * statics, built on first use and shared by later calls.
 */
#include "server/internal/staff/apitemplate/apitemplate.h"

#include <re2/re2.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <set>

#include "common/jsonread/reader.h"
#include "common/text/text.h"
#include "server/internal/apitool/run/client.h"
#include "server/internal/memory/safety/safety.h"

namespace morvalix::staff::apitemplate {

namespace sst = store::staffstore;

namespace {

// One leading letter or digit plus up to 59 more characters, so a name has 1 to 60 characters and
// can't start with a dash or underscore.
const RE2& templateName() {
  static const RE2 re("^[a-z0-9][a-z0-9_-]{0,59}$");
  return re;
}
// The single group captures the name without its braces. Text such as "{{a b}}" doesn't match and
// stays in the template as literal text.
const RE2& placeholder() {
  static const RE2 re(R"(\{\{([a-zA-Z0-9_]+)\}\})");
  return re;
}
const RE2& headerName() {
  static const RE2 re("^[A-Za-z0-9-]{1,64}$");
  return re;
}
const RE2& paramName() {
  static const RE2 re("^[a-zA-Z0-9_]{1,40}$");
  return re;
}

// Upper case only, so a method has to be converted before it is looked up here, as Validate does.
constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};
constexpr std::string_view kTypes[] = {"string", "number", "boolean"};

constexpr std::string_view kNotFixed = "url must be a full address whose host is fixed";

// CR, LF or NUL would let a value end its header line and start another.
bool oneLine(std::string_view v) { return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

// The names of the placeholders in text, in order, repeats kept.
std::vector<std::string> placeholders(std::string_view text) {
  std::vector<std::string> out;
  // FindAndConsume moves this view past each match, which is what ends the loop. The names are
  // copied out, so the result may outlive a temporary passed as text.
  re2::StringPiece in(text.data(), text.size());
  std::string name;
  while (RE2::FindAndConsume(&in, placeholder(), &name)) out.push_back(name);
  return out;
}

// text with every placeholder replaced by fill(name).
std::string replace(std::string_view text, const std::function<std::string(const std::string&)>& fill) {
  std::string out;
  re2::StringPiece in(text.data(), text.size());
  re2::StringPiece whole[2];
  // The position moves through the source text, not the output, so a filled value that itself
  // contains "{{x}}" is not expanded again. In "a={{q}}&b" the match starts at 2 and is 5 long, so
  // copying resumes at 7.
  std::size_t at = 0;
  while (at <= text.size() &&
         placeholder().Match(in, at, text.size(), RE2::UNANCHORED, whole, 2)) {
    const std::size_t start = static_cast<std::size_t>(whole[0].data() - text.data());
    out.append(text.substr(at, start - at));
    out += fill(std::string(whole[1].data(), whole[1].size()));
    at = start + whole[0].size();
  }
  if (at < text.size()) out.append(text.substr(at));
  return out;
}

// The pointer leads into params and holds only while that vector lives unchanged; null means the
// name isn't declared.
const sst::APIParam* declared(const std::vector<sst::APIParam>& params, std::string_view name) {
  auto it = std::ranges::find_if(params, [&](const sst::APIParam& p) { return p.Name == name; });
  return it == params.end() ? nullptr : &*it;
}

bool fits(const json::Ordered& v, std::string_view type) {
  if (type == "string") return v.is_string();
  if (type == "number") return v.is_number();
  if (type == "boolean") return v.is_boolean();
  return false;
}

Error coded(const Sentinel& code, const std::string& sentence) {
  return Error(code).with_message(std::string(code.text) + ": " + sentence);
}

// The value as it stands in a URL: a string's own text, a number or a
// boolean as JSON writes it.
std::string plain(const json::Ordered& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// Valid text is copied as it is. Otherwise each decoded code point is encoded anew, and the loop
// depends on decode_rune reporting a length of at least one byte to move on.
std::string validUTF8(std::string_view s) {
  if (text::valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const text::Rune r = text::decode_rune(s, i);
    text::append_utf8(out, r.cp);
    i += static_cast<std::size_t>(r.len);
  }
  return out;
}

apitool::run::Client& client() {
  // One byte past the kept part tells a longer body; the exchange then ends
  // without draining the rest.
  static apitool::run::Client c(std::chrono::duration_cast<std::chrono::milliseconds>(kTimeout),
                                apitool::run::BodyLimit{.keep = kMaxBody + 1, .drain = false});
  return c;
}

}  // namespace

Error invalid(std::string_view reason) {
  return Error(ErrInvalid).with_message(std::string(ErrInvalid.text) + ": " + std::string(reason));
}

void write_json(json::Writer& w, const Response& r) {
  w.begin_object().member("status", r.Status).member("body", r.Body);
  // Written only when true, so a reader must take a missing member as a complete body.
  if (r.Truncated) w.member("truncated", true);
  w.end_object();
}

Result<Input> ReadInput(const json::Ordered& v) {
  jsonread::ObjectReader r(v, "template", jsonread::Unknown::ignore);
  Input in;
  in.Name = r.get_or<std::string>("name", "", jsonread::Null::absent);
  in.Description = r.get_or<std::string>("description", "", jsonread::Null::absent);
  in.Method = r.get_or<std::string>("method", "", jsonread::Null::absent);
  in.URL = r.get_or<std::string>("url", "", jsonread::Null::absent);
  in.Body = r.get_or<std::string>("body", "", jsonread::Null::absent);
  in.SecretHeader = r.get_or<std::string>("secret_header", "", jsonread::Null::absent);
  in.Secret = r.get_or<std::string>("secret", "", jsonread::Null::absent);
  // The store's readers decode the same forms from the database.
  auto text = [](const json::Ordered& m) { return m.dump(-1, ' ', false, json::Ordered::error_handler_t::replace); };
  // Null counts as absent, as for the string members. The value is dumped back to text because
  // decode_headers takes text, with invalid UTF-8 replaced since a strict dump would throw.
  if (const json::Ordered* h = r.find("headers"); h && !h->is_null()) {
    auto headers = sst::decode_headers(text(*h));
    if (!headers) return fail(headers.error().wrap("template: headers"));
    in.Headers = std::move(*headers);
  }
  if (const json::Ordered* p = r.find("params"); p && !p->is_null()) {
    auto params = sst::decode_params(text(*p));
    if (!params) return fail(params.error().wrap("template: params"));
    in.Params = std::move(*params);
  }
  // The reader gives its own verdict here, so the input must not be handed out before this check.
  if (auto done = r.finish(); !done) return fail(done.error());
  return in;
}

Result<void> allowedURL(std::string_view url) {
  if (url.size() > kMaxURL) return fail(invalid(kNotFixed));
  // Braces aren't legal in a URI, so each placeholder is swapped for a mark before parsing. The
  // mark also shows where a placeholder stood: in the path or query it is accepted, in the host it
  // is refused, since a parameter could then choose where the request goes.
  const std::string marked = replace(url, [](const std::string&) { return std::string(kPlaceholderMark); });
  auto u = boost::urls::parse_uri(marked);
  // User info is refused as well: text before an @ can look like the host while the real one
  // follows it.
  if (!u || u->encoded_host().empty() || u->has_userinfo() ||
      u->encoded_host().find(kPlaceholderMark) != std::string_view::npos) {
    return fail(invalid(kNotFixed));
  }
  // This form has percent escapes decoded and the brackets of an IPv6 address removed. Hence the
  // second search for the mark, and the comparison below with ::1 and not [::1].
  const std::string host = u->host_address();
  if (host.find(kPlaceholderMark) != std::string::npos) return fail(invalid(kNotFixed));
  const auto scheme = u->scheme_id();
  const bool local = host == "localhost" || host == "127.0.0.1" || host == "::1";
  if (scheme != boost::urls::scheme::https && !(scheme == boost::urls::scheme::http && local)) {
    return fail(invalid("url must be https (http only for localhost)"));
  }
  return {};
}

Result<void> Validate(Input& in) {
  // Changes the caller's input, so what is stored afterwards must be this same object. An empty
  // method becomes GET.
  for (char& c : in.Method) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (in.Method.empty()) in.Method = "GET";
  if (!RE2::FullMatch(in.Name, templateName())) {
    return fail(invalid("template names are lowercase slugs, like keyword_volume"));
  }
  // Trimming serves only the emptiness test; the description keeps its outer blanks, and they
  // count towards the limit, which is in code points, not bytes.
  if (text::trim_space(in.Description).empty() || text::rune_count(in.Description) > kMaxDescription) {
    return fail(invalid("say in 1–2000 characters when an agent should use it"));
  }
  if (std::ranges::find(kMethods, in.Method) == std::end(kMethods)) return fail(invalid("unknown method"));
  if (!in.SecretHeader.empty() && !RE2::FullMatch(in.SecretHeader, headerName())) {
    return fail(invalid("secret header must be a header name"));
  }
  if (auto ok = allowedURL(in.URL); !ok) return ok;
  for (const auto& [name, value] : in.Headers) {
    if (!RE2::FullMatch(name, headerName())) return fail(invalid("header names are letters, digits and dashes"));
    if (!oneLine(value)) return fail(invalid("header values are one line"));
    // Headers are stored as they are: a credential belongs in the secret
    // header, whose value only the keychain keeps.
    if (!memory::safety::Scan(name + ": " + value)) return fail(invalid("put credentials in the secret header"));
  }
  std::set<std::string> seen;
  for (const auto& p : in.Params) {
    // insert() reports false for a name already present, which catches duplicates while filling
    // the set that the placeholder check below needs.
    if (!RE2::FullMatch(p.Name, paramName()) || !seen.insert(p.Name).second ||
        std::ranges::find(kTypes, p.Type) == std::end(kTypes)) {
      return fail(invalid("parameters have unique names and a type: string, number or boolean"));
    }
  }
  // Guarantees that each placeholder has a declared parameter behind it. The reverse isn't
  // required: a declared parameter may go unused.
  for (const auto& name : placeholders(in.URL + in.Body)) {
    if (!seen.contains(name)) return fail(invalid("{{" + name + "}} is not a parameter"));
  }
  return {};
}

// Works byte by byte, so a UTF-8 character becomes several escapes: "é" is C3 A9 and gives %C3%A9.
// Escaping /, ?, # and & keeps a value from adding path segments or query parameters of its own.
// The unsigned loop variable keeps both table indexes within 0 to 15.
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Null stands for no parameters at all. Unknown names are reported first, then the declared list
// is checked in order for missing or mistyped values. A parameter given as null counts as present
// and fails its type check, unlike one left out.
Result<void> checkParams(const json::Ordered& params, const std::vector<sst::APIParam>& list) {
  if (!params.is_null() && !params.is_object()) {
    return fail(coded(ErrParamType, "params must be an object of the template's parameters"));
  }
  if (params.is_object()) {
    for (const auto& [key, value] : params.items()) {
      if (!declared(list, key)) return fail(coded(ErrParamUnknown, key + " is not a parameter of this template"));
    }
  }
  for (const auto& p : list) {
    const bool present = params.is_object() && params.contains(p.Name);
    if (!present) {
      if (p.Required) return fail(coded(ErrParamMissing, p.Name + " is required"));
      continue;
    }
    if (!fits(params.at(p.Name), p.Type)) return fail(coded(ErrParamType, p.Name + " must be a " + p.Type));
  }
  return {};
}

Result<HTTPRequest> Request(const json::Ordered& params, const SecretGetter& secret, const sst::APITemplate& t) {
  if (auto ok = checkParams(params, t.Params); !ok) return fail(ok.error());
  auto value = [&](const std::string& name) -> const json::Ordered* {
    if (!params.is_object()) return nullptr;
    auto it = params.find(name);
    return it == params.end() ? nullptr : &*it;
  };
  HTTPRequest req;
  req.Method = t.Method;
  // An optional parameter left out leaves its URL placeholder empty and puts
  // null into the body.
  req.URL = replace(t.URL, [&](const std::string& name) {
    const json::Ordered* v = value(name);
    return v ? queryEscape(plain(*v)) : std::string();
  });
  // Checked again because the values may have pushed the address past kMaxURL, and because a
  // stored template is not assumed to have gone through Validate.
  if (auto ok = allowedURL(req.URL); !ok) return fail(ok.error());
  auto u = boost::urls::parse_uri(req.URL);
  if (!u) return fail(invalid("the filled url is not valid"));
  req.Host = u->encoded_host_and_port();
  req.Path = u->path();
  req.Body = replace(t.Body, [&](const std::string& name) {
    const json::Ordered* v = value(name);
    // Values go in as complete JSON, quotes included, so a JSON body writes {"q": {{q}}} without
    // quotes of its own: the string a gives {"q": "a"} and the number 40 gives {"q": 40}.
    return v ? v->dump(-1, ' ', false, json::Ordered::error_handler_t::replace) : std::string("null");
  });
  // Set, not added: the last value under one canonical name wins, and the
  // secret header over a plain one of the same name.
  std::map<std::string, std::string> headers;
  for (const auto& [name, v] : t.Headers) headers[apitool::run::Canonical(name)] = v;
  if (t.HasSecret) {
    // An empty getter and a getter that fails both end as ErrSecretMissing; the getter's own error
    // is not passed on. The secret must be assigned after the plain headers for it to win.
    auto s = secret ? secret() : Result<std::string>(fail(ErrSecretMissing));
    if (!s) return fail(ErrSecretMissing);
    headers[apitool::run::Canonical(t.SecretHeader)] = std::move(*s);
  }
  for (auto& [name, v] : headers) req.Headers.push_back({name, std::move(v)});
  return req;
}

Result<Response> Send(const Context& ctx, const HTTPRequest& req) {
  // A value read back from the store or the keychain is checked again: libcurl
  // would send a line break in it as a header line of its own.
  for (const auto& h : req.Headers) {
    if (!oneLine(h.value) || !oneLine(h.name)) return fail(invalid("header values are one line"));
  }
  apitool::run::Outgoing out{.method = req.Method, .url = req.URL, .headers = req.Headers, .body = req.Body};
  auto answer = client().Send(ctx, out);
  if (!answer) {
    const bool broke = answer.error().is(apitool::run::ErrBrokeOff);
    // The message names just the host, so parameter values filled into the path or query don't end
    // up in the error.
    return fail(coded(ErrUnreachable, req.Host + (broke ? " broke off the answer" : " did not answer")));
  }
  Response r;
  r.Status = answer->status;
  // The client keeps up to kMaxBody + 1 bytes, so a size above kMaxBody proves there was more,
  // while a body of exactly kMaxBody is complete.
  r.Truncated = answer->body.size() > kMaxBody;
  if (r.Truncated) answer->body.resize(kMaxBody);
  // Has to follow the resize: the cut may fall inside a multi-byte character, and the broken tail
  // would otherwise reach the JSON writer.
  r.Body = validUTF8(answer->body);
  return r;
}

}  // namespace morvalix::staff::apitemplate
