// Shared by the feedback tests: a report as the form makes one, and a
// sending operation whose answers a test sets.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/desktop/src/feedback/outbox.h"
#include "common/jsonread/parse.h"

namespace morvalix::desktop::feedback::test {

inline json::Ordered report(std::string_view description) {
  json::Ordered r = *jsonread::parse(R"({"type":"bug","technical":{"app_version":"0.1.26","macos_version":"12.0"}})");
  r["description"] = std::string(description);
  return r;
}

// Keeps the description of each report it was given; once the set answers
// run out, each report gets the id "id-<n>".
struct Script {
  std::deque<Answer<std::string>> answers;
  std::vector<std::string> sent;
  Sender sender() {
    return [this](const json::Ordered& body) -> Answer<std::string> {
      sent.push_back(body["description"].get<std::string>());
      if (answers.empty()) return "id-" + std::to_string(sent.size());
      auto a = std::move(answers.front());
      answers.pop_front();
      return a;
    };
  }
};

}  // namespace morvalix::desktop::feedback::test
