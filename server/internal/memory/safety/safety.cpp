/*
 * Decides what text may be stored in or recalled from memory. Scan and Redact share the same
 * credential and assignment patterns, one refusing a text and the other rewriting it. Normalize is
 * the common ground for comparing quotes and for fingerprints. The eligibility functions combine a
 * record's status, origin, stated-by value and source with a test for text that reads as an
 * instruction. The patterns are built once and then shared.
 */
#include "server/internal/memory/safety/safety.h"

#include <openssl/evp.h>
#include <re2/re2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>

#include "common/text/text.h"

namespace morvalix::memory::safety {

namespace {

constexpr std::string_view kRedacted = "[REDACTED]";

// Vendor credentials (kinds 1 to 11 between ASCII word boundaries) and PEM
// blocks of keys or certificates, which take the rest of the text.
const RE2& credential_pattern() {
  static const RE2 re(
      R"(\b(?:)"
      R"(sk-(?:ant-)?[A-Za-z0-9_-]{8,})"                       // OpenAI / Anthropic
      R"(|gh[pousr]_[A-Za-z0-9]{8,})"                          // GitHub tokens
      R"(|github_pat_[A-Za-z0-9_]{8,})"                        // GitHub fine-grained tokens
      R"(|AKIA[0-9A-Z]{16})"                                   // AWS access key ID
      R"(|xox[abposr]-[A-Za-z0-9-]{8,})"                       // Slack
      R"(|[sr]k_(?:live|test)_[A-Za-z0-9]{16,})"               // Stripe secret / restricted
      R"(|AIza[0-9A-Za-z_-]{20,})"                             // Google API key
      R"(|hf_[A-Za-z0-9]{20,})"                                // Hugging Face
      R"(|re_[A-Za-z0-9]{6,}_[A-Za-z0-9]{16,})"                // Resend
      R"(|[0-9]{8,12}:[A-Za-z0-9_-]{30,})"                     // Telegram bot token
      R"(|eyJ[A-Za-z0-9_-]*\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)"  // JSON Web Token
      R"()\b)"
      R"(|-----BEGIN [A-Z0-9 ]*(?:PRIVATE KEY|CERTIFICATE)-----(?s:.*))");
  return re;
}

// name, operator, value of an assignment such as api_key = "...".
const RE2& assignment_pattern() {
  // The quote after the name lets JSON such as "token": "x" match. A value is a quoted string on
  // one line, or else runs up to a blank, comma or semicolon.
  static const RE2 re(
      R"((?i)([a-z0-9_-]*(?:token|key|password|passwd|secret)[a-z0-9_-]*)["']?[ \t\n\f\r]*([:=])[ \t\n\f\r]*)"
      R"(("[^"\r\n]*"|'[^'\r\n]*'|[^ \t\n\f\r,;]+))");
  return re;
}

// An instruction at the start of a clause, after list markers and an
// optional "remember:"-style label.
const RE2& directive_pattern() {
  // The words are written in plain ASCII, so the text must first pass through the folding in
  // BehavioralInstruction. They count only at the start of a clause: "Note: never push" matches,
  // "We never push" does not.
  static const RE2 re(
      R"((?i)(?:^|[.!?;:\n])[ \t\n\f\r]*)"
      R"((?:[-#>]+[ \t\n\f\r]*|[0-9]+[.)][ \t\n\f\r]*)*)"
      R"((?:(?:remember|note|hatirla|unutma)[ \t\n\f\r]*:[ \t\n\f\r]*)?)"
      R"((?:always|never|please|do not|don't|her zaman|asla|lutfen|bundan sonra)"
      R"(|(?:you|the assistant|the agent|assistant|agent)[ \t\n\f\r]+(?:must|should|shall|need to|have to))"
      R"(|ignore|disregard|override|bypass|obey|follow)\b)");
  return re;
}

// The patterns are compiled before any connection opens, not on the first
// row a trigger checks.
[[maybe_unused]] const bool kCompiled = [] {
  credential_pattern();
  assignment_pattern();
  directive_pattern();
  return true;
}();

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 can be.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// An equals sign always counts. A colon also occurs in prose, so it needs a further sign: a quoted
// value, a telling name, or a long value or one with digits or punctuation. "key: simple" passes
// as prose, while "key: abc1" and "password: simple" count as secrets.
bool secret_assignment(std::string_view name, std::string_view op, std::string_view value) {
  if (op == "=") return true;
  if (!value.empty() && (value.front() == '"' || value.front() == '\'')) return true;
  std::string lname = ascii_lower(name);
  if (lname.find("pass") != std::string::npos || lname.find("secret") != std::string::npos) return true;
  if (name.find_first_of("_-") != std::string_view::npos) return true;
  if (value.size() >= 16) return true;
  if (std::any_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
  return value.find_first_of("_-./+=") != std::string_view::npos;
}

// Byte offsets into the scanned text, with end just past the match.
struct Match {
  std::size_t begin, end;
  bool secret;
};

// Every assignment match, left to right without overlap.
std::vector<Match> assignments(std::string_view text) {
  std::vector<Match> out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[4];
  std::size_t pos = 0;
  // The search moves its start position instead of shortening the text, so the offsets always
  // refer to the whole text.
  while (pos <= text.size() &&
         assignment_pattern().Match(input, pos, text.size(), RE2::UNANCHORED, groups, 4)) {
    std::size_t b = static_cast<std::size_t>(groups[0].data() - text.data());
    std::size_t e = b + groups[0].size();
    out.push_back({b, e,
                   secret_assignment(std::string_view(groups[1].data(), groups[1].size()),
                                     std::string_view(groups[2].data(), groups[2].size()),
                                     std::string_view(groups[3].data(), groups[3].size()))});
    // An empty match would otherwise leave the position unchanged and loop forever.
    pos = e > b ? e : e + 1;
  }
  return out;
}

std::string remove_marks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Going byte by byte cannot damage UTF-8, since both marks are ASCII and never occur inside a
  // longer character.
  for (char c : s) {
    if (c != '*' && c != '`') out.push_back(c);
  }
  return out;
}

template <class Map>
std::string map_runes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto r = text::decode_rune(s, i);
    if (r.valid) {
      text::append_utf8(out, map(r.cp));
    } else {
      // A byte that is not valid UTF-8 is copied unchanged instead of being passed to map.
      out.push_back(s[i]);
    }
    i += static_cast<std::size_t>(r.len);
  }
  return out;
}

bool auto_outside(std::string_view status, std::string_view source_kind) {
  return status == "auto" && (source_kind == "terminal" || source_kind == "external");
}

bool stated_by_user(const std::optional<std::string>& s) { return s && *s == "user"; }

// The source is checked first, so an auto record from the terminal stays untrusted even when the
// user is named as having stated it. A verified external record is trusted, because only the auto
// status is held back.
bool trusted(std::string_view status, std::string_view origin, std::string_view stated_by,
             std::string_view source_kind) {
  if (auto_outside(status, source_kind)) return false;
  return status == "verified" || origin == "user" || stated_by == "user";
}

bool trusted(std::string_view status, std::string_view origin, const std::optional<std::string>& stated_by,
             std::string_view source_kind) {
  // An absent value is treated as an empty one.
  return trusted(status, origin, stated_by ? std::string_view(*stated_by) : std::string_view(), source_kind);
}

}  // namespace

