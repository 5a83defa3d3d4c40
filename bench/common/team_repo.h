// The repositories and answers of the team suggestion benchmarks: a scratch
// folder removed when it goes, shell steps run without the caller's GIT_
// variables, a generated checkout of 50,000 tracked files and 10,000 recent
// commits, and cited documents (alone or added to that checkout) with the
// maximal answer that cites them (3 options of 6 members, each profile 40 lines of
// 8 citations over 30 files) and an analysis input that accepts it.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "common/jsonread/parse.h"
#include "common/time/time.h"
#include "server/internal/projects/exec.h"
#include "server/internal/teamsuggest/evidence/evidence.h"
#include "server/internal/teamsuggest/spec/spec.h"

namespace morvalix::bench::team {

using Json = json::Ordered;

// A fresh folder under the temporary directory, removed with what it holds.
class Scratch {
 public:
  explicit Scratch(const std::string& name) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + name);
    path_ = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Runs the script in `dir` under sh, without the caller's GIT_ variables.
inline bool sh(const std::string& dir, const std::string& script,
               std::chrono::seconds limit = std::chrono::seconds(600)) {
  std::vector<std::string> env;
  for (auto& e : projects::current_environment()) {
    if (!e.starts_with("GIT_")) env.push_back(std::move(e));
  }
  projects::ExecRequest req{"sh", {"-c", "cd \"$0\" && " + script, dir}, env};
  return projects::run_program({}, limit, req).status.has_value();
}

// The large checkout.
inline constexpr int kLargeFiles = 50000;
inline constexpr int kLargeCommits = 10000;

namespace detail {

inline std::string large_name(int i) {
  static const char* kinds[] = {".go", ".ts", ".md", ".py", ".txt"};
  std::string dir = "pkg" + std::to_string(i % 97) + "/m" + std::to_string(i % 13);
  if (i % 1000 == 0) return dir + "/README.md";
  if (i % 1000 == 1) return dir + "/package.json";
  if (i % 1000 == 2) return dir + "/Makefile";
  return dir + "/f" + std::to_string(i) + kinds[i % 5];
}

inline std::string large_content(int i, int version) {
  if (i % 1000 == 1) return "{\n  \"name\": \"p" + std::to_string(i) + "\",\n  \"scripts\": {\"test\": \"jest\"}\n}\n";
  if (i % 1000 == 2) return "build test: deps\n\tgo build\n";
  return "// file " + std::to_string(i) + " version " + std::to_string(version) + "\n" + std::string(200, 'x') + "\n";
}

inline void data(std::string& out, const std::string& s) { out += "data " + std::to_string(s.size()) + "\n" + s + "\n"; }

}  // namespace detail

// Builds the large checkout in `dir` (an empty folder) with one fast-import
// stream: a first commit with every file, then commits that each change two
// of the first 2,000 files, one a minute up to now. The stream is written
// beside `dir` and removed again. Smaller checkouts of the same shape take
// their own counts.
inline bool generate_large(const std::string& dir, int files = kLargeFiles, int commits = kLargeCommits) {
  if (!sh(dir, "git init -q -b main .")) return false;
  const long now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string s;
  s.reserve(64 << 20);
  for (int c = 0; c < commits; ++c) {
    const long when = now - static_cast<long>(commits - c) * 60;
    s += "commit refs/heads/main\nmark :" + std::to_string(c + 1) + "\ncommitter B <b@e> " + std::to_string(when) +
         " +0000\n";
    detail::data(s, "commit " + std::to_string(c));
    if (c > 0) s += "from :" + std::to_string(c) + "\n";
    auto put = [&](int i, int version) {
      s += "M 100644 inline " + detail::large_name(i) + "\n";
      detail::data(s, detail::large_content(i, version));
    };
    if (c == 0) {
      for (int i = 0; i < files; ++i) put(i, 0);
    } else {
      put((c * 7) % 2000, c);
      put((c * 13 + 5) % 2000, c);
    }
  }
  std::ofstream(dir + "/../stream") << s;
  if (!sh(dir, "git fast-import --quiet < ../stream && rm ../stream")) return false;
  return sh(dir, "git checkout -q -f main");
}

// The cited documents and the maximal answer.
inline constexpr int kDocFiles = 30;
inline constexpr int kDocLines = 60;

inline std::string doc_name(int f) { return "doc/f" + std::to_string(10 + f) + ".md"; }
inline std::string doc_line(int f, int l) {
  return "Entry " + std::to_string(l) + " of file " + std::to_string(f) + " says a thing";
}

// Writes the documents into the checkout at `dir` and commits them.
inline bool add_docs(const std::string& dir) {
  std::filesystem::create_directories(dir + "/doc");
  for (int f = 0; f < kDocFiles; ++f) {
    std::ofstream out(dir + "/" + doc_name(f));
    for (int l = 1; l <= kDocLines; ++l) out << doc_line(f, l) << "\n";
  }
  return sh(dir, "git add doc && git -c user.name=b -c user.email=b@e commit -q -m docs", std::chrono::seconds(120));
}

// A repository of the documents alone in `dir` (an empty folder).
inline bool docs_repo(const std::string& dir) {
  return sh(dir, "git init -q", std::chrono::seconds(60)) && add_docs(dir);
}

namespace detail {

inline Json cite(int f, int l) { return {{"path", doc_name(f)}, {"line", l}, {"quote", doc_line(f, l)}}; }

inline Json citations(int seed) {
  Json out = Json::array();
  for (int i = 0; i < 8; ++i) out.push_back(cite((seed + i) % kDocFiles, 1 + (seed * 7 + i) % kDocLines));
  return out;
}

inline Json worker(const std::string& id, const std::string& role) {
  Json w = {{"id", id}, {"role", role}, {"name", id}, {"color", "blue"}, {"glyph", 1}, {"provider", "claude"},
            {"model", "claude-opus-4"}, {"effort", "high"}, {"instructions", role == "custom" ? "help" : ""},
            {"permission", role == "developer" ? "edits" : "read_only"},
            {"tools", {{"builtin", role == "developer" ? Json::array({"repo_read", "edit"}) : Json::array({"repo_read"})},
                       {"mcp", Json::array()}, {"skills", Json::array()}}},
            {"handoff_to", Json::array()}};
  if (role == "developer") {
    w["specialty"] = "general";
    w["write_scope"] = Json::array({"doc/*"});
  }
  if (role == "custom") w["description"] = "helps";
  return w;
}

}  // namespace detail

// The maximal answer over the documents.
inline Json maximal_answer() {
  const char* roles[][2] = {{"lead", "lead"}, {"dev", "developer"}, {"qa", "qa"},
                            {"an", "analyst"}, {"c1", "custom"},    {"c2", "custom"}};
  Json options = Json::array();
  int seed = 0;
  for (const char* size : {"lean", "balanced", "parallel"}) {
    Json members = Json::array();
    for (auto& r : roles) {
      Json rules = Json::array();
      for (int l = 0; l < 40; ++l) {
        rules.push_back(
            {{"text", "Keep part " + std::to_string(seed) + " of " + r[0] + " in shape number " + std::to_string(l)},
             {"evidence", detail::citations(seed++)}});
      }
      members.push_back({{"worker", detail::worker(r[0], r[1])}, {"reason", "fits"},
                         {"evidence", detail::citations(seed++)}, {"confidence", "high"}, {"unknowns", Json::array()},
                         {"profile", {{"commands", Json::array()}, {"boundaries", Json::array()}, {"rules", rules},
                                      {"focus", Json::array()}}}});
    }
    options.push_back({{"size", size}, {"members", members}, {"reason", "fits"}, {"evidence", detail::citations(seed++)},
                       {"confidence", "medium"}, {"unknowns", Json::array()}});
  }
  return {{"options", options}, {"unknowns", Json::array()}};
}

// The one provider that runs the answer's workers, signed in with the
// answer's model, as the runner reports it.
inline constexpr std::string_view kProviders =
    R"([{"id":"claude","binary_path":"","models":[{"id":"claude-opus-4","version":"4","efforts":[{"id":"high"}]}],)"
    R"("auth":{"logged_in":true},"user_mcp":{"available":[]},"user_skills":{"available":[]}}])";

// An analysis input over the evidence that accepts the maximal answer: no
// current workers, the provider above and a quota seen at `now`.
inline teamsuggest::spec::Input answer_input(const teamsuggest::evidence::Package& pkg, timefmt::Time now) {
  teamsuggest::spec::Input input;
  input.evidence = *jsonread::parse(teamsuggest::evidence::PackageJSON(pkg));
  input.memories = Json::array();
  input.current = *jsonread::parse(R"({"workers":[],"settings":{"max_runs_per_plan":20}})");
  input.profiles = Json::array();
  input.providers = *jsonread::parse(kProviders);
  input.quotas = Json::array({{{"provider", "claude"}, {"windows", Json::array({{{"id", "5h"}, {"used_ratio", 0.1}}})},
                               {"observed_at", timefmt::utc_micro(now)}}});
  return input;
}

}  // namespace morvalix::bench::team
