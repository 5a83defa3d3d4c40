// Dialogs that answer from a script instead of asking anyone, and record
// what they were asked.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "apps/desktop/src/dialogs/dialogs.h"

namespace morvalix::desktop::dialogs {

class Scripted : public Dialogs {
 public:
  struct Call {
    std::string kind;  // "folder", "file" or "save"
    std::vector<Filter> filters;
    std::string suggested;
  };

  // Answers given in order; once they run out every dialog is cancelled.
  explicit Scripted(std::vector<Answer> answers = {});

  Answer pick_folder() override;
  Answer pick_file(const std::vector<Filter>& filters) override;
  Answer save_file(const std::string& suggested) override;

  std::vector<Call> calls() const;

 private:
  Answer next(Call call);
  mutable std::mutex mu_;
  std::deque<Answer> answers_;
  std::vector<Call> calls_;
};

}  // namespace morvalix::desktop::dialogs
