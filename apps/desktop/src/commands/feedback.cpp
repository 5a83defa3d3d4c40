/*
 * Turns the page's feedback calls into table rows that refuse with a JSON object instead of a bare
 * code. Submit and status share one Feedback state, run on the pool and pass their work through
 * answer(), which maps a failure or an exception to that object. Argument errors return before
 * answer() and keep their plain form. The menu row runs in blocking mode and works on the menu and
 * the menu bar instead of the feedback state.
 */
#include "apps/desktop/src/commands/feedback.h"

#include "common/jsonread/parse.h"

namespace morvalix::desktop::commands {

namespace {

// The error keeps the code as its text and carries the whole object, such as
// {"code":"FEEDBACK_BUSY","retry_after":null}, as its detail.
Error rejected(const feedback::Failure& f) {
  return Error(f.code).with_detail(std::make_shared<ErrorValue>(f.json()));
}

// The answer as the page receives it; a thrown task too answers a failure
// object, after the feedback lock it held was marked broken.
template <class F>
Result<std::string> answer(F&& work) {
  try {
    auto r = work();
    if (!r) return fail(rejected(r.error()));
    return r->json();
  } catch (...) {
    // The exception's own text is dropped; the page sees the general code with no retry time.
    return fail(rejected(feedback::Failure{std::string(feedback::kOperationFailed), std::nullopt}));
  }
}

}  // namespace

std::vector<Row> feedback_rows(std::shared_ptr<feedback::Feedback> state, std::shared_ptr<const feedback::App> app,
                               std::shared_ptr<feedback::menu::Menu> menu,
                               std::shared_ptr<background::MenuBar> menu_bar) {
  std::vector<Row> rows;
  rows.push_back({"feedback_submit", Mode::pool,
                  [state, app](const Args& args) -> Result<std::string> {
                    auto body = args.value("body");
                    if (!body) return fail(body.error());
                    // The page's value in member order, as it will be sent.
                    auto ordered = jsonread::parse(body->dump());
                    if (!ordered) return fail(ordered.error());
                    // answer() runs the work before it returns, so capturing the local body by
                    // reference and moving it out is sound.
                    return answer([&] { return feedback::submit(*app, *state, std::move(*ordered)); });
                  },
                  {}, std::string(feedback::kOperationFailed)});
  rows.push_back({"feedback_status", Mode::pool,
                  [state, app](const Args& args) -> Result<std::string> {
                    auto flush = args.boolean("flush");
                    if (!flush) return fail(flush.error());
                    return answer([&] { return feedback::status(*app, *state, *flush); });
                  },
                  {}, std::string(feedback::kOperationFailed)});
  rows.push_back({"feedback_menu_language", Mode::blocking,
                  [menu, menu_bar](const Args& args) -> Result<std::string> {
                    auto language = args.text("language");
                    if (!language) return fail(language.error());
                    auto enabled = args.boolean("enabled");
                    if (!enabled) return fail(enabled.error());
                    // Whatever error the menu gives is replaced by the general code; its details
                    // do not reach the page.
                    if (auto r = feedback::menu::language(*menu, *menu_bar, *language, *enabled); !r) {
                      return fail(rejected(feedback::Failure{std::string(feedback::kOperationFailed), std::nullopt}));
                    }
                    return std::string("null");
                  },
                  {}, {}});
  return rows;
}

}  // namespace morvalix::desktop::commands
