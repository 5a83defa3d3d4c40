/*
 * Turns a pasted curl command into an Input in two passes: Lexer splits the text into words, then
 * Parser walks the words and collects method, headers, URL and data. Since curl options may stand
 * in any order, the choices that depend on several of them (body or query, default method, default
 * content type) wait for finish(), after the last word. Both classes hold the state of a single
 * command, so Parse makes a new one of each per call.
 */
#include "server/internal/apitool/curl/curl.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <boost/url/parse.hpp>

#include "common/text/text.h"
#include "server/internal/apitool/httpfile/httpfile.h"

namespace morvalix::apitool::curl {
namespace {

std::unexpected<morvalix::Error> invalid() { return fail(make_error(ErrCurlInvalid)); }

// Splits like a POSIX shell, for quoting and line continuations only.
class Lexer {
 public:
  // Feeds the characters through accept() one by one. A quote or backslash still open at the end
  // means the command was cut off, and the last word is pushed here because no blank follows it.
  // The words are moved out, so a Lexer serves one call.
  morvalix::Result<std::vector<std::string>> words(std::string_view text) {
    for (char c : text) accept(c);
    if (quote_ != 0 || escape_) return invalid();
    if (started_) words_.push_back(std::move(word_));
    return std::move(words_);
  }

 private:
  void add(char c) {
    word_ += c;
    started_ = true;
  }

  void escaped(char c) {
    escape_ = false;
    if (c == '\n') return;  // a line continuation leaves nothing behind
    constexpr std::string_view kSpecialInDouble = "$`\"\\\n";
    // Between double quotes a backslash disappears only before one of these characters: "a\nb"
    // keeps it, "\$c" becomes $c. Outside quotes it is dropped before any character.
    if (quote_ == '"' && kSpecialInDouble.find(c) == std::string_view::npos) word_ += '\\';
    add(c);
  }

  void accept(char c) {
    if (escape_) return escaped(c);
    // A backslash has no meaning between single quotes, so this branch never sets escape_.
    if (quote_ == '\'') {
      if (c == '\'') {
        quote_ = 0;
      } else {
        add(c);
      }
      return;
    }
    if (quote_ == '"') {
      if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        quote_ = 0;
      } else {
        add(c);
      }
      return;
    }
    switch (c) {
      case ' ':
      case '\t':
      case '\r':
      case '\n':
        if (started_) words_.push_back(std::move(word_));
        // A moved-from string has an unspecified value; clearing it makes sure the next word
        // starts empty.
        word_.clear();
        started_ = false;
        return;
      case '\'':
      case '"':
        quote_ = c;
        // An opening quote starts a word even when nothing is put in it, so that -d '' gets an
        // empty value instead of swallowing the next word.
        started_ = true;
        return;
      case '\\':
        escape_ = true;
        return;
      default:
        add(c);
    }
  }

  std::string word_;
  std::vector<std::string> words_;
  char quote_ = 0;
  bool started_ = false;
  bool escape_ = false;
};

// Options that take no value. Of these, flag() acts on -G and -I and their long forms; the rest
// are accepted without effect. Matching is by whole word, so -sS passes but -sSL does not.
constexpr std::array<std::string_view, 16> kFlags{"-G", "--get", "-I", "--head", "-L", "--location", "-s", "--silent",
                                                 "-S", "--show-error", "-sS", "-i", "--include", "-v", "--verbose",
                                                 "--compressed"};
constexpr std::array<std::string_view, 6> kDataOptions{"-d", "--data", "--data-binary", "--data-raw",
                                                       "--data-urlencode", "--json"};
// Short options that may carry their value in the same word (-XPOST).
constexpr std::string_view kAttached = "XHdueAb";

std::string_view trim(std::string_view s) { return text::trim_space(s); }

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
  return out;
}

