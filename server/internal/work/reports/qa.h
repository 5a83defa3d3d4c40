// The QA role's verdict: its record, the lenient parser of QA's final message,
// the readings the QA steps take of it (block category, untested checks,
// screenshot resolution) and the versioned QA instruction text. Unlike the
// other role parsers, QA is read leniently: unknown members are ignored and
// nulls read as empty, so that a verdict is only refused for its fence or
// its verdict word. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/contract/payloads.h"
#include "common/error/error.h"
#include "common/json/json.h"

namespace morvalix::work::reports {

struct QACheck {
  std::optional<std::int64_t> exit_code;
  std::string command;
  std::string result;  // "passed", "failed" or "not_run"
  std::string note;
  bool operator==(const QACheck&) const = default;
};

struct QAAcceptance {
  std::vector<std::string> screenshots;  // screenshot ids
  std::string item;
  std::optional<bool> met;
  std::string evidence;
  bool operator==(const QAAcceptance&) const = default;
};

struct QAPreExisting {
  std::string command;
  bool fails_on_base = false;
  std::string note;
  bool operator==(const QAPreExisting&) const = default;
};

struct QAReview {
  std::string file;
  std::int64_t line = 0;
  std::string severity;
  std::string message;
  bool operator==(const QAReview&) const = default;
};

struct QARoute {
  std::string to;  // "developer", "lead" or "user"
  std::string worker_id;
  std::string brief;
  bool operator==(const QARoute&) const = default;
};

// The lists read as absent stay apart from empty ones: the record writes an
// absent list as null and an empty one as [].
struct QAVerdict {
  std::string commit_message;
  std::string merge_commit_message;
  std::vector<contract::AttachmentRef> screenshots;
  std::vector<std::string> dropped_screenshots;
  std::string verdict;
  std::string category;
  std::optional<std::vector<QACheck>> checks;
  std::optional<std::vector<QAAcceptance>> acceptance;
  std::optional<std::vector<QAPreExisting>> pre_existing;
  std::optional<std::vector<QAReview>> review;
  std::optional<QARoute> route;
  std::string summary;

  // The category of a blocked verdict.
  std::string BlockCategory() const;
  // The checks that did not run; for an evidence block without any, one
  // made-up check carrying the reason.
  std::vector<QACheck> Untested() const;
  // Keeps the screenshot ids that resolve (once per item), drops the others
  // into dropped_screenshots, and collects the resolved references once per
  // id in first-seen order; changes the verdict and returns the references.
  using Resolve = std::function<std::pair<contract::AttachmentRef, bool>(const std::string& id)>;
  std::vector<contract::AttachmentRef> ResolveScreenshots(const Resolve& resolve);

  bool operator==(const QAVerdict&) const = default;
};

void write(json::Writer& w, const QACheck& c);
void write(json::Writer& w, const QAVerdict& v);
// The verdict as its record's JSON.
std::string encode(const QAVerdict& v);
// Reads a verdict leniently from an already parsed value (the checkpoint's
// `qa`, a plan's final acceptance record).
Result<QAVerdict> read_qa_verdict(const json::Ordered& v);
// Parses and reads a stored verdict's text.
Result<QAVerdict> decode_qa_verdict(std::string_view text);

struct ParsedQA {
  QAVerdict verdict;
  std::string raw;  // the verdict encoded again
};
// QA's final message: exactly one fenced block (two fences and an opening
// marker), decoded leniently, with a known verdict word.
Result<ParsedQA> QA(std::string_view message);

// The instruction texts: the third version the package keeps, and the two
// made from it by replacing its marker and named sentences.
std::string QAContractV3();
std::string QAContractV4();
std::string QAContractV5();

}  // namespace morvalix::work::reports