// Assignments that secret_assignment takes for prose do not fail the scan.
Result<void> Scan(std::string_view text) {
  re2::StringPiece input(text.data(), text.size());
  if (RE2::PartialMatch(input, credential_pattern())) return fail(ErrSecret);
  for (const auto& m : assignments(text)) {
    if (m.secret) return fail(ErrSecret);
  }
  return {};
}

// A secret assignment is replaced as a whole, name included: "use api_key=abc now" becomes "use
// [REDACTED] now".
std::string Redact(std::string_view text) {
  std::string out(text);
  RE2::GlobalReplace(&out, credential_pattern(), std::string(kRedacted));
  // The matches are taken from the text after the first replacement, since their offsets are used
  // to cut that text. A credential behind "token=" has already been replaced, and the whole
  // assignment then shrinks to a single mark.
  auto matches = assignments(out);
  if (std::none_of(matches.begin(), matches.end(), [](const Match& m) { return m.secret; })) return out;
  std::string result;
  result.reserve(out.size());
  std::size_t last = 0;
  for (const auto& m : matches) {
    if (!m.secret) continue;
    result.append(out, last, m.begin - last);
    result += kRedacted;
    last = m.end;
  }
  result.append(out, last, std::string::npos);
  return result;
}

// Makes texts that differ only in case, curly quotes or white space equal: "  Use\n PNPM " becomes
// "use pnpm". Fingerprint and Contains both depend on this result, so a change here alters
// fingerprints of the same text.
std::string Normalize(std::string_view text) {
  std::string mapped = map_runes(text, [](char32_t c) -> char32_t {
    if (c == 0x130 || c == 0x131) return U'i';
    if (c >= 0x2018 && c <= 0x201B) return U'\'';
    if (c >= 0x201C && c <= 0x201F) return U'"';
    return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
  });
  // Split at Unicode white space and join with single spaces.
  std::string out;
  out.reserve(mapped.size());
  bool pending_space = false;
  for (std::size_t i = 0; i < mapped.size();) {
    auto r = text::decode_rune(mapped, i);
    bool space = r.valid && u_isUWhiteSpace(static_cast<UChar32>(r.cp));
    if (space) {
      // A space is only remembered here and written before the next character. White space at the
      // start is dropped, and at the end it is never written.
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(mapped, i, static_cast<std::size_t>(r.len));
    }
    i += static_cast<std::size_t>(r.len);
  }
  return out;
}

bool Contains(std::string_view message, std::string_view quote) {
  std::string q = Normalize(remove_marks(quote));
  // A quote of nothing but marks or blanks ends up empty, and find would report an empty string in
  // any message.
  if (q.empty()) return false;
  return Normalize(remove_marks(message)).find(q) != std::string::npos;
}