// Every started group of 3 bytes gives 4 characters: "user" has 4 bytes, so (4 + 2) / 3 = 2 groups
// and 8 characters, dXNlcg==. EVP_EncodeBlock also writes a closing NUL, which falls on the
// string's own terminator and is not in the returned count.
std::string base64(std::string_view s) {
  std::string out(4 * ((s.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

class Parser {
 public:
  Parser() { in_.method = "GET"; }

  // The first word must be exactly "curl", without a path. A word that does not start with "-" is
  // the URL, and a second URL is refused, also when one of them came from --url.
  morvalix::Result<Input> run(const std::vector<std::string>& words) {
    if (words.size() < 2 || words[0] != "curl") return invalid();
    for (std::size_t i = 1; i < words.size(); ++i) {
      const std::string& w = words[i];
      if (!w.starts_with("-")) {
        if (url_) return invalid();
        url_ = w;
        continue;
      }
      std::string name = w;
      std::optional<std::string> value;
      if (w.starts_with("--")) {
        if (auto eq = w.find('='); eq != std::string::npos) {
          // The first "=" ends the name, so --data=a=1 gives --data the value a=1.
          name = w.substr(0, eq);
          value = w.substr(eq + 1);
        }
      } else if (w.size() >= 3 && kAttached.find(w[1]) != std::string_view::npos) {
        name = w.substr(0, 2);
        value = w.substr(2);
      }
      // Flags are sorted out before a value is looked for; otherwise -L would consume the URL
      // after it.
      if (std::find(kFlags.begin(), kFlags.end(), name) != kFlags.end()) {
        flag(name);
        continue;
      }
      if (!value) {
        if (i + 1 == words.size()) return invalid();
        // The next word is the value whatever it looks like, even with a leading "-"; advancing i
        // keeps it from being read as an option.
        value = words[++i];
      }
      if (auto ok = option(name, *value); !ok) return fail(ok.error());
    }
    return finish();
  }

 private:
  void flag(std::string_view name) {
    if (name == "-G" || name == "--get") query_ = true;
    if (name == "-I" || name == "--head") {
      in_.method = "HEAD";
      explicit_ = true;
    }
  }

  morvalix::Result<void> option(std::string_view name, const std::string& value) {
    if (name == "-X" || name == "--request") {
      in_.method = upper_ascii(value);
      explicit_ = true;
    } else if (name == "-H" || name == "--header") {
      auto colon = value.find(':');
      if (colon == std::string::npos) return invalid();
      // The first colon separates name and value, so further colons stay in the value.
      in_.headers.push_back(
          {std::string(trim(std::string_view(value).substr(0, colon))), std::string(trim(std::string_view(value).substr(colon + 1)))});
    } else if (name == "-A" || name == "--user-agent") {
      in_.headers.push_back({"User-Agent", value});
    } else if (name == "-e" || name == "--referer") {
      in_.headers.push_back({"Referer", value});
    } else if (name == "-b" || name == "--cookie") {
      if (value.starts_with("@")) return invalid();
      in_.headers.push_back({"Cookie", value});
    } else if (name == "-u" || name == "--user") {
      in_.headers.push_back({"Authorization", "Basic " + base64(value)});
    } else if (std::find(kDataOptions.begin(), kDataOptions.end(), name) != kDataOptions.end()) {
      return data(name, value);
    } else if (name == "--url") {
      if (url_) return invalid();
      url_ = value;
    } else {
      return invalid();
    }
    return {};
  }

  morvalix::Result<void> data(std::string_view name, const std::string& value) {
    // A leading "@" asks curl to read a file, which is refused; --data-raw alone takes it as plain
    // text.
    if (value.starts_with("@") && name != "--data-raw") return invalid();
    std::string part = value;
    if (name == "--data-urlencode") {
      auto eq = value.find('=');
      // A name before "=" stays as typed and what follows is escaped: q=a b&c becomes q=a+b%26c.
      // Without "=" the whole value is escaped.
      part = eq == std::string::npos ? query_escape(value) : value.substr(0, eq + 1) + query_escape(value.substr(eq + 1));
    }
    if (name == "--json") {
      in_.headers.push_back({"Content-Type", "application/json"});
      in_.headers.push_back({"Accept", "application/json"});
    }
    if (body_) joined_ += '&';
    joined_ += part;
    body_ = true;
    return {};
  }

  // Needs all options to have been read. With -G the data joins the query and no body is set: the
  // query b=1 with data q=x gives b=1&q=x. Without -G the URL is kept as typed and the data
  // becomes the body.
  morvalix::Result<Input> finish() {
    if (!url_) return invalid();
    auto parsed = boost::urls::parse_uri(*url_);
    if (!parsed || parsed->encoded_host().empty()) return invalid();
    std::string scheme = lower(parsed->scheme());
    if (scheme != "http" && scheme != "https") return invalid();
    in_.url = *url_;
    if (query_) {
      std::string query(parsed->encoded_query());
      if (!query.empty() && !joined_.empty()) query += '&';
      query += joined_;
      // Written anew from its parts, as curl sends it.
      std::string url = scheme + "://" + std::string(parsed->encoded_authority()) + std::string(parsed->encoded_path());
      // has_query() keeps a bare "?" that was typed with nothing after it.
      if (!query.empty() || parsed->has_query()) url += "?" + query;
      if (parsed->has_fragment()) url += "#" + std::string(parsed->encoded_fragment());
      in_.url = std::move(url);
    } else {
      in_.body = joined_;
      // Tests body_, not the text, so -d '' still makes a POST; a method set by -X or -I stays.
      if (body_ && !explicit_) in_.method = "POST";
      bool typed = std::any_of(in_.headers.begin(), in_.headers.end(),
                               [](const Header& h) { return lower(h.name) == "content-type"; });
      if (body_ && !typed) in_.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    }
    if (!httpfile::Validate(in_)) return invalid();
    return std::move(in_);
  }

  Input in_;
  std::optional<std::string> url_;
  std::string joined_;
  // Set when -X or -I named the method, so that data does not turn it into POST.
  bool explicit_ = false;
  bool query_ = false;
  // Set by any data option, even one with an empty value.
  bool body_ = false;
};

}  // namespace

morvalix::Result<Input> Parse(std::string_view command) {
  auto words = Lexer().words(command);
  if (!words) return fail(words.error());
  return Parser().run(*words);
}

}  // namespace morvalix::apitool::curl
