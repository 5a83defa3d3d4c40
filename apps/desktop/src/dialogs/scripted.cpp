/*
 * Each dialog method goes through next(), which records the call and takes the front answer under
 * one mutex, so calls from several workers stay paired with their answers.
 */
#include "apps/desktop/src/dialogs/scripted.h"

namespace morvalix::desktop::dialogs {

Scripted::Scripted(std::vector<Answer> answers) : answers_(answers.begin(), answers.end()) {}

Answer Scripted::next(Call call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
  // The call is already recorded, so dialogs past the script's end still show in calls().
  if (answers_.empty()) return Answer::cancelled();
  Answer a = std::move(answers_.front());
  answers_.pop_front();
  return a;
}

Answer Scripted::pick_folder() { return next({"folder", {}, {}}); }
Answer Scripted::pick_file(const std::vector<Filter>& filters) { return next({"file", filters, {}}); }
Answer Scripted::save_file(const std::string& suggested) { return next({"save", {}, suggested}); }

std::vector<Scripted::Call> Scripted::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace morvalix::desktop::dialogs
