// Speech to text: the settings (a model in stt.json, the API key in the
// secret store's stt item), the client of the transcription endpoint and the
// service behind the three HTTP operations.
//
// Service's mutex serialises reading and writing the settings (file and key
// item); no network call is made under it, so transcriptions run in parallel
// with each other and with settings changes. Called from the HTTP handler
// threads; Client is safe from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/json/json.h"
#include "common/keychain/keychain.h"
#include "server/internal/curlutil/curlutil.h"

namespace morvalix::stt {

inline constexpr Sentinel ErrNotConfigured{"stt not configured"};
inline constexpr Sentinel ErrAuth{"stt key rejected"};
inline constexpr Sentinel ErrCredits{"stt credits exhausted"};
inline constexpr Sentinel ErrRateLimited{"stt rate limited"};
inline constexpr Sentinel ErrUpstream{"stt upstream error"};

inline constexpr std::string_view kDefaultModel = "x-ai/grok-stt-1.0";
// What earlier versions wrote as their default; read as kDefaultModel.
inline constexpr std::string_view kFormerDefaultModel = "openai/gpt-4o-mini-transcribe";
// The one item of the stt keychain.
inline constexpr std::string_view kKeyItem = "openrouter";
inline constexpr std::string_view kTranscriptionsPath = "/api/v1/audio/transcriptions";
inline constexpr std::chrono::seconds kRequestTimeout{60};
// The endpoint answers with a transcript; anything longer is not one.
inline constexpr std::size_t kMaxAnswer = 8u << 20;
// Keys shorter than this get no hint: too much of them would show.
inline constexpr std::size_t kHintMinKey = 12;

struct Config {
  std::string Key;
  std::string Model;
};

// A change of the settings; an absent member leaves that setting alone.
struct Update {
  std::optional<std::string> Key;
  std::optional<std::string> Model;
};

// What the user sees: never the key, only its hint.
struct Status {
  bool Configured = false;
  std::string Model;
  std::string KeyHint;
};
// {"configured","model","key_hint"}; the hint omitted when empty.
void write_json(json::Writer& w, const Status& s);

struct Audio {
  std::string Data;
  std::string Format;
  std::string Language;
};

// The key's first 6 bytes, "…" and its last 4; empty for keys under 12 bytes.
std::string KeyHint(std::string_view key);

// The settings file and the key item. Not locked: Service serialises it.
class Store {
 public:
  Store(std::filesystem::path path, keychain::Keychain keys);

  // The settings as they are now: the file's model (the default for none,
  // "" or the former default) and the key item's value. A key an earlier
  // version left in the file is used while no item exists, and is moved into
  // the secret store (the file rewritten without it) as soon as it can be.
  Result<Config> Load() const;
  // Writes {"model"} alone; the key goes through SetKey.
  Result<void> Save(const Config& c) const;
  // Stores a non-empty key in the item, or removes the item for "".
  Result<void> SetKey(std::string_view key) const;

 private:
  Result<void> write_model(std::string_view model) const;

  std::filesystem::path path_;
  keychain::Keychain keys_;
};

// The endpoint's client: one POST per transcription, its connections kept
// for the next one.
class Client {
 public:
  explicit Client(std::string base_url, std::chrono::milliseconds timeout = kRequestTimeout);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<std::string> Transcribe(const Context& ctx, const Config& cfg, const Audio& audio);

 private:
  std::string url_;
  std::chrono::milliseconds timeout_;
  curlutil::HandlePool pool_;
};

// The request body: {"model","input_audio":{"data","format"},"language"?}.
std::string EncodeRequest(const Config& cfg, const Audio& audio);

class Service {
 public:
  Service(Store store, Client& client);

  Result<stt::Status> Status();
  Result<stt::Status> Apply(const Update& u);
  Result<std::string> Transcribe(const Context& ctx, const Audio& audio);

 private:
  std::mutex mu_;
  Store store_;
  Client& client_;
};

}  // namespace morvalix::stt
