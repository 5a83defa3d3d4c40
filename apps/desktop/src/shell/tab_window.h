// The window "main" as the user's native tabs use it: its child layer, the
// application's cache folder and its page's events. Main thread only.
#pragma once

#include <filesystem>

#include "apps/desktop/src/native_tabs/native_tabs.h"
#include "apps/desktop/src/shell/shell.h"

namespace morvalix::desktop::shell {

class TabWindow final : public native_tabs::Window {
 public:
  // `cache`: the application's cache folder. Outlived by the shell until
  // detach().
  TabWindow(Shell& shell, std::filesystem::path cache) : shell_(&shell), cache_(std::move(cache)) {}

  bool exists() override;
  std::optional<std::filesystem::path> cache() override;
  Result<void> add(const std::string& label, GtkWidget* widget, const native_tabs::Place& at) override;
  Result<void> move(const std::string& label, int x, int y) override;
  Result<void> size(const std::string& label, int width, int height) override;
  Result<void> show(const std::string& label) override;
  Result<void> hide(const std::string& label) override;
  Result<void> close(const std::string& label) override;
  void emit(std::string_view name, std::string payload) override;

  // Later steps find no window.
  void detach() { shell_ = nullptr; }

 private:
  Shell* shell_;
  std::filesystem::path cache_;
};

}  // namespace morvalix::desktop::shell
