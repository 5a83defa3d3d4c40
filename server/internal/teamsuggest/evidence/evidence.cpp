#include "server/internal/teamsuggest/evidence/evidence.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "common/text/text.h"
#include "server/internal/memory/safety/safety.h"
#include "server/internal/projects/gitguard.h"
#include "server/internal/teamsuggest/evidence/internal.h"

namespace morvalix::teamsuggest::evidence {
namespace {

constexpr std::string_view kUnborn = "unborn";
constexpr std::string_view kRootInstructions[] = {"CLAUDE.md", "AGENTS.md"};

std::string sha256_hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return text::lower_hex(digest, sizeof digest);
}

std::vector<std::string_view> nul_split(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto end = s.find('\0', i);
    if (end == std::string_view::npos) end = s.size();
    out.push_back(s.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

// One git call in the repository: no optional locks, no file-system monitor,
// no hooks, under the guard, bounded in time and output; standard error is
// not looked at, and a failed call's partial output is dropped.
Result<std::string> git_output(const Context& ctx, const std::string& root, const Limits& limits,
                               std::initializer_list<std::string_view> args) {
  const std::string sub(*args.begin());
  if (auto e = ctx.err()) return fail(e->wrap("git " + sub));
  std::chrono::nanoseconds limit = kGitTimeout;
  if (auto d = ctx.deadline()) {
    limit = std::min(limit, std::chrono::duration_cast<std::chrono::nanoseconds>(*d - Context::Clock::now()));
  }
  projects::GitCall call{root, {"--no-optional-locks", "-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null"},
                         {}, limits.git_output, projects::PastMax::fail};
  call.args.insert(call.args.end(), args.begin(), args.end());
  projects::ExecResult r = projects::RunGuardedGit({}, limit, call);
  if (r.status) return std::move(r.out);
  const Error& cause = r.status.error();
  if (cause.is(projects::ErrOutputLimit)) return fail(Error(ErrGitLimit).wrap("git " + sub));
  if (cause.is(ErrDeadlineExceeded) && ctx.err()) return fail(ctx.err()->wrap("git " + sub));
  return fail(cause.wrap("git " + sub));
}

Result<std::vector<std::string>> tracked(const Context& ctx, const std::string& root, const Limits& limits) {
  auto out = git_output(ctx, root, limits, {"ls-files", "-z", "--cached"});
  if (!out) return fail(out.error());
  std::vector<std::string> files;
  for (auto piece : nul_split(*out)) {
    if (SafePath(piece)) files.emplace_back(piece);
  }
  std::ranges::sort(files);
  return files;
}

Result<std::vector<Change>> churn(const Context& ctx, const std::string& root, const Limits& limits) {
  auto out = git_output(ctx, root, limits,
                        {"log", "--since=180 days ago", "--format=", "--name-only", "-z", "--no-renames", "--no-ext-diff",
                         "--max-count=10000"});
  if (!out) return fail(out.error());
  std::unordered_map<std::string_view, std::int64_t> counts;
  for (auto piece : nul_split(*out)) {
    if (piece.starts_with('\n')) piece.remove_prefix(1);
    if (SafePath(piece)) ++counts[piece];
  }
  std::vector<Change> changes;
  changes.reserve(counts.size());
  for (const auto& [path, n] : counts) changes.push_back(Change{std::string(path), n});
  std::ranges::sort(changes, [](const Change& a, const Change& b) {
    return a.commits != b.commits ? a.commits > b.commits : a.path < b.path;
  });
  if (changes.size() > kMaxChurn) changes.resize(kMaxChurn);
  return changes;
}

Document document(std::string path, std::string_view raw) {
  return Document{std::move(path), sha256_hex(raw), memory::safety::Redact(raw)};
}

void collect_files(Package& p, const std::string& root, const std::vector<std::string>& files) {
  std::size_t budget = kContextBudget;
  for (const auto& path : files) {
    if (p.files.size() == kMaxFiles) {
      p.unknowns.emplace_back("file_list_truncated");
      break;
    }
    p.files.push_back(path);
    if (auto lang = language(path)) ++p.languages[std::string(*lang)];
    if (p.signals.size() < kMaxSignals) {
      for (auto& s : signals(path)) p.signals.push_back(std::move(s));
    }
    if (!context_file(path)) continue;
    auto raw = Read(root, path);
    if (!raw) {
      p.unknowns.push_back("file_unavailable:" + path);
      continue;
    }
    Document doc = document(path, *raw);
    // A manifest counts for the fingerprint and the units whatever the budget.
    if (manifest(path)) {
      p.manifests.push_back(doc);
      p.units.push_back(dir_name(path));
    }
    if (raw->size() > budget) {
      p.unknowns.push_back("context_budget:" + path);
      continue;
    }
    budget -= raw->size();
    p.documents.push_back(std::move(doc));
  }
}

// CLAUDE.md and AGENTS.md at the root, tracked or not, outside the budget:
// they are the instructions agents already follow in this repository.
void fixed_instructions(Package& p, const std::string& root) {
  for (std::string_view name : kRootInstructions) {
    if (std::ranges::any_of(p.documents, [&](const Document& d) { return d.path == name; })) continue;
    auto raw = Read(root, name);
    if (raw) p.documents.push_back(document(std::string(name), *raw));
  }
}

// The most changed source files first, then the rest in tracked order.
void source_snapshots(Package& p, const std::string& root) {
  std::unordered_set<std::string> taken;
  for (const auto& d : p.documents) taken.insert(d.path);
  std::size_t budget = kSourceBudget;
  std::size_t count = 0;
  auto consider = [&](const std::string& path) {
    if (!source_file(path) || !taken.insert(path).second) return true;
    auto raw = Read(root, path);
    if (!raw) return true;
    if (raw->size() > budget || count == kMaxSourceFiles) {
      p.unknowns.emplace_back("source_context_truncated");
      return false;
    }
    budget -= raw->size();
    ++count;
    p.documents.push_back(document(path, *raw));
    return true;
  };
  for (const auto& c : p.churn) {
    if (!consider(c.path)) return;
  }
  for (const auto& f : p.files) {
    if (!consider(f)) return;
  }
}

// Only HEAD and the manifests' bytes decide the fingerprint: an edit that
// leaves both alone is the same repository state for a suggestion.
std::string fingerprint(const Package& p) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  auto put = [&](std::string_view s) {
    EVP_DigestUpdate(md, s.data(), s.size());
    EVP_DigestUpdate(md, "", 1);
  };
  put(p.head);
  for (const auto& m : p.manifests) {
    put(m.path);
    put(m.sha256);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, digest, &len);
  EVP_MD_CTX_free(md);
  return text::lower_hex(digest, len);
}

void finalize(Package& p) {
  p.fingerprint = fingerprint(p);
  const std::vector<Declared> declared = declared_managers(p.manifests);
  for (const auto& d : p.documents) {
    const std::string manager = base_name(d.path) == "package.json" ? manager_for(declared, dir_name(d.path)) : "";
    for (auto& c : commands(d, manager)) p.commands.push_back(std::move(c));
  }
  std::ranges::stable_sort(p.commands, [](const Command& a, const Command& b) {
    return a.run != b.run ? a.run < b.run : a.cwd < b.cwd;
  });
  std::ranges::stable_sort(p.signals, [](const Signal& a, const Signal& b) {
    return a.kind != b.kind ? a.kind < b.kind : a.path < b.path;
  });
  std::ranges::sort(p.units);
  p.units.erase(std::unique(p.units.begin(), p.units.end()), p.units.end());
}

template <class T>
void write_list(json::Writer& w, std::string_view key, const std::vector<T>& items) {
  w.key(key).begin_array();
  for (const auto& item : items) {
    if constexpr (std::is_same_v<T, std::string>) {
      w.string(item);
    } else {
      write_json(w, item);
    }
  }
  w.end_array();
}

}  // namespace

void write_json(json::Writer& w, const Document& d) {
  w.begin_object().member("path", d.path).member("sha256", d.sha256).member("text", d.text).end_object();
}

void write_json(json::Writer& w, const Command& c) {
  w.begin_object().member("run", c.run).member("cwd", c.cwd).key("evidence");
  teamprofile::write_json(w, c.evidence);
  w.end_object();
}

void write_json(json::Writer& w, const Signal& s) {
  w.begin_object().member("kind", s.kind).member("path", s.path).end_object();
}

void write_json(json::Writer& w, const Change& c) {
  w.begin_object().member("path", c.path).member("commits", c.commits).end_object();
}

void write_json(json::Writer& w, const Package& p) {
  w.begin_object().member("fingerprint", p.fingerprint).member("head", p.head);
  write_list(w, "files", p.files);
  w.key("languages").begin_object();
  for (const auto& [name, n] : p.languages) w.member(name, n);
  w.end_object();
  write_list(w, "manifests", p.manifests);
  write_list(w, "documents", p.documents);
  write_list(w, "units", p.units);
  write_list(w, "commands", p.commands);
  write_list(w, "signals", p.signals);
  write_list(w, "churn", p.churn);
  write_list(w, "unknowns", p.unknowns);
  w.end_object();
}

std::string PackageJSON(const Package& p) {
  json::Writer w;
  write_json(w, p);
  return w.take();
}

namespace {

Error shape_error(std::string_view what) { return Error(fmt::format("evidence package: {} is malformed", what)); }

Result<std::string> text_of(const json::Ordered& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::string();
  if (!it->is_string()) return fail(shape_error(key));
  return it->get<std::string>();
}

Result<std::int64_t> integer_of(const json::Ordered& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return 0;
  if (!it->is_number_integer()) return fail(shape_error(key));
  return it->get<std::int64_t>();
}

// Each element of the list under `key` through `read`.
template <class T, class Read>
Result<void> list_of(const json::Ordered& o, std::string_view key, std::vector<T>& out, Read read) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_array()) return fail(shape_error(key));
  for (const auto& e : *it) {
    if (!e.is_object() && !std::is_same_v<T, std::string>) return fail(shape_error(key));
    auto item = read(e);
    if (!item) return fail(item.error());
    out.push_back(std::move(*item));
  }
  return {};
}

