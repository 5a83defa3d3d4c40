/*
 * Checks the masking of secrets in plain text, JSON, records and clipped text. Two comparisons
 * carry much of the weight: Text must agree with a simple form-by-form replacement, also on random
 * input, and Mask of a result or batch must equal MaskJSON of the same record's JSON. Tables with
 * fixed answers stand beside them, since two sides that agree could still both be wrong.
 */
#include <random>

#include <gtest/gtest.h>

#include "server/internal/apitool/env/env.h"

namespace morvalix::apitool::env {
namespace {

// Six bullets of three UTF-8 bytes each, so 18 bytes; the limits in the Clip cases count on that.
// A std::string lets it be joined to literals with +.
const std::string kM(kMask);

// Form by form, longest first, every occurrence of each in turn.
std::string replace_each_form(std::string s, const std::vector<std::string>& secrets) {
  // The order of Forms matters: a shorter form run first could break up a longer one that holds
  // it. Forms leaves out empty secrets; an empty form would match without moving forward and never
  // finish.
  for (const std::string& form : Forms(secrets)) {
    std::string out;
    std::size_t at = 0;
    // The search resumes after the whole match, so a form does not overlap itself: "aa" in "aaaaa"
    // is found at 0 and 2 and leaves the last "a".
    for (auto hit = s.find(form); hit != std::string::npos; hit = s.find(form, at)) {
      out.append(s, at, hit - at);
      out += kM;
      at = hit + form.size();
    }
    out.append(s, at);
    s = std::move(out);
  }
  return s;
}

TEST(EnvMask, EveryFormOfASecret) {
  struct Case {
    std::string secret;
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"p w&x", "as is: p w&x.", "as is: ••••••."},
      {"p w&x", "/search?q=p+w%26x&n=1", "/search?q=••••••&n=1"},
      {"p w&x", "/users/p%20w&x/items", "/users/••••••/items"},
      {"p w&x", "<td>p w&amp;x</td>", "<td>••••••</td>"},
      {"a<b>\"c'", "<i>a&lt;b&gt;&#34;c&#39;</i>", "<i>••••••</i>"},
      {"a<b>\"c", R"({"k":"a\u003cb\u003e\"c"})", R"({"k":"••••••"})"},
      {"tab\there\x01", R"({"k":"tab\there\u0001"})", R"({"k":"••••••"})"},
      {"tab\there\x01\x7f", R"(quoted: "tab\there\x01\x7f")", R"(quoted: "••••••")"},
      {"line\u2028sep", R"("line\u2028sep")", R"("••••••")"},
      {"bad\xff", R"(json "bad\ufffd" go "bad\xff")", R"(json "••••••" go "••••••")"},
      {"ünï-côdé", "ünï-côdé /%C3%BCn%C3%AF-c%C3%B4d%C3%A9", "•••••• /••••••"},
      {"8080", "http://127.0.0.1:8080/a", "http://127.0.0.1:••••••/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Text(c.text, {c.secret}), c.want);
    EXPECT_EQ(replace_each_form(c.text, {c.secret}), c.want);
  }
  EXPECT_EQ(Text("nothing private", {}), "nothing private");
  EXPECT_EQ(Text("", {"secret-1"}), "");
  // The list is not empty here, but its only secret yields no form, so the text comes back
  // unchanged.
  EXPECT_EQ(Text("keep x", {""}), "keep x");
}

TEST(EnvMask, FormsAreSortedLongestFirst) {
  const std::vector<std::string> forms = Forms({"a b", "", "long&value"});
  // Six forms for each of the two non-empty secrets. Repeats are kept: "a b" is the same text as
  // is, in HTML, in JSON and quoted, and counts four times.
  ASSERT_EQ(forms.size(), 12u);
  // Forms of equal length pass, because the comparison is strict.
  EXPECT_TRUE(std::is_sorted(forms.begin(), forms.end(),
                             [](const std::string& a, const std::string& b) { return a.size() > b.size(); }));
  // The JSON form is the longest with 15 bytes, against 14 for "long&amp;value" and 12 for
  // "long%26value".
  EXPECT_EQ(forms.front(), "long\\u0026value");
  EXPECT_NE(std::find(forms.begin(), forms.end(), "a+b"), forms.end());
  EXPECT_NE(std::find(forms.begin(), forms.end(), "a%20b"), forms.end());
  EXPECT_NE(std::find(forms.begin(), forms.end(), "long&amp;value"), forms.end());
}

TEST(EnvMask, OverlappingSecretsMaskAsFormByForm) {
  struct Case {
    std::vector<std::string> secrets;
    std::string text;
    std::string want;
  };
  // Among forms of equal length the order of the secrets decides. In "abcdeabcd", "abc" takes
  // bytes 0-2 and 5-7, so "bcd" and "cde" find no place untouched and "de" and "d" remain. In the
  // last case "a+b" is the query form of "a b", and it claims the b that "b+c" would need.
  const std::vector<Case> cases = {
      // The longer secret goes first even where a shorter one starts earlier.
      {{"bcde", "ab"}, "abcde", "a" + kM},
      {{"abc", "bcd", "cde"}, "abcdeabcd", kM + "de" + kM + "d"},
      {{"aa"}, "aaaaa", kM + kM + "a"},
      {{"abcd", "bc"}, "bc abcd bcbc", kM + " " + kM + " " + kM + kM},
      {{"a b", "b+c"}, "a+b+c", kM + "+c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Text(c.text, c.secrets), c.want);
    EXPECT_EQ(replace_each_form(c.text, c.secrets), c.want);
  }
  // Many small secrets over a small alphabet overlap in every way.
  std::mt19937 rng(7);
  // The space and the plus are both here because a space is escaped to a plus in a query, so one
  // secret's form can hit another's plain text. No form of these characters can match the mask, so
  // the reference does not replace its own output.
  const std::string alphabet = "ab +";
  auto word = [&](std::size_t max) {
    // At least one character, so no random secret or text is empty.
    std::string w(1 + rng() % max, ' ');
    for (char& ch : w) ch = alphabet[rng() % alphabet.size()];
    return w;
  };
  for (int i = 0; i < 3000; ++i) {
    std::vector<std::string> secrets;
    for (std::size_t n = 1 + rng() % 4; n > 0; --n) secrets.push_back(word(4));
    const std::string text = word(40);
    ASSERT_EQ(Text(text, secrets), replace_each_form(text, secrets)) << "text [" << text << "]";
  }
}

TEST(EnvMask, Records) {
  const std::vector<std::string> secrets = {"tok-secret", "a&b"};
  // Strings are masked after decoding, so "a<a&b" loses only its "a&b" and the "<" is escaped
  // afterwards. Keys are sorted but not masked: "tok-secret" stays as a key.
  EXPECT_EQ(MaskJSON(R"({"z":[["tok-secret",{"in":"x tok-secret y"}]],"n":12.50,"tok-secret":"a<a&b",
                      "e":1E+3,"t":true,"nil":null})",
                     secrets),
            R"({"e":1E+3,"n":12.50,"nil":null,"t":true,"tok-secret":"a\u003c••••••",)"
            R"("z":[["••••••",{"in":"x •••••• y"}]]})");
  EXPECT_EQ(MaskJSON(R"({"k":1,"k":"tok-secret"})", secrets), R"({"k":"••••••"})");
  EXPECT_EQ(MaskJSON(R"(["plain"])", {}), R"(["plain"])");
  // Input that is not one valid JSON value gives a fixed answer, so none of its text gets out
  // unmasked.
  for (const std::string bad : {"", "{", R"({"a":1} x)", "nope"}) {
    EXPECT_EQ(MaskJSON(bad, secrets), R"({"code":"api_internal"})") << bad;
  }
  // Strings are decoded before they are searched and written back in the one
  // encoding; keys are sorted by their decoded text at every level, the last
  // of a repeated key standing; white space goes, numbers stay as written.
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {R"("tok\u002dsecret")", R"("••••••")"},
      {R"({"b":"\/\u0041","a":"\"q\"\\"})", R"({"a":"\"q\"\\","b":"/A"})"},
      {R"({"\u0062":1,"a":{"y":[1 , -0.0e5],"x":{"k":2,"k":3}},"b":2})", R"({"a":{"x":{"k":3},"y":[1,-0.0e5]},"b":2})"},
      {" \n{ \"k\" :\t[ ] , \"j\" : { } }\r ", R"({"j":{},"k":[]})"},
      {"[\"\xff x\",\"\xe2\x80\xa8<\"]", "[\"\xef\xbf\xbd x\",\"\\u2028\\u003c\"]"},
      {R"(["\ud83d\ude00","\ud800"])", "[\"\xf0\x9f\x98\x80\",\"\xef\xbf\xbd\"]"},
      {R"({"tok-secret":{"tok-secret":"x"},"a&amp;b":"a&amp;b"})",
       R"({"a\u0026amp;b":"••••••","tok-secret":{"tok-secret":"x"}})"},
      {"12.50", "12.50"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskJSON(c.in, secrets), c.want) << c.in;
  // A record goes through its own JSON.
  const Header h{"Authorization", "Bearer tok-secret"};
  EXPECT_EQ(Mask(h, secrets), R"({"name":"Authorization","value":"Bearer ••••••"})");
}

