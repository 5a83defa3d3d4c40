/*
 * Holds the speech settings, split between a JSON file for the model and the keychain for the API
 * key, and runs transcriptions with them. Store reads and writes both places without locking;
 * Service wraps it in a mutex and reads the settings afresh for each call, so a change applies to
 * the next transcription. Load can also write, because it moves a key found in the file into the
 * keychain.
 */
#include "server/internal/stt/stt.h"

#include <cerrno>
#include <utility>

#include "common/fs/fs.h"
#include "common/log/log.h"

namespace morvalix::stt {

namespace {

std::string normal_model(std::string model) {
  if (model.empty() || model == kFormerDefaultModel) return std::string(kDefaultModel);
  return model;
}

stt::Status status_of(const Config& c) {
  return stt::Status{.Configured = !c.Key.empty(), .Model = c.Model, .KeyHint = KeyHint(c.Key)};
}

// The file as written: its model unchanged, and the key an earlier version kept there.
struct FileSettings {
  std::string model;
  std::string key;
};

// Members other than these two are ignored, and a null counts as missing. A value of another type
// is an error, so a damaged file is not taken for default settings.
Result<FileSettings> parse_file(std::string_view text) {
  const json::Value v = json::Value::parse(text, nullptr, false);
  if (v.is_discarded()) return fail("invalid json");
  if (!v.is_object()) return fail("not a json object");
  FileSettings out;
  const std::pair<const char*, std::string*> members[] = {{"model", &out.model}, {"key", &out.key}};
  for (const auto& [name, into] : members) {
    auto it = v.find(name);
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_string()) return fail(std::string(name) + " is not a string");
    *into = it->get<std::string>();
  }
  return out;
}

}  // namespace

void write_json(json::Writer& w, const Status& s) {
  w.begin_object().member("configured", s.Configured).member("model", s.Model);
  if (!s.KeyHint.empty()) w.member("key_hint", s.KeyHint);
  w.end_object();
}

std::string KeyHint(std::string_view key) {
  if (key.size() < kHintMinKey) return "";
  // Counts bytes: "abcdefghijkl", at 12 just long enough, gives "abcdef…ijkl".
  return std::string(key.substr(0, 6)) + "\u2026" + std::string(key.substr(key.size() - 4));
}

Store::Store(std::filesystem::path path, keychain::Keychain keys) : path_(std::move(path)), keys_(std::move(keys)) {}

Result<Config> Store::Load() const {
  FileSettings file;
  // A file that does not exist is no error: the model falls back to the default and the key comes
  // from the keychain.
  if (auto text = fs::read_file(path_); text) {
    auto parsed = parse_file(*text);
    if (!parsed) return fail(parsed.error().wrap("stt config parse"));
    file = std::move(*parsed);
  } else if (text.error().code() != ENOENT) {
    return fail(text.error().wrap("stt config read"));
  }
  Config c{.Key = "", .Model = normal_model(file.model)};
  auto key = keys_.Get(kKeyItem);
  if (key) {
    c.Key = std::move(*key);
    return c;
  }
  // Only a missing item leads on to the file's key. Other keychain failures are returned, so they
  // do not look like an unset key.
  if (!key.error().is(keychain::ErrNotFound)) return fail(key.error());
  c.Key = file.key;
  if (c.Key.empty()) return c;
  // A key an earlier version kept in the clear: into the secret store, then
  // out of the file. Until both succeed it keeps working from the file.
  if (auto put = keys_.Put(kKeyItem, c.Key); !put) {
    log::warn("stt key left in the settings file", {{"err", put.error()}});
    return c;
  }
  // Writes the model as the file had it, not the normalised c.Model, so moving the key does not
  // alter the model setting.
  if (auto w = write_model(file.model); !w) log::warn("stt settings file still holds the key", {{"err", w.error()}});
  return c;
}

Result<void> Store::write_model(std::string_view model) const {
  if (auto r = fs::mkdir_all(path_.parent_path(), 0700); !r) return fail(r.error().wrap("stt config dir"));
  json::Writer w;
  w.begin_object().member("model", model).end_object();
  // A fresh, exclusively created temporary file is renamed over the old one.
  if (auto r = fs::write_file_atomic(path_, w.str(), 0600); !r) return fail(r.error().wrap("stt config write"));
  return {};
}

Result<void> Store::Save(const Config& c) const { return write_model(c.Model); }

Result<void> Store::SetKey(std::string_view key) const {
  if (key.empty()) return keys_.Delete(kKeyItem);
  return keys_.Put(kKeyItem, key);
}

Service::Service(Store store, Client& client) : store_(std::move(store)), client_(client) {}

Result<stt::Status> Service::Status() {
  // Held during a read too, since Load may rewrite the file and the key item.
  std::lock_guard lock(mu_);
  auto c = store_.Load();
  if (!c) return fail(c.error());
  return status_of(*c);
}

// The inner block ends before Status is called, because Status locks the same mutex and std::mutex
// cannot be locked twice by one thread.
Result<stt::Status> Service::Apply(const Update& u) {
  {
    std::lock_guard lock(mu_);
    auto cur = store_.Load();
    if (!cur) return fail(cur.error());
    Config next = *cur;
    // An empty key is a real change and removes the item, while an empty model below is ignored.
    if (u.Key) next.Key = *u.Key;
    if (u.Model && !u.Model->empty()) next.Model = *u.Model;
    // Runs even when the key is unchanged, and before Save: a key that so far lives only in the
    // file must reach the keychain before the file is rewritten without it.
    if (auto r = store_.SetKey(next.Key); !r) return fail(r.error());
    if (auto r = store_.Save(next); !r) return fail(r.error());
  }
  return Status();
}

Result<std::string> Service::Transcribe(const Context& ctx, const Audio& audio) {
  Config c;
  {
    // Covers the load alone; the transfer below works on the local copy.
    std::lock_guard lock(mu_);
    auto loaded = store_.Load();
    if (!loaded) return fail(loaded.error());
    c = std::move(*loaded);
  }
  if (c.Key.empty()) return fail(ErrNotConfigured);
  return client_.Transcribe(ctx, c, audio);
}

}  // namespace morvalix::stt
