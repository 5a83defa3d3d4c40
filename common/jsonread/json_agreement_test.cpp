// Every reading of JSON text must agree: parse's tree and the tree built
// through the reader's public steps (as the link's records drive it), the
// same value or the same error at the same offset, and compact() with the
// reader's copy, valid() with its skip. What the readings give is pinned by
// digests, so a change to the scanner that moves any outcome shows here.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/jsonread/parse.h"
#include "common/jsonread/pull.h"
#include "common/jsonread/reader.h"
#include "common/jsonread/strict.h"

namespace morvalix {
namespace {
namespace agreement {

using Reader = jsonread::Pull;

// The message is part of the result, so two readings that fail at different offsets compare as
// different when the message names the offset. An error that is both kinds is called syntax.
std::string error_text(const Error& e) {
  const char* kind = e.is(jsonread::ErrSyntax) ? "syntax" : e.is(jsonread::ErrRecord) ? "record" : "other";
  return std::string("error ") + kind + ": " + e.message();
}

// A tree written with every number's kind, so 7 read as unsigned and 7 read
// as signed, or 1 and 1.0, tell apart.
void describe(const json::Ordered& v, std::string& out) {
  if (v.is_object()) {
    out += '{';
    for (auto it = v.begin(); it != v.end(); ++it) {
      out += json::Ordered(it.key()).dump();
      out += ':';
      describe(it.value(), out);
      out += ',';
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    for (const auto& e : v) {
      describe(e, out);
      out += ',';
    }
    out += ']';
  } else if (v.is_number_unsigned()) {
    // This branch has to come before the next one: nlohmann's is_number_integer is also true for
    // unsigned numbers, so in the other order 7 would be written as i7.
    out += "u" + v.dump();
  } else if (v.is_number_integer()) {
    out += "i" + v.dump();
  } else if (v.is_number_float()) {
    out += "f" + v.dump();
  } else {
    out += v.dump();
  }
}

std::string tree_outcome(const Result<json::Ordered>& v) {
  if (!v) return error_text(v.error());
  std::string out = "ok ";
  describe(*v, out);
  return out;
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A value tree built through the reader's public steps only.
Result<void> pull_tree(Reader& in, std::string_view text, json::Ordered& out, jsonread::Duplicates dup) {
  // Dispatches on the type the reader sees ahead and recurses for members and elements. Any error
  // is returned at once, leaving out partly built; callers then use only the error.
  const std::string type(in.next_type());
  if (type == "object") {
    if (auto r = in.begin_object(); !r) return r;
    out = json::Ordered::object();
    for (;;) {
      // Where the next key's quote stands, for the duplicate's message.
      std::size_t at = in.offset();
      while (at < text.size() && is_ws(text[at])) ++at;
      // In {"a":1, "a":2}, with the reader just after the 1 at offset 6, this steps over the comma
      // and the loops around it over the space, so at ends on the quote at offset 8.
      if (at < text.size() && text[at] == ',') ++at;
      while (at < text.size() && is_ws(text[at])) ++at;
      std::string_view k;
      auto more = in.next_key(k);
      if (!more) return fail(more.error());
      if (!*more) return {};
      // Copied before the value is read, since k is only a view and the reader moves on during the
      // recursion.
      const std::string key(k);
      json::Ordered v;
      if (auto r = pull_tree(in, text, v, dup); !r) return r;
      // Tested after the value has been read, so a syntax error inside the repeated member's value
      // is reported ahead of the duplicate.
      if (out.contains(key) && dup == jsonread::Duplicates::refuse) {
        return fail(Error("duplicate key " + json::Ordered(key).dump() + " at offset " + std::to_string(at))
                        .also(jsonread::ErrSyntax));
      }
      // Under last_wins a repeated key replaces the value but keeps its first place:
      // {"a":1,"b":2,"a":3} becomes a:3, b:2.
      out[key] = std::move(v);
    }
  }
  if (type == "array") {
    if (auto r = in.begin_array(); !r) return r;
    out = json::Ordered::array();
    for (;;) {
      auto more = in.next_element();
      if (!more) return fail(more.error());
      if (!*more) return {};
      json::Ordered v;
      if (auto r = pull_tree(in, text, v, dup); !r) return r;
      out.push_back(std::move(v));
    }
  }
  if (type == "string") {
    std::string s;
    if (auto r = in.read(s); !r) return r;
    out = std::move(s);
    return {};
  }
  if (type == "boolean") {
    bool b = false;
    if (auto r = in.read(b); !r) return r;
    out = b;
    return {};
  }
  // If null() refuses the text, control falls through to the skip at the end, which supplies the
  // error.
  if (type == "null" && in.null()) {
    out = nullptr;
    return {};
  }
  if (type == "integer") {
    // Unsigned first, then signed, then the float every other integer is.
    Reader probe = in;
    // Each attempt runs on a copy, and the copy replaces the reader only on success, so a failed
    // attempt leaves the number unread for the next. 7 is taken here, -3 by the signed attempt,
    // and 18446744073709551616 fits neither and is read as a double below.
    if (std::uint64_t u = 0; probe.read(u)) {
      in = probe;
      out = u;
      return {};
    }
    probe = in;
    if (std::int64_t i = 0; probe.read(i)) {
      in = probe;
      out = i;
      return {};
    }
  }
  if (type == "integer" || type == "number") {
    double d = 0;
    if (auto r = in.read(d); !r) return r;
    out = d;
    return {};
  }
  // Not the start of a value: the reader's own syntax error.
  auto s = in.skip();
  if (!s) return fail(s.error());
  // Reached only if skip accepts what next_type gave no usable type for. Returning an error keeps
  // an unfilled tree from passing as a null value.
  return fail(Error("no value read").also(jsonread::ErrRecord));
}

// With whole false, text after the value is left alone, as parse_prefix does. consumed is taken
// before finish, so it marks the end of the value itself, and it keeps the caller's number when
// the tree cannot be read.
std::string pull_parse(std::string_view text, jsonread::Duplicates dup, bool whole, std::size_t* consumed = nullptr) {
  Reader in(text);
  json::Ordered v;
  if (auto r = pull_tree(in, text, v, dup); !r) return error_text(r.error());
  if (consumed) *consumed = in.offset();
  if (whole) {
    if (auto r = in.finish(); !r) return error_text(r.error());
  }
  std::string out = "ok ";
  describe(v, out);
  return out;
}

// Text copied before an error is dropped: a failing input yields only the error, which makes it
// comparable with compact's result.
std::string pull_compact(std::string_view text, bool html) {
  Reader in(text);
  std::string out;
  if (auto r = in.copy_compact(out, html); !r) return error_text(r.error());
  if (auto r = in.finish(); !r) return error_text(r.error());
  return "ok " + out;
}

std::string tree_compact(std::string_view text, bool html) {
  auto c = jsonread::compact(text, html);
  return c ? "ok " + *c : error_text(c.error());
}

// The outcomes of every reading of one text, after checking that both
// readers agree on it. The result goes into the digest.
std::string outcomes(std::string_view text) {
  using jsonread::Duplicates;
  std::string all;
  // Both policies are run because a repeated key is an error under one and a replacement under the
  // other. A text without repeats must give the same tree under both.
  for (Duplicates dup : {Duplicates::refuse, Duplicates::last_wins}) {
    const std::string tree = tree_outcome(jsonread::parse(text, {.duplicates = dup}));
    // An EXPECT rather than an ASSERT: the function goes on and returns the full outcome, so the
    // digest still covers the text. The message is cut to 200 bytes because one table case is
    // 100000 brackets long.
    EXPECT_EQ(tree, pull_parse(text, dup, true)) << text.substr(0, 200);
    all += tree + "\n";
  }
  auto prefix = jsonread::parse_prefix(text, {.duplicates = Duplicates::last_wins});
  std::size_t consumed = 0;
  const std::string pulled = pull_parse(text, Duplicates::last_wins, false, &consumed);
  if (prefix) {
    // Searching backwards from position 0 can match only at the start, so this asks whether pulled
    // begins with "ok ". The consumed count then has to match too, which shows that both stopped
    // at the same byte.
    EXPECT_EQ(pulled.rfind("ok ", 0), 0u) << text.substr(0, 200);
    EXPECT_EQ(prefix->consumed, consumed) << text.substr(0, 200);
    all += "prefix " + std::to_string(prefix->consumed) + "\n";
  } else {
    EXPECT_EQ(error_text(prefix.error()), pulled) << text.substr(0, 200);
    all += error_text(prefix.error()) + "\n";
  }
  for (bool html : {true, false}) {
    const std::string compacted = tree_compact(text, html);
    EXPECT_EQ(compacted, pull_compact(text, html)) << text.substr(0, 200);
    all += compacted + "\n";
  }
  Reader in(text);
  const bool valid = jsonread::valid(text);
  // finish is called only when skip succeeded, so a text counts as valid only if one value is read
  // and nothing but what finish accepts follows it.
  EXPECT_EQ(valid, in.skip() && in.finish()) << text.substr(0, 200);
  all += valid ? "valid\n" : "invalid\n";
  // From here on there is no second reading to compare with. The text check and the splits into
  // members and elements are held by the digest alone, errors included, such as those for a text
  // that is not an object or not an array.
  auto checked = jsonread::check_text(text);
  all += checked ? "clean\n" : error_text(checked.error()) + "\n";
  if (auto m = jsonread::object_members(text); m) {
    for (const auto& member : *m) all += member.key + "=" + std::string(member.value) + "\n";
  } else {
    all += error_text(m.error()) + "\n";
  }
  if (auto e = jsonread::array_elements(text); e) {
    for (const auto& element : *e) all += std::string(element) + "\n";
  } else {
    all += error_text(e.error()) + "\n";
  }
  return all;
}

// FNV-1a, 64 bits: a digest that stays the same from build to build.
struct Digest {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  void add(std::string_view s) {
    // The bytes are taken as unsigned: a negative char would be sign-extended and flip the upper
    // bits of h, giving another digest where char is signed.
    for (unsigned char c : s) {
      h ^= c;
      h *= 0x100000001b3ULL;
    }
    // Closes each string with one more byte, so that adding "ab" then "c" feeds the hash other
    // bytes than "a" then "bc". The order of the strings counts as well.
    h ^= 0xff;
    h *= 0x100000001b3ULL;
  }
};

// splitmix64: the same documents on every machine and library.
struct Random {
  // The whole state is this one word, and the arithmetic wraps as unsigned, so a seed fixes the
  // full sequence.
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // n must not be 0. The remainder favours small results slightly, which does not matter here;
  // that it is the same everywhere does.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  bool one_in(std::size_t n) { return below(n) == 0; }
};

// What the generator counts, so a run that stopped making some kind of
// document fails instead of passing on less.
struct Seen {
  // These count pieces generated, not documents: one string can add several escapes, and a key
  // used three times in one object adds three to repeated, one for the second use and two for the
  // third.
  int escapes = 0, pairs = 0, lone = 0, bad_utf8 = 0, deep = 0, big = 0, repeated = 0, trailing = 0, mutated = 0;
};

// Makes JSON-like documents, many of them broken on purpose. Every choice is drawn from rnd_ in
// turn, so adding, removing or reordering a draw, or changing the length of a table, shifts all
// later documents and with them the digests in the test below.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rnd_{seed} {}

  std::string document() {
    std::string doc;
    if (rnd_.one_in(12)) {
      // Right at, one short of and one past the nesting limit.
      const int levels = 511 + static_cast<int>(rnd_.below(3));
      const bool objects = rnd_.one_in(2);
      for (int i = 0; i < levels; ++i) doc += objects ? "{\"k\":" : "[";
      // Starting at depth 3 rather than 0 leaves room for at most two further levels of containers
      // inside the brackets.
      value(doc, 3);
      for (int i = 0; i < levels; ++i) doc += objects ? "}" : "]";
      ++seen.deep;
    } else {
      value(doc, 0);
    }
    if (rnd_.one_in(5)) {
      // Some tails are only whitespace and leave a good document good. The others put text after
      // the value, where reading a whole text and reading a prefix part ways.
      static const char* tails[] = {" ", "\n\t ", " x", "{}", ",", " 1", "\xFF", "]"};
      doc += tails[rnd_.below(std::size(tails))];
      ++seen.trailing;
    }
    if (rnd_.one_in(4) && !doc.empty()) {
      // Runs after the tail was added, so the damage can fall in the tail too.
      mutate(doc);
      ++seen.mutated;
    }
    return doc;
  }

  Seen seen;

 private:
  void ws(std::string& out) {
    if (rnd_.one_in(4)) out += " \n\t\r"[rnd_.below(4)];
  }

  void value(std::string& out, int depth) {
    ws(out);
    // Picks 0 to 5 are scalars and 6 to 8 containers. From depth 5 on only scalars are drawn,
    // which ends the recursion: a document started at depth 0 nests at most five containers.
    const std::size_t pick = rnd_.below(depth > 4 ? 6 : 9);
    switch (pick) {
      case 0: out += "true"; break;
      case 1: out += "false"; break;
      case 2: out += "null"; break;
      case 3:
      case 4: number(out); break;
      case 5: string(out); break;
      case 6:
      case 7: object(out, depth); break;
      default: array(out, depth); break;
    }
    ws(out);
  }

  void number(std::string& out) {
    // Values around the limits of the signed and unsigned 64-bit integers and of the double, mixed
    // with spellings that JSON does not allow, such as 01, 1. and +1.
    static const char* edges[] = {
        "0", "-0", "-0.0", "0.0", "1", "-1", "1e5", "1E+2", "1e-2", "2.5e-3", "1e-400", "-1e400", "1e400",
        "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
        "18446744073709551614", "18446744073709551615", "18446744073709551616", "18446744073709551617",
        "123456789012345678901234567890", "0.1", "123.456e-7", "5e0", "1.7976931348623157e308",
        "4.9e-324", "01", "1.", "-", "1e", "+1", ".5", "1e+", "--1", "0x10"};
    if (rnd_.one_in(3)) {
      // The shift varies the length of the number and keeps its sign: a shift of 59 leaves -16 to
      // 15. The left side of a shift is evaluated first since C++17, so the order of the two draws
      // is fixed.
      out += std::to_string(static_cast<std::int64_t>(rnd_.next()) >> rnd_.below(60));
      return;
    }
    const std::string_view e = edges[rnd_.below(std::size(edges))];
    // 19 characters is the length of the largest signed 64-bit integer. The long spelling of the
    // largest double is counted too.
    if (e.size() >= 19) ++seen.big;
    out += e;
  }

  // A string is up to 11 pieces. Half of the draws add one plain character, so the special pieces
  // land at varying distances from each other and from the quotes.
  void string(std::string& out) {
    out += '"';
    const std::size_t n = rnd_.below(12);
    for (std::size_t i = 0; i < n; ++i) {
      switch (rnd_.below(14)) {
        case 0: {
          static const char* simple[] = {"\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t", "\\x", "\\u00e9",
                                         "\\u0000", "\\u12G4", "\\u20", "\\u2028", "\\u003c"};
          out += simple[rnd_.below(std::size(simple))];
          ++seen.escapes;
          break;
        }
        case 1:
          out += "\\ud83d\\ude00";
          ++seen.pairs;
          break;
        case 2: {
          // Halves of surrogate pairs standing alone, in the wrong order, followed by an ordinary
          // escape, or with the second escape cut short.
          static const char* lone[] = {"\\ud800", "\\udc00", "\\ud800\\u0041", "\\udbff\\ud800", "\\ud800\\",
                                       "\\udfff", "\\ud800\\udc0"};
          out += lone[rnd_.below(std::size(lone))];
          ++seen.lone;
          break;
        }
        case 3: {
          // Bytes that are not UTF-8: stray and truncated sequences, an encoded surrogate, a code
          // point past U+10FFFF and an overlong form.
          static const char* bad[] = {"\xFF", "\xC3", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC0\xAF", "\xE2\x82",
                                      "\x80"};
          out += bad[rnd_.below(std::size(bad))];
          ++seen.bad_utf8;
          break;
        }
        case 4: out += rnd_.one_in(2) ? "\xC3\xA9" : "\xF0\x9F\x98\x80"; break;
        case 5: out += rnd_.one_in(2) ? "<&>" : "\xE2\x80\xA8"; break;
        case 6:
          // A raw control byte, which JSON forbids inside a string. It is drawn only one time in
          // eight here so that it does not spoil most strings.
          if (rnd_.one_in(8)) out += static_cast<char>(rnd_.below(0x20));
          break;
        default: out += "plain text of a word run "[rnd_.below(25)]; break;
      }
    }
    // One string in 40 stays open, so the text that follows is read as part of it up to the next
    // quote or the end.
    if (!rnd_.one_in(40)) out += '"';
  }

  void object(std::string& out, int depth) {
    // The keys are written as they stand, quotes and escapes included. With six keys and up to
    // four members, repeats come up often.
    static const char* keys[] = {"\"a\"", "\"b\"", "\"kind\"", "\"\\u0061\"", "\"k\\u00e9\"", "\"\""};
    out += '{';
    const std::size_t n = rnd_.below(5);
    std::vector<std::size_t> used;
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out += ',';
      ws(out);
      const std::size_t k = rnd_.below(std::size(keys));
      for (std::size_t u : used) {
        // "a" and "\u0061" are one key.
        if (u == k || (u == 0 && k == 3) || (u == 3 && k == 0)) ++seen.repeated;
      }
      used.push_back(k);
      out += keys[k];
      ws(out);
      out += ':';
      value(out, depth + 1);
    }
    out += '}';
  }

  void array(std::string& out, int depth) {
    out += '[';
    const std::size_t n = rnd_.below(5);
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out += ',';
      value(out, depth + 1);
    }
    out += ']';
  }