// A run's result and a batch are written sorted and masked in one pass; the
// bytes must be those of masking their JSON, for every member and omit rule.
TEST(EnvMask, ResultsAndBatchesAsTheirMaskedJSON) {
  // Every member that is left out when empty or zero is set here, so each of them is written.
  Result full;
  full.id = "api/a.http#0";
  full.env = "dev tok-secret";
  full.state = "fail";
  full.code = "api_timeout";
  full.detail = "a&b";
  full.method = "POST";
  full.url = "http://127.0.0.1:8080/x?k=tok-secret&q=a%26b";
  full.status = 503;
  full.status_text = "Service Unavailable";
  full.ms = 12;
  full.size = 300000;
  full.headers = {{"Set-Cookie", "s=tok-secret"}, {"X-Line", "a\u2028b <i> \"q\""}};
  // Mixes quotes, a secret, two invalid bytes, a tab and a control character, so that masking
  // meets each kind of escape.
  full.body = "{\"token\":\"tok-secret\",\"bad\":\"\xff\xfe\"}\t\x01";
  full.body_truncated = true;
  full.content_type = "application/json";
  full.expects = {{"status == 200", false, "200", "503"}, {"body.token == x", false, "x", "tok-secret"}};

  Result bare;  // every member that can be left out, left out
  bare.id = "api/a.http#1";
  bare.state = "none";

  Result odd;  // an invalid byte becomes U+FFFD before the search
  odd.id = "api/b.http#0";
  // The first part holds a raw invalid byte, the second a real U+FFFD. Both must match the secret
  // that contains U+FFFD; the end is a character cut after two of its three bytes.
  odd.body = "x\xffy and x\xef\xbf\xbdy, cut \xe2\x82";
  odd.url = "http://h/\xc3";

  Batch batch;
  batch.env = "dev";
  batch.results = {full, bare, odd};
  batch.passed = 1;
  batch.failed = 2;
  batch.skipped = 3;
  batch.errors = 4;
  batch.ms = 250;

  // The last set is not the same as no secrets: the list has an entry, but the matcher built from
  // it has no forms.
  const std::vector<std::vector<std::string>> secret_sets = {
      {}, {"tok-secret", "a&b"}, {"x\xef\xbf\xbdy"}, {""}};
  for (const auto& secrets : secret_sets) {
    SCOPED_TRACE(secrets.empty() ? std::string("no secrets") : secrets.front());
    for (const Result* r : {&full, &bare, &odd}) {
      EXPECT_EQ(Mask(*r, secrets), MaskJSON(to_json(*r), secrets)) << r->id;
    }
    EXPECT_EQ(Mask(batch, secrets), MaskJSON(to_json(batch), secrets));
    // A batch without results still writes its zero counts and an empty list.
    EXPECT_EQ(Mask(Batch{}, secrets), MaskJSON(to_json(Batch{}), secrets));
  }
  // The masking itself happened, not only the sorting.
  const std::string masked = Mask(batch, {"tok-secret"});
  EXPECT_EQ(masked.find("tok-secret"), std::string::npos);
  EXPECT_NE(masked.find("s=" + kM), std::string::npos);
  // Both spellings in the body are masked, the raw byte only because it is turned into U+FFFD
  // before the search.
  EXPECT_NE(Mask(odd, {"x\xef\xbf\xbdy"}).find(kM + " and " + kM), std::string::npos);
}