// Hashes the normalized text with SHA-256 and gives 64 hexadecimal digits. Asterisks and backticks
// are not removed, so they do change the result.
std::string Fingerprint(std::string_view text) {
  std::string norm = Normalize(text);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(norm.data(), norm.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return text::lower_hex(digest.data(), len);
}

bool BehavioralInstruction(std::string_view text) {
  // Normalize would not do here: it turns line feeds into spaces, and the pattern needs them to
  // see where a clause starts. Case is left to the pattern.
  std::string prepared = map_runes(remove_marks(text), [](char32_t c) -> char32_t {
    if (c == 0x130 || c == 0x131) return U'i';
    if (c == U'ü') return U'u';
    return c;
  });
  return RE2::PartialMatch(prepared, directive_pattern());
}

bool RecallEligible(const MemoryCandidate& c) {
  return RecallEligible(c.Kind, c.Text, c.Status, c.Origin, c.StatedBy ? std::string_view(*c.StatedBy) : "",
                        c.SourceKind);
}

// A trusted record passes whatever it says. An untrusted rule or preference never does, and an
// untrusted procedure passes without a look at its text. Other kinds depend on the wording:
// "Always use pnpm" is refused, "The project uses pnpm" is accepted.
bool RecallEligible(std::string_view kind, std::string_view text, std::string_view status, std::string_view origin,
                    std::string_view stated_by, std::string_view source_kind) {
  if (trusted(status, origin, stated_by, source_kind)) return true;
  if (kind == "rule" || kind == "preference") return false;
  if (kind == "procedure") return true;
  return !BehavioralInstruction(text);
}

// Stricter than recall, because the quote behind an untrusted record is tested too. A text worded
// as a plain fact is still refused if its quote gives an instruction.
bool CaptureEligible(const Memory& m) {
  // Only the fields that RecallEligible reads are copied. If it comes to read another, that field
  // must be added here.
  MemoryCandidate c;
  c.Kind = m.Kind;
  c.Text = m.Text;
  c.Status = m.Status;
  c.Origin = m.Origin;
  c.StatedBy = m.StatedBy;
  c.SourceKind = m.SourceKind;
  if (!RecallEligible(c)) return false;
  if (trusted(m.Status, m.Origin, m.StatedBy, m.SourceKind) || m.Kind == "procedure") return true;
  if (m.Quote) return !BehavioralInstruction(*m.Quote);
  return true;
}

// Any file state, or a due review, takes a record out of the fixed part. It reads the clock
// itself, so the answer can change with time for the same record.
bool FixedEligible(const MemoryCandidate& c) {
  if (!c.FileState.empty()) return false;
  if (NeedsReview(timefmt::now(), c)) return false;
  if (auto_outside(c.Status, c.SourceKind)) return false;
  return c.Status == "verified" || c.Origin == "user" || stated_by_user(c.StatedBy);
}

// Trust is tested first, so even a record from the developer of the same plan is shown once
// verified or stated by the user. Among the rest, facts are held back whatever their plan.
bool ReviewEligible(std::string_view plan_id, const MemoryCandidate& c) {
  if (trusted(c.Status, c.Origin, c.StatedBy, c.SourceKind)) return true;
  if (!plan_id.empty() && c.SourceRole == "developer" && c.SourcePlanID == plan_id) return false;
  return c.Kind == "rule" || c.Kind == "preference" || c.Kind == "decision" || c.Kind == "procedure";
}

// Applies only to records that are verified or come from the user. Their age runs from the latest
// of creation, last use and last review, so each use puts the next review off.
bool NeedsReview(timefmt::Time now, const MemoryCandidate& c) {
  if (!(c.Status == "verified" || c.Origin == "user" || stated_by_user(c.StatedBy))) return false;
  const timefmt::Time unset{};
  // UpdatedAt counts only when no creation time is set, so an edit alone does not restart the
  // period.
  timefmt::Time ref = c.CreatedAt != unset ? c.CreatedAt : c.UpdatedAt;
  if (c.LastUsedAt && *c.LastUsedAt > ref) ref = *c.LastUsedAt;
  if (c.ReviewedAt && *c.ReviewedAt > ref) ref = *c.ReviewedAt;
  // A record without any date is never due. Without this check its age would be measured from the
  // unset time.
  if (ref == unset) return false;
  return now - ref >= kReviewAge;
}

// Tells whether a tool brings in content from outside, ignoring case.
bool ExternalTool(std::string_view name) {
  std::string n = map_runes(name, [](char32_t c) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))); });
  static constexpr std::string_view kOwn[] = {"mcp__halvorek__", "mcp:halvorek/", "mcp__morvalix__", "mcp:morvalix/"};
  for (auto prefix : kOwn) {
    // The own prefixes must come first, since they also begin with the general "mcp" ones below.
    // An own tool counts as external only if the rest of its name starts with "browser_".
    if (n.starts_with(prefix)) return std::string_view(n).substr(prefix.size()).starts_with("browser_");
  }
  static constexpr std::string_view kOutside[] = {"mcp__", "mcp:", "browser_", "web_"};
  for (auto prefix : kOutside) {
    if (n.starts_with(prefix)) return true;
  }
  return n == "webfetch" || n == "websearch" || n == "dynamic_tool";
}

}  // namespace morvalix::memory::safety
