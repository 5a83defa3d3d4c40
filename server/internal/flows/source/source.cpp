/*
 * A request is resolved along one of two routes: inline text is copied into a one-file view, while
 * a path is checked as a string, opened beneath the project and read through a folder descriptor
 * that the result and its view share. Later opens through that view repeat the name and size
 * checks, because Load has vetted only the main file. The main file is answered from memory and so
 * outlasts Close. The JSON pair carries the request in and out without applying any of these
 * checks.
 */
#include "server/internal/flows/source/source.h"

#include <fcntl.h>

#include <utility>

namespace morvalix::flows::source {

namespace {

// Position 1, 1 stands for the file as a whole, since nothing has been parsed when a refusal is
// made.
morvalix::Error refused(std::string file) { return flowfile::make_error(flowfile::ErrSchemaInvalid, std::move(file), 1, 1); }

// Only the last element counts and case matters: "a.b.yaml" passes, while "a.yaml/b" fails because
// "b" has no dot.
bool yaml_name(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  return dot != std::string_view::npos && last.substr(dot) == ".yaml";
}

// One confined read of a regular file beneath the folder: never blocks on a
// FIFO or a device, and stops one byte past the limit so that a larger file
// is told apart without reading it whole.
Result<std::string> read_beneath(int folder, std::string_view name) {
  auto fd = fs::open_read_beneath(folder, std::string(name), fs::Want::file);
  if (!fd) return fail(fd.error());
  auto bytes = fs::read_up_to(fd->get(), kMaxBytes + 1);
  if (!bytes) return fail(bytes.error().wrap("read " + std::string(name)));
  return bytes;
}

Result<void> read_string(const json::Ordered& v, std::string_view key, std::string& out) {
  // A null leaves out untouched, which reads as empty because read_json has reset it.
  if (v.is_null()) return {};
  if (!v.is_string()) return fail(std::string(key) + ": not a text");
  out = v.get<std::string>();
  return {};
}

}  // namespace

void write(json::Writer& w, const Input& v) {
  w.begin_object();
  if (!v.path.empty()) w.member("path", v.path);
  if (!v.yaml.empty()) w.member("yaml", v.yaml);
  if (!v.platform.empty()) w.member("platform", v.platform);
  if (!v.env.empty()) {
    w.key("env").begin_object();
    for (const auto& [name, value] : v.env) w.member(name, value);
    w.end_object();
  }
  if (!v.device_id.empty()) w.member("device_id", v.device_id);
  w.end_object();
}

Result<void> read_json(const json::Ordered& v, Input& out) {
  // Clearing first keeps a reused Input from mixing two requests. After a failure, out may still
  // hold the members read before it.
  out = Input{};
  if (v.is_null()) return {};
  if (!v.is_object()) return fail("input: not an object");
  for (const auto& [key, m] : v.items()) {
    // Stays a success for keys that match no branch, which is how unknown members are passed over.
    Result<void> r;
    if (key == "path") {
      r = read_string(m, key, out.path);
    } else if (key == "yaml") {
      r = read_string(m, key, out.yaml);
    } else if (key == "platform") {
      r = read_string(m, key, out.platform);
    } else if (key == "device_id") {
      r = read_string(m, key, out.device_id);
    } else if (key == "env" && !m.is_null()) {
      if (!m.is_object()) return fail("env: not an object");
      for (const auto& [name, value] : m.items()) {
        if (!value.is_string()) return fail("env: a value is not a text");
        out.env.insert_or_assign(name, value.get<std::string>());
      }
    }
    if (!r) return r;
  }
  return {};
}

bool valid_path(std::string_view name) {
  // A NUL would end the name early at the system call.
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  // Tracing "a//b": the first element is "a", then start is 2, the next slash is also at 2, and
  // the empty element fails. In "a/" the text after the slash is empty and fails likewise.
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    const std::string_view element = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Result<std::string> BoundedFS::Open(std::string_view name) const {
  // Must precede the closed check, or the main file would stop opening after Close.
  if (name == main_) return bytes_;
  if (!yaml_name(name)) return fail(refused(std::string(name)));
  if (!valid_path(name)) return fail(morvalix::Error("open " + std::string(name) + ": invalid argument"));
  if (!tests_ || !tests_->open()) return fail(morvalix::Error(ErrClosed).wrap("open " + std::string(name)));
  auto bytes = read_beneath(tests_->get(), name);
  if (!bytes) return fail(bytes.error());
  if (bytes->size() > kMaxBytes) return fail(refused(std::string(name)));
  return bytes;
}

namespace {

// The single file of an inline flow.
class InlineFS final : public FS {
 public:
  explicit InlineFS(std::string bytes) : bytes_(std::move(bytes)) {}
  // Holds no descriptor, so closing the Source does not affect it.
  Result<std::string> Open(std::string_view name) const override {
    if (name == kInlineFile) return bytes_;
    return fail(morvalix::Error(ErrNotExist).wrap("open " + std::string(name)));
  }

 private:
  std::string bytes_;
};

}  // namespace

void Source::Close() {
  // Closes the shared Folder instead of dropping the pointer, so the view sees it too.
  if (tests) tests->close();
}

Result<Source> Load(const Context& ctx, const std::string& project, const Input& input) {
  if (auto err = ctx.err()) return fail(*err);
  // Equal means both are empty or both are filled; either way there is no single source to choose.
  if (input.path.empty() == input.yaml.empty()) return fail(refused(input.path));

  if (!input.yaml.empty()) {
    if (input.yaml.size() > kMaxBytes) return fail(refused({}));
    Source src;
    src.file = std::string(kInlineFile);
    src.raw = input.yaml;
    src.fs = std::make_shared<InlineFS>(input.yaml);
    return src;
  }

  // The trailing slash keeps out siblings such as ".halvorek/testsx/login.yaml".
  const std::string prefix = std::string(kTestsDir) + "/";
  if (!input.path.starts_with(prefix)) return fail(refused(input.path));
  const std::string rest = input.path.substr(prefix.size());
  if (!valid_path(rest) || !yaml_name(rest)) return fail(refused(input.path));

  // The project folder is the caller's own path; only what lies beneath it
  // is confined. It is closed when this returns, whatever the outcome.
  fs::Fd project_fd(::open(project.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!project_fd) return fail(refused(input.path));
  auto tests_fd = fs::open_beneath(project_fd.get(), std::string(kTestsDir), O_RDONLY | O_DIRECTORY, 0, fs::Links::inside);
  if (!tests_fd) return fail(refused(input.path));
  // Folder owns the descriptor from here, so a refusal below releases it with the last reference.
  auto tests = std::make_shared<Folder>(std::move(*tests_fd));
  auto bytes = read_beneath(tests->get(), rest);
  if (!bytes || bytes->size() > kMaxBytes) return fail(refused(input.path));

  Source src;
  src.file = rest;
  src.raw = std::move(*bytes);
  // Order matters: raw is filled before the view copies it, and tests is shared with the view
  // before being moved away.
  src.fs = std::make_shared<BoundedFS>(tests, rest, src.raw);
  src.tests = std::move(tests);
  return src;
}

}  // namespace morvalix::flows::source
