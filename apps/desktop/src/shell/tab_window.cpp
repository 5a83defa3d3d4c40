/*
 * Carries out the tab operations by passing each one, by label, to the shell's child layer.
 * Window, layer and shell are checked again on every call, so once detach() has cleared the
 * pointer the widget operations fail with ErrWindowMissing, while emit() does nothing and cache()
 * still answers from its own copy.
 */
#include "apps/desktop/src/shell/tab_window.h"

namespace morvalix::desktop::shell {

bool TabWindow::exists() { return shell_ != nullptr && shell_->window() != nullptr && shell_->layer() != nullptr; }

std::optional<std::filesystem::path> TabWindow::cache() {
  if (cache_.empty()) return std::nullopt;
  return cache_;
}

// Consumes the widget whatever the result: a failed add leaves the caller nothing to destroy.
Result<void> TabWindow::add(const std::string& label, GtkWidget* widget, const native_tabs::Place& at) {
  // Held across the add, so a refused widget is destroyed here and nowhere else.
  g_object_ref_sink(widget);
  Result<void> added = exists() ? shell_->add_child(label, widget, at.x, at.y, at.width, at.height)
                                : Result<void>(fail(Error(ErrWindowMissing)));
  if (added) added = shell_->show_child(label);
  if (!added) {
    // When show_child is what failed, the widget is already in the layer and has to leave through
    // close_child. Comparing the pointer and not just the label spares an older child of the same
    // label if add_child refused a duplicate.
    if (shell_ != nullptr && shell_->child(label) == widget) {
      (void)shell_->close_child(label);
    } else {
      gtk_widget_destroy(widget);
    }
  }
  g_object_unref(widget);
  return added;
}

Result<void> TabWindow::move(const std::string& label, int x, int y) {
  if (!exists()) return fail(Error(ErrWindowMissing));
  return shell_->move_child(label, x, y);
}

Result<void> TabWindow::size(const std::string& label, int width, int height) {
  if (!exists()) return fail(Error(ErrWindowMissing));
  return shell_->size_child(label, width, height);
}

Result<void> TabWindow::show(const std::string& label) {
  if (!exists()) return fail(Error(ErrWindowMissing));
  if (auto shown = shell_->show_child(label); !shown) return shown;
  // A size asked for while the view was hidden reaches the layer only once
  // it is laid out again.
  gtk_widget_queue_resize(shell_->child(label));
  return {};
}

Result<void> TabWindow::hide(const std::string& label) {
  if (!exists()) return fail(Error(ErrWindowMissing));
  return shell_->hide_child(label);
}

Result<void> TabWindow::close(const std::string& label) {
  if (!exists()) return fail(Error(ErrWindowMissing));
  return shell_->close_child(label);
}

void TabWindow::emit(std::string_view name, std::string payload) {
  if (shell_ != nullptr) shell_->emit(name, payload);
}

}  // namespace morvalix::desktop::shell
