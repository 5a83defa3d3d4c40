// The platform's file dialogs: a folder picker, a one-file picker and a save
// dialog. Each call blocks its thread until the user answers; the dialog
// itself runs on the main thread (GTK's), so calls come from workers, never
// from the main thread. Where GTK uses the desktop's FileChooser portal the
// dialog is the portal's.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace morvalix::desktop::dialogs {

// What the user chose: nothing (cancelled), a local path, or a location
// that is not a local file (a remote URI), which callers refuse.
struct Answer {
  enum class Kind { cancelled, local, not_local };
  Kind kind = Kind::cancelled;
  std::string path;  // local only: the path's bytes as the file system has them

  static Answer cancelled() { return {}; }
  static Answer local(std::string p) { return {Kind::local, std::move(p)}; }
  static Answer not_local() { return {Kind::not_local, {}}; }
};

// A named filter; `extensions` without the dot ("json").
struct Filter {
  std::string name;
  std::vector<std::string> extensions;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual Answer pick_folder() = 0;
  virtual Answer pick_file(const std::vector<Filter>& filters) = 0;
  virtual Answer save_file(const std::string& suggested) = 0;
};

// GTK's native file chooser, shown on the default main context.
std::shared_ptr<Dialogs> native();

}  // namespace morvalix::desktop::dialogs