TEST(EnvMask, Clip) {
  struct Case {
    std::string name;
    std::string text;
    std::size_t limit;
    bool truncated;
    std::string want;
    bool want_truncated;
  };
  const std::vector<std::string> secrets = {"abcdefgh"};
  // The limit counts bytes after masking. "abcdefgh" becomes 18 bytes, and cutting at 4 leaves one
  // bullet and a stray byte, which is dropped. An unfinished secret at the end is hidden only when
  // the text is said to be truncated: "token=abcd" is kept otherwise. Dropping text after an
  // invalid byte does not set the truncated flag.
  const std::vector<Case> cases = {
      {"short text as it is", "token=abcd", 100, false, "token=abcd", false},
      {"cut-off secret at the end", "token=abcd", 100, true, "token=" + kM, true},
      {"whole secret and a cut one", "abcdefgh abc", 100, true, kM + " " + kM, true},
      {"no secret prefix at the end", "token=xyz", 100, true, "token=xyz", true},
      {"cut at the limit", "0123456789", 4, false, "0123", true},
      {"masked before the cut", "abcdefgh!", 18, false, kM, true},
      {"cut inside a character", "aé", 2, false, "a", true},
      {"cut inside the mask", "abcdefgh", 4, false, "\u2022", true},
      {"invalid byte ends the text", "ok\xffrest", 100, false, "ok", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clipped got = Clip(c.text, secrets, c.limit, c.truncated);
    EXPECT_EQ(got.text, c.want);
    EXPECT_EQ(got.truncated, c.want_truncated);
  }
}

}  // namespace
}  // namespace morvalix::apitool::env
