/*
 * Hands web addresses and local files to the desktop's default applications, after checking them.
 * A web address must parse as http or https with a host. A file must lie in one of two areas of
 * the instance's data directory, and the one in staff must also have a listed extension; its path
 * is checked first as text, then by opening it, and the name found for the open file is what gets
 * launched.
 */
#include "apps/desktop/src/opener/opener.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "common/fs/fs.h"
#include "common/runtime/instance.h"

namespace morvalix::desktop::opener {

namespace {

constexpr std::array<std::string_view, 6> kStaffExtensions = {".xlsx", ".md", ".json", ".txt", ".csv", ".log"};

// Only the last extension counts, and case matters: notes.md passes, notes.MD and notes.md.sh do
// not. A bare ".md" has no extension at all and is refused too.
bool staff_document(const std::filesystem::path& p) {
  const std::string ext = p.extension().string();
  for (auto e : kStaffExtensions) {
    if (ext == e && p.stem() != "") return true;
  }
  return false;
}

Result<void> launch(const char* uri) {
  GError* error = nullptr;
  const bool ok = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  if (error) g_error_free(error);
  if (!ok) return fail(ErrOpenFailed);
  return {};
}

}  // namespace

// Returns the address as written back from its parsed form, so what is launched is what was
// checked.
Result<std::string> web_address(std::string_view url) {
  for (const char c : url) {
    // The cast keeps bytes from 0x80 up from turning negative and being taken for control
    // characters. A NUL is refused here as well; it would cut the text short at c_str().
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return fail(ErrUrlNotAllowed);
  }
  const std::string text(url);
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return fail(ErrUrlNotAllowed);
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  const bool web = scheme && (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0);
  const bool ok = web && host && *host;
  char* written = ok ? g_uri_to_string(uri) : nullptr;
  g_uri_unref(uri);
  if (!written) return fail(ErrUrlNotAllowed);
  std::string out(written);
  g_free(written);
  return out;
}

Result<std::filesystem::path> allowed_file(const std::filesystem::path& data_dir, std::string_view path) {
  const std::filesystem::path given(path);
  if (path.empty() || !given.is_absolute() || path.find('\0') != std::string_view::npos) return fail(ErrPathNotAllowed);
  // Worked out on the text alone, so dots are resolved before the area is read: staff/../x under
  // the data directory becomes x, which is neither area.
  const std::filesystem::path rel = given.lexically_normal().lexically_relative(data_dir.lexically_normal());
  if (rel.empty() || !fs::local_path(rel.generic_string())) return fail(ErrPathNotAllowed);
  auto part = rel.begin();
  const std::string area = part->string();
  if (area != "attachments" && area != "staff") return fail(ErrPathNotAllowed);
  std::filesystem::path inside;
  for (++part; part != rel.end(); ++part) inside /= *part;
  if (inside.empty()) return fail(ErrPathNotAllowed);
  const bool staff = area == "staff";
  if (staff && !staff_document(inside)) return fail(ErrPathNotAllowed);

  const int data_fd = ::open(data_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  // A missing file or folder is told apart from a refusal here and in the two steps below.
  if (data_fd < 0) return fail(errno == ENOENT ? ErrFileNotFound : ErrPathNotAllowed);
  const fs::Fd data(data_fd);
  // The folder itself is taken as it lies, never through a link.
  auto root = fs::open_beneath(data.get(), area, O_PATH | O_DIRECTORY);
  if (!root) return fail(root.error().code() == ENOENT ? ErrFileNotFound : ErrPathNotAllowed);
  auto file = fs::open_read_beneath(root->get(), inside, fs::Want::file);
  if (!file) return fail(file.error().code() == ENOENT ? ErrFileNotFound : ErrPathNotAllowed);
  // What the handler opens is the file checked here, by its real name.
  std::error_code ec;
  // The link under /proc/self/fd gives the path of the file that is actually open, whatever name
  // was asked for.
  const std::filesystem::path real = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(file->get()), ec);
  if (ec || !real.is_absolute()) return fail(ErrPathNotAllowed);
  // The resolved name can differ from the requested one, so its extension has to pass as well.
  if (staff && !staff_document(real)) return fail(ErrPathNotAllowed);
  return real;
}

Result<void> open_url(std::string_view url) {
  auto address = web_address(url);
  if (!address) return fail(address.error());
  return launch(address->c_str());
}

Result<void> open_path(std::string_view path) {
  auto instance = runtime::Instance::current();
  if (!instance) return fail(instance.error());
  auto real = allowed_file(instance->data_dir, path);
  if (!real) return fail(real.error());
  // GFile escapes the path into a proper file URI, so a space in a name becomes %20.
  GFile* file = g_file_new_for_path(real->c_str());
  char* uri = g_file_get_uri(file);
  auto launched = launch(uri);
  g_free(uri);
  g_object_unref(file);
  return launched;
}

}  // namespace morvalix::desktop::opener
