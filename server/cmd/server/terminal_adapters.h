// The real services behind the terminal memory routes' small interfaces: the
// terminal transcripts adapter (the transcript store, the memory settings,
// the project list and the capture-job store over one database), the memory
// service as the hook notes transcripts through it, and terminal prompt
// recall as the hook asks it. No state of their own.
#pragma once

#include <string>
#include <vector>

#include "server/internal/httpapi/terminalapi/hook/hook.h"
#include "server/internal/memory/recall/recall.h"
#include "server/internal/store/stores/stores.h"
#include "server/internal/terminalmemory/service.h"

namespace morvalix::server {

class TerminalTranscripts final : public terminalmemory::Store {
 public:
  explicit TerminalTranscripts(store::stores::Stores& s) : s_(s) {}
  Result<store::MemorySettings> MemorySettings(const Context& ctx) override {
    return s_.MemoryStore().GetMemorySettings(ctx);
  }
  Result<std::vector<store::Project>> Projects(const Context& ctx) override { return s_.ProjectStore().Projects(ctx); }
  Result<std::vector<store::TerminalTranscript>> Transcripts(const Context& ctx) override {
    return s_.TranscriptStore().Transcripts(ctx);
  }
  Result<void> Track(const Context& ctx, const store::TerminalTranscript& t) override {
    return s_.TranscriptStore().Track(ctx, t);
  }
  Result<void> Advance(const Context& ctx, const std::string& session_id, std::int64_t cursor) override {
    return s_.TranscriptStore().Advance(ctx, session_id, cursor);
  }
  Result<void> Reset(const Context& ctx, const std::string& session_id) override {
    return s_.TranscriptStore().Reset(ctx, session_id);
  }
  Result<void> Capture(const Context& ctx, const store::TerminalCapture& c) override {
    return s_.TranscriptStore().Capture(ctx, c);
  }
  store::capturerecovery::Store& Recovery() override { return s_.CaptureStore(); }

 private:
  store::stores::Stores& s_;
};

class HookTranscripts final : public httpapi::terminalapi::hook::Transcripts {
 public:
  explicit HookTranscripts(terminalmemory::Service& s) : s_(s) {}
  Result<void> Notify(const Context& ctx, const terminalmemory::Note& n) override { return s_.Notify(ctx, n); }

 private:
  terminalmemory::Service& s_;
};

class HookRecall final : public httpapi::terminalapi::hook::Recall {
 public:
  explicit HookRecall(memory::recall::RecallStore& store) : r_(store) {}
  Result<std::string> Prompt(const Context& ctx, const std::string& project_id, const std::string& session_id,
                             const std::string& prompt) override {
    return r_.Prompt(ctx, project_id, session_id, prompt);
  }
  Result<void> Compacted(const Context& ctx, const std::string& session_id) override {
    return r_.Compacted(ctx, session_id);
  }

 private:
  memory::recall::Recall r_;
};

}  // namespace morvalix::server
