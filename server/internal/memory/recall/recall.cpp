#include "server/internal/memory/recall/recall.h"

#include <algorithm>
#include <cctype>

namespace morvalix::memory::recall {

namespace {

// The builder's store for one prompt: the terminal session plays the
// provider session, with no labels, no retractions and the smaller budget.
class terminalSession final : public ContextStore {
 public:
  terminalSession(RecallStore& store, std::map<std::string, timefmt::Time> shown)
      : store_(store), shown_(std::move(shown)) {}

  Result<std::pair<std::vector<store::MemoryCandidate>, std::vector<store::PlanNote>>> MemoryKnowledge(
      const morvalix::Context& ctx, const std::string& project_id, const std::string& plan_id,
      const std::string& text) override {
    return store_.MemoryKnowledge(ctx, project_id, plan_id, text);
  }
  Result<std::pair<std::string, std::string>> MemoryQueryContext(const morvalix::Context& ctx,
                                                                 const std::string& thread_id,
                                                                 const std::string& project_id) override {
    return store_.MemoryQueryContext(ctx, thread_id, project_id);
  }
  Result<store::memorystore::MemorySession> MemorySession(const morvalix::Context&, const MemorySessionKey&) override {
    store::memorystore::MemorySession s;
    // Once anything was shown every prompt is a later turn of the session.
    s.Runs = shown_.empty() ? 0 : 1;
    s.Records = shown_;
    return s;
  }
  Result<store::MemorySettings> MemorySettings(const morvalix::Context& ctx) override {
    auto s = store_.MemorySettings(ctx);
    if (!s) return fail(s.error());
    s->budget_chars = std::min(s->budget_chars, terminalBudget);
    return s;
  }
  Result<void> RecordMemorySent(const morvalix::Context&, const MemorySessionKey&, const MemorySent&) override {
    return {};
  }
  Result<std::vector<store::RunText>> RunTexts(const morvalix::Context& ctx, const std::string& project_id,
                                               const std::vector<std::string>& run_ids) override {
    return store_.RunTexts(ctx, project_id, run_ids);
  }
  Result<std::vector<store::OperationHistory>> SearchOperationHistory(const morvalix::Context& ctx,
                                                                      const store::MemorySearchScope& scope,
                                                                      const std::string& text,
                                                                      std::int64_t limit) override {
    return store_.SearchOperationHistory(ctx, scope, text, limit);
  }

 private:
  RecallStore& store_;
  std::map<std::string, timefmt::Time> shown_;
};

constexpr std::string_view kItemStart = "- [M";
constexpr std::string_view kLabelEnd = " · ";

}  // namespace

std::string withoutLabels(std::string_view block) {
  std::string out;
  out.reserve(block.size());
  while (!block.empty()) {
    const auto nl = block.find('\n');
    std::string_view line = block.substr(0, nl == std::string_view::npos ? block.size() : nl + 1);
    block.remove_prefix(line.size());
    if (line.starts_with(kItemStart)) {
      std::size_t i = kItemStart.size();
      while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
      if (i > kItemStart.size() && line.substr(i).starts_with(kLabelEnd)) {
        out += "- [";
        out += line.substr(i + kLabelEnd.size());
        continue;
      }
    }
    out += line;
  }
  return out;
}

Result<std::string> Recall::Prompt(const morvalix::Context& ctx, const std::string& project_id,
                                   const std::string& session_id, const std::string& prompt) {
  auto shown = store_.TerminalShown(ctx, session_id);
  if (!shown) return fail(shown.error());
  terminalSession session(store_, std::move(*shown));
  Builder builder(session);
  Query q;
  q.Session.SessionID = session_id;
  q.ProjectID = project_id;
  q.Text = prompt;
  auto block = builder.Context(ctx, q);
  if (!block) return fail(block.error());
  if (block->Text.empty()) return std::string();
  if (auto logged = store_.LogTerminalContext(ctx, session_id, block->manifest.Records); !logged) {
    return fail(logged.error());
  }
  return std::string(kOutputPhrase) + "\n\n" + withoutLabels(block->Text);
}

Result<void> Recall::Compacted(const morvalix::Context& ctx, const std::string& session_id) {
  return store_.ResetTerminalContext(ctx, session_id);
}

Recall New(RecallStore& store) { return Recall(store); }

}  // namespace morvalix::memory::recall
