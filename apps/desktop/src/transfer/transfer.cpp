/*
 * Asks the user for a place through a dialog and turns the answer into a folder path, a file's
 * text or a saved file. Cancelling is a success without a value (false for the export), so a
 * caller can tell it from a failure. The import and export hand the chosen path to read_file and
 * save_file and pass their error codes on unchanged.
 */
#include "apps/desktop/src/transfer/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/fs/fs.h"
#include "common/text/text.h"

namespace morvalix::desktop::transfer {

using dialogs::Answer;

Result<std::optional<std::string>> pick_backup_folder(dialogs::Dialogs& d) {
  Answer a = d.pick_folder();
  if (a.kind == Answer::Kind::cancelled) return std::optional<std::string>();
  // The path is looked at only for a local answer; the other kinds fail before the UTF-8 check.
  if (a.kind != Answer::Kind::local || !text::valid_utf8(a.path)) return fail(ErrBackupLocationInvalid);
  return std::optional<std::string>(std::move(a.path));
}

Result<std::optional<std::string>> read_memory_import(dialogs::Dialogs& d) {
  Answer a = d.pick_file({{"JSON", {"json"}}});
  if (a.kind == Answer::Kind::cancelled) return std::optional<std::string>();
  if (a.kind != Answer::Kind::local) return fail(ErrMemoryImportFailed);
  auto text = read_file(a.path);
  if (!text) return fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

Result<bool> save_memory_export(dialogs::Dialogs& d, std::span<const std::uint8_t> data, std::string_view name) {
  if (name != "memory.json" && name != "memory-markdown.zip") return fail(ErrMemoryExportFailed);
  Answer a = d.save_file(std::string(name));
  if (a.kind == Answer::Kind::cancelled) return false;
  if (a.kind != Answer::Kind::local) return fail(ErrMemoryExportFailed);
  if (auto r = save_file(a.path, data); !r) return fail(r.error());
  return true;
}

Result<std::string> read_file(const std::string& path) {
  fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return fail(ErrMemoryImportFailed);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(ErrMemoryImportFailed);
  // A size already over the limit is refused before a byte is read. An ordinary folder gets past
  // this and fails at the read.
  if (st.st_size > static_cast<off_t>(kImportLimit)) return fail(ErrMemoryImportTooLarge);
  // The file may grow between the status and the read.
  auto bytes = fs::read_up_to(fd.get(), kImportLimit + 1);
  if (!bytes) return fail(ErrMemoryImportFailed);
  // The extra byte tells a full file from a longer one: 20,971,520 bytes pass, 20,971,521 do not.
  if (bytes->size() > kImportLimit) return fail(ErrMemoryImportTooLarge);
  if (!text::valid_utf8(*bytes)) return fail(ErrMemoryImportInvalid);
  return std::move(*bytes);
}

Result<void> save_file(const std::string& path, std::span<const std::uint8_t> data) {
  const std::filesystem::path target(path);
  // "memory.json" has no parent folder and "/" has no file name, so both fail before anything is
  // written.
  if (!target.has_parent_path() || !target.has_filename()) return fail(ErrMemoryExportFailed);
  const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  if (auto r = fs::write_file_atomic(target, bytes, 0600); !r) return fail(ErrMemoryExportFailed);
  return {};
}

}  // namespace morvalix::desktop::transfer
