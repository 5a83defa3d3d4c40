/*
 * Writes complete workbooks into an already open folder. Both ways in, finished bytes through
 * replace and a fresh workbook through write_new, fill a TempFile and end in its finish, the one
 * step that changes the visible entry. Any earlier return destroys the TempFile, which unlinks the
 * temporary and leaves the entry as it was.
 */
#include "server/internal/staff/sheet/workbook_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <xlsxwriter.h>

#include "common/ids/ids.h"

namespace morvalix::staff::sheet {

namespace {

// A temporary file of the folder, made exclusively; removed again unless
// it was renamed into place.
class TempFile {
 public:
  // A constructor cannot return a Result, so failure is kept in err_ and callers ask error()
  // before using fd(). The folder descriptor is borrowed and must outlive this object.
  TempFile(int dir_fd, const std::string& file) : dir_(dir_fd) {
    auto suffix = ids::random_hex(8);
    if (!suffix) {
      err_ = suffix.error().wrap("temporary workbook");
      return;
    }
    name_ = "." + file + "." + *suffix + ".tmp";
    const int fd = ::openat(dir_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      err_ = errno_error("create temporary workbook", errno);
      // With O_EXCL the open may fail because the name exists; that file is not ours, so the name
      // is forgotten and the destructor leaves it alone.
      name_.clear();
      return;
    }
    fd_ = fs::Fd(fd);
  }
  ~TempFile() {
    if (!name_.empty()) ::unlinkat(dir_, name_.c_str(), 0);
  }
  // A copy would unlink the same name a second time.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const Error* error() const { return fd_ ? nullptr : &err_; }
  int fd() const { return fd_.get(); }
  // The file as a name a library that opens by name can write, bound to
  // this very file: no path in the folder is looked up again.
  std::string proc_path() const { return "/proc/self/fd/" + std::to_string(fd_.get()); }

  // Mode and contents are settled before the rename, so the workbook's name does not lead to a
  // file still being written. fchmod sets the mode exactly, without the umask.
  Result<void> finish(const std::string& file, mode_t mode) {
    if (::fchmod(fd_.get(), mode) != 0) return fail(errno_error("write workbook", errno));
    if (::fsync(fd_.get()) != 0) return fail(errno_error("write workbook", errno));
    if (::renameat(dir_, name_.c_str(), dir_, file.c_str()) != 0) return fail(errno_error("replace workbook", errno));
    // The temporary name is gone after the rename; clearing it turns off the destructor's unlink.
    name_.clear();
    ::fsync(dir_);
    return {};
  }

 private:
  int dir_;
  std::string name_;
  fs::Fd fd_;
  Error err_;
};

// write may take fewer bytes than offered, so the loop drops what was taken and goes on; a
// signal's interruption is retried.
Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_error("write workbook", errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Error lxw_failure(std::string_view what, lxw_error e) {
  return Error("write workbook: " + std::string(what) + ": " + lxw_strerror(e));
}

// Null writes no cell at all. Numbers go in as doubles, and arrays or objects as their JSON text.
Result<void> write_cell(lxw_worksheet* ws, lxw_row_t row, lxw_col_t col, const json::Ordered& v) {
  lxw_error e = LXW_NO_ERROR;
  if (v.is_null()) return {};
  if (v.is_string()) {
    e = worksheet_write_string(ws, row, col, v.get_ref<const std::string&>().c_str(), nullptr);
  } else if (v.is_boolean()) {
    e = worksheet_write_boolean(ws, row, col, v.get<bool>() ? 1 : 0, nullptr);
  } else if (v.is_number()) {
    e = worksheet_write_number(ws, row, col, v.get<double>(), nullptr);
  } else {
    e = worksheet_write_string(ws, row, col, v.dump().c_str(), nullptr);
  }
  if (e != LXW_NO_ERROR) return fail(lxw_failure("cell", e));
  return {};
}

}  // namespace

Result<fs::Fd> open_folder(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(errno_error("open workbook folder", errno));
  return fs::Fd(fd);
}

Result<void> replace(int dir_fd, const std::string& file, mode_t mode, std::string_view bytes) {
  TempFile tmp(dir_fd, file);
  if (const Error* e = tmp.error()) return fail(*e);
  if (auto r = write_all(tmp.fd(), bytes); !r) return r;
  return tmp.finish(file, mode);
}

Result<void> write_new(int dir_fd, const std::string& file, const std::string& sheet,
                       const std::vector<std::string>& columns, const std::vector<json::Ordered>& values) {
  TempFile tmp(dir_fd, file);
  if (const Error* e = tmp.error()) return fail(*e);
  const std::string path = tmp.proc_path();
  lxw_workbook* wb = workbook_new(path.c_str());
  if (wb == nullptr) return fail(Error("write workbook: cannot start a workbook"));
  lxw_worksheet* ws = workbook_add_worksheet(wb, sheet.c_str());
  // Starts as success. The first failure stops both loops, yet control still reaches
  // workbook_close, which must run to free the workbook.
  Result<void> written;
  if (ws == nullptr) written = fail(Error("write workbook: cannot add sheet " + sheet));
  for (std::size_t i = 0; written && i < columns.size(); ++i) {
    written = write_cell(ws, 0, static_cast<lxw_col_t>(i), json::Ordered(columns[i]));
  }
  for (std::size_t i = 0; written && i < values.size(); ++i) {
    written = write_cell(ws, 1, static_cast<lxw_col_t>(i), values[i]);
  }
  // Closing writes the file; it also frees the workbook on every path.
  const lxw_error closed = workbook_close(wb);
  // A failed cell is reported ahead of the result of closing, and in either case finish is not
  // reached.
  if (!written) return written;
  if (closed != LXW_NO_ERROR) return fail(lxw_failure("save", closed));
  return tmp.finish(file, 0600);
}

}  // namespace morvalix::staff::sheet
