// The credential scan of a delivery: reads a unified diff (git's, without
// context lines or with them) and reports every added line that looks like a
// vendor credential and every environment file the diff adds or changes. A
// finding says where and what kind, never the matched text. Pure functions
// over compiled-once patterns; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"

namespace morvalix::work::secrets {

struct Leak {
  std::string file;
  std::int64_t line = 0;
  std::string kind;  // "env_file" or a credential kind
  bool operator==(const Leak&) const = default;
};

void write(json::Writer& w, const Leak& l);

// Every finding in the order met. Never fails: text it does not understand
// counts as context.
std::vector<Leak> Scan(std::string_view diff);

// The first new-side line of a hunk header ("@@ -a,b +c,d @@"); 0 when the
// header does not read.
std::int64_t hunkStart(std::string_view header);

// ".env" or ".env.*" as the last path element, templates (".example",
// ".sample", ".template", ".dist", ".defaults") excepted.
bool envFile(std::string_view path);

}  // namespace morvalix::work::secrets
