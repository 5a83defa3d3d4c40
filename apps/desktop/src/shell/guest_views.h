// The window's child layer as the native browser's guests use it: each step
// carried to the main thread (and waited for where the guest needs its
// answer), none once the window is gone.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>

#include "apps/desktop/src/native_browser/native_browser.h"
#include "apps/desktop/src/native_browser/place/place.h"
#include "apps/desktop/src/shell/shell.h"

namespace morvalix::desktop::shell {

class GuestViews final : public native_browser::Views, public native_browser::place::Layer {
 public:
  // `cache`: the application's cache folder. The shell must outlive every
  // step posted before detach().
  GuestViews(Shell& shell, std::filesystem::path cache);

  std::optional<std::filesystem::path> cache() override;
  bool window_exists() override;
  Result<void> add_hidden(const std::string& label, int x, int y, int width, int height) override;
  std::uint64_t handle(const std::string& label) override;
  void close(const std::string& label) override;
  bool attached(const std::string& label) override;
  bool post(std::function<void()> work) override;
  void bind(const std::shared_ptr<native_browser::Guest>& guest) override;

  // Main thread: the placement's steps on the guest's widget.
  Result<void> hide(const std::string& label) override;
  Result<void> move(const std::string& label, int x, int y) override;
  Result<void> size(const std::string& label, int width, int height) override;
  Result<void> show(const std::string& label) override;

  // Main thread, before any guest opens: what an opened guest's widget is
  // handed to (its painting and the user's input).
  using Binder = std::function<void(GtkWidget* widget, const std::shared_ptr<native_browser::Guest>& guest)>;
  void on_bind(Binder binder);

  // Main thread: later steps find no window.
  void detach();

 private:
  struct State {
    Shell* shell = nullptr;  // main thread only; null once detached
    Binder binder;           // main thread only
  };
  std::shared_ptr<State> state_;
  std::filesystem::path cache_;
  std::shared_ptr<std::atomic<bool>> detached_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace morvalix::desktop::shell