  void mutate(std::string& doc) {
    // doc must not be empty, which document checks before the call. A position of 0 with the first
    // case cuts the text down to nothing, so the empty document occurs as well.
    const std::size_t at = rnd_.below(doc.size());
    switch (rnd_.below(3)) {
      case 0: doc.resize(at); break;
      case 1: doc.erase(at, 1); break;
      // The literal has 14 characters and the draw goes up to 14, which is its terminating zero,
      // so a NUL byte is among the insertions.
      default: doc.insert(at, 1, "{}[]\",:\\ 0e-x\xFF"[rnd_.below(15)]); break;
    }
  }

  Random rnd_;
};

// The texts of the parser's and the reader's own tables.
std::vector<std::string> table_cases() {
  // The order of these texts is part of the digest: adding, removing or moving one changes the
  // expected value in TableCasesReadAlike.
  std::vector<std::string> out = {
      R"( {"i":-3,"u":7,"f":1.0,"e":1e2,"big":18446744073709551616,"s":"x","b":false,"n":null,"a":[]} )",
      R"("a\"b\\c\/d")", R"("\u00e9\ud83d\ude00")", R"("\ud800x")", R"("\udc00")", R"("\ud800\u0041")",
      "\"bad\xFF\"", R"({"a":["\u00e9\ud83d\ude00","\n\t"],"\u00e9":1})", "\"caf\xC3\xA9\"", R"("\u0001")",
      R"({"\ud800":1})", "[\"\xC3\"]", "\"\xED\xA0\x80\"", R"("a\u0000b")", "{} \xFF", R"({"a":1,"a":2})",
      R"({"o":{"k":1,"k":1}})", R"({"a":1} x)", R"({"a":1}{})", "", "  ", R"({"a":1,})", R"([1,])",
      R"({'a':1})", "01", "1.", "1.x", "-", "1e", "+1", "NaN", "tru", "nul1", "\"a\nb\"", R"("\x")",
      R"("\u12G4")", R"("abc)", "1e400", R"({"a":1,"b":2,"a":3})",
      std::string(10, '[') + std::string(10, ']'), std::string(100000, '['),
      " { \"a\" : [ 1.0 , -0 , 1E+2 , 0.10 ] ,\n\t\"b\" : null } ", R"(  "x"  )", R"("<&>")",
      "\"\xE2\x80\xA8\"", R"("\u0041\/\"<")", "\"a\xFFz\"", "[ ]", "{ }", "{", R"({"a"})", "[1 2]", "1 2",
      R"("\q")", "[1,", R"( {"kind":"x", "result" : {"n": 1.50 , "l":[ ]}, "e":null, "kind":"y"} )", "[1]",
      R"({"a":1} 2)", R"({"a":})", R"(  {"goal":1} and more {)", R"({"goal":)",
      R"([ {"a": 1.0} , "x",[ ] ])", "[]", "{}"};
  // A hundred distinct keys, then k42 once more: a repeat far from its first use in a large
  // object. It is refused under one policy, and under the other k42 becomes 0 in its old place.
  std::string large = "{";
  for (int i = 0; i < 100; ++i) large += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  out.push_back(large + "\"k42\":0}");
  // The reader's strings with a byte that needs care at every offset of a
  // long plain run.
  for (std::string_view raw : {R"(\")", R"(\\)", R"(\u0041)", "<", "&", "\x7f", "\xFF", "\xE2\x80\xA8",
                               "\xC3\xA9", "\x01", ""}) {
    // Offsets 0 to 20 take the byte through all eight positions of a machine word, and through the
    // last bytes of the run, where less than a whole word is left.
    for (std::size_t at = 0; at <= 20; ++at) {
      out.push_back("\"" + std::string(at, 'a') + std::string(raw) + std::string(20 - at, 'z') + "\"");
    }
  }
  // The same runs without a closing quote: the scan has to stop at the end of the text and report
  // an error.
  for (std::size_t at = 0; at <= 20; ++at) out.push_back("\"" + std::string(at, 'a') + std::string(20 - at, 'z'));
  return out;
}