Result<Document> read_document(const json::Ordered& e) {
  auto path = text_of(e, "path");
  auto sha = text_of(e, "sha256");
  auto text = text_of(e, "text");
  if (!path || !sha || !text) return fail(shape_error("document"));
  return Document{std::move(*path), std::move(*sha), std::move(*text)};
}

}  // namespace

Result<Package> DecodePackage(const json::Ordered& v) {
  if (!v.is_object()) return fail(shape_error("package"));
  Package p;
  auto fingerprint = text_of(v, "fingerprint");
  auto head = text_of(v, "head");
  if (!fingerprint || !head) return fail(shape_error("fingerprint or head"));
  p.fingerprint = std::move(*fingerprint);
  p.head = std::move(*head);
  auto text_item = [](const json::Ordered& e) -> Result<std::string> {
    if (!e.is_string()) return fail(shape_error("text list"));
    return e.get<std::string>();
  };
  if (auto it = v.find("languages"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return fail(shape_error("languages"));
    for (const auto& [name, n] : it->items()) {
      if (!n.is_number_integer()) return fail(shape_error("languages"));
      p.languages[name] = n.get<std::int64_t>();
    }
  }
  Result<void> r = list_of(v, "files", p.files, text_item);
  if (r) r = list_of(v, "manifests", p.manifests, read_document);
  if (r) r = list_of(v, "documents", p.documents, read_document);
  if (r) r = list_of(v, "units", p.units, text_item);
  if (r) {
    r = list_of(v, "commands", p.commands, [](const json::Ordered& e) -> Result<Command> {
      auto run = text_of(e, "run");
      auto cwd = text_of(e, "cwd");
      if (!run || !cwd) return fail(shape_error("command"));
      Command c{std::move(*run), std::move(*cwd), {}};
      if (auto it = e.find("evidence"); it != e.end() && !it->is_null()) {
        auto cited = teamprofile::DecodeCitation(*it);
        if (!cited) return fail(cited.error());
        c.evidence = std::move(*cited);
      }
      return c;
    });
  }
  if (r) {
    r = list_of(v, "signals", p.signals, [](const json::Ordered& e) -> Result<Signal> {
      auto kind = text_of(e, "kind");
      auto path = text_of(e, "path");
      if (!kind || !path) return fail(shape_error("signal"));
      return Signal{std::move(*kind), std::move(*path)};
    });
  }
  if (r) {
    r = list_of(v, "churn", p.churn, [](const json::Ordered& e) -> Result<Change> {
      auto path = text_of(e, "path");
      auto commits = integer_of(e, "commits");
      if (!path || !commits) return fail(shape_error("churn"));
      return Change{std::move(*path), *commits};
    });
  }
  if (r) r = list_of(v, "unknowns", p.unknowns, text_item);
  if (!r) return fail(r.error());
  return p;
}

Result<Package> Collect(const Context& ctx, const std::string& root, const Limits& limits) {
  auto files = tracked(ctx, root, limits);
  if (!files) return fail(files.error().wrap("collect evidence"));

  Package p;
  auto head = git_output(ctx, root, limits, {"rev-parse", "HEAD"});
  // A cancelled call says nothing about HEAD; "unborn" would be a wrong state.
  if (auto e = ctx.err()) return fail(e->wrap("collect evidence"));
  p.head = head ? std::string(text::trim_space(*head)) : std::string(kUnborn);

  collect_files(p, root, *files);

  auto changes = churn(ctx, root, limits);
  if (auto e = ctx.err()) return fail(e->wrap("collect evidence"));
  if (changes) {
    p.churn = std::move(*changes);
  } else {
    p.unknowns.emplace_back("history_unavailable");
  }

  fixed_instructions(p, root);
  source_snapshots(p, root);
  finalize(p);

  if (PackageJSON(p).size() > kPackageLimit) return fail(Error(ErrPackageLimit).wrap("collect evidence"));
  return p;
}

}  // namespace morvalix::teamsuggest::evidence
