// Where the text of a flow comes from: a file under the project's
// ".halvorek/tests/" folder, or YAML text given inline. Load hands the text
// over with a read-only file system in which the run loop finds that flow
// again and every subflow it calls, read lazily when a run step reaches it.
// Everything read stays beneath the tests folder (links included) and is cut
// off at kMaxBytes + 1 bytes before anything parses it.
//
// A Source belongs to one run or validation at a time; nothing in it is
// locked.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/fs/fs.h"
#include "common/json/json.h"
#include "server/internal/flows/flowfile/flowfile.h"

namespace morvalix::flows::source {

// The most one flow text may hold, inline or in a file.
inline constexpr std::size_t kMaxBytes = 1u << 20;

// The name of a flow given as text.
inline constexpr std::string_view kInlineFile = "inline.yaml";

// The folder of flow files, relative to the project folder.
inline constexpr std::string_view kTestsDir = ".halvorek/tests";

// A name the file system view has no file for.
inline constexpr Sentinel ErrNotExist{"file does not exist"};
// A file system view whose folder was closed.
inline constexpr Sentinel ErrClosed{"file already closed"};

// What a caller asks to run or validate. JSON: "path", "yaml", "platform",
// "env" and "device_id", each left out when empty. Platform, env and device
// travel on to the flow service; loading reads only path and yaml.
struct Input {
  std::string path;  // project-relative, beginning ".halvorek/tests/"
  std::string yaml;  // the flow text itself
  std::string platform;
  flowfile::Env env;
  std::string device_id;
};

void write(json::Writer& w, const Input& v);
// Members it does not know are passed over; members of the wrong type are
// refused.
Result<void> read_json(const json::Ordered& v, Input& out);

// A read-only view of flow files by slash-separated relative name.
class FS {
 public:
  virtual ~FS() = default;
  // The whole text of the file name, as one read of it.
  virtual Result<std::string> Open(std::string_view name) const = 0;
};

// The open tests folder, shared by a Source and its file system view so
// that a view outliving Close fails instead of reading through a descriptor
// number the process has handed out again.
class Folder {
 public:
  explicit Folder(fs::Fd fd) : fd_(std::move(fd)) {}
  int get() const { return fd_.get(); }
  bool open() const { return static_cast<bool>(fd_); }
  void close() { fd_ = fs::Fd(); }

 private:
  fs::Fd fd_;
};

// The tests folder's files, with the main file served from the bytes Load
// read, so the flow is parsed from exactly what was loaded. Other names
// must end in ".yaml" (else ErrSchemaInvalid at the name), be valid
// relative paths and stay beneath the folder; a regular file only, opened
// without blocking, of at most kMaxBytes (else ErrSchemaInvalid).
class BoundedFS final : public FS {
 public:
  BoundedFS(std::shared_ptr<Folder> tests, std::string main, std::string bytes)
      : tests_(std::move(tests)), main_(std::move(main)), bytes_(std::move(bytes)) {}
  Result<std::string> Open(std::string_view name) const override;

 private:
  std::shared_ptr<Folder> tests_;
  std::string main_;
  std::string bytes_;
};

// A loaded flow.
struct Source {
  std::string file;  // relative to the tests folder, or "inline.yaml"
  std::string raw;   // the text as read
  std::shared_ptr<const FS> fs;  // file opens to exactly raw
  std::shared_ptr<Folder> tests;  // the open tests folder; null for inline text

  // Releases the tests folder; the file system view then refuses every
  // name but file. Nothing to do for inline text; a second call does nothing.
  void Close();
};

// The flow that input names, confined to project's tests folder, or its
// inline text. Refusals are ErrSchemaInvalid at line 1, column 1 of the
// path asked for (no file for inline text); a context that has ended gives
// its own error.
Result<Source> Load(const Context& ctx, const std::string& project, const Input& input);

// Whether name is a relative path in slash form whose every element is
// neither empty, "." nor "..", without a leading or trailing slash.
bool valid_path(std::string_view name);

}  // namespace morvalix::flows::source