TEST(JsonAgreement, TableCasesReadAlike) {
  Digest d;
  // The checks inside outcomes catch readings that differ from each other; the digest catches a
  // change that all of them share.
  for (const auto& text : table_cases()) d.add(outcomes(text));
  EXPECT_EQ(d.h, 0xcae72e7c8cc5fae9ULL);
}

TEST(JsonAgreement, GeneratedDocumentsReadAlike) {
  // One generator serves all ten blocks, so a block's documents depend on those before it and a
  // block cannot be run alone with the same result.
  Generator gen(125);
  // Digests of each thousand documents' outcomes, in order.
  const std::uint64_t want[10] = {
      0xef167f5bbee0e779ULL,
      0xfdbc46932d303bccULL,
      0xb55f86fd4df62107ULL,
      0xb1f4b903651fbd70ULL,
      0x6f2aad7448f1ff58ULL,
      0xeb0f8186483c72a0ULL,
      0x4e0519c26617f410ULL,
      0x50be38bb5094fd24ULL,
      0xa413f65a40543dd6ULL,
      0xf5c778109dc7170eULL};
  for (int block = 0; block < 10; ++block) {
    // A fresh digest per block narrows a mismatch to a thousand documents. If the generator itself
    // changed, the blocks after that point will usually differ as well.
    Digest d;
    for (int i = 0; i < 1000; ++i) d.add(outcomes(gen.document()));
    EXPECT_EQ(d.h, want[block]) << "documents " << block * 1000 << " to " << block * 1000 + 999;
  }
  const Seen& s = gen.seen;
  // Each count is the total over all 10000 documents.
  for (int n : {s.escapes, s.pairs, s.lone, s.bad_utf8, s.deep, s.big, s.repeated, s.trailing, s.mutated}) {
    EXPECT_GT(n, 50);
  }
}

}  // namespace agreement
}  // namespace
}  // namespace morvalix
