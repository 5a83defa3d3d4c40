/*
 * Checks the wording of errors and the shape of the final result. The first test feeds ErrorText
 * bare and wrapped errors; the second runs Result with no browser, then with a stub whose change
 * flag is set, to see the note added once.
 */
#include "server/internal/mcp/browser/result.h"

#include <gtest/gtest.h>

#include "common/context/context.h"
#include "server/internal/mcp/browser/stub_test.h"
#include "server/internal/runs/permissions.h"

namespace morvalix::mcp::browser {
namespace {

// A browser whose page changed once while the user held it.
class ChangedOnce : public stub::Browser {
 public:
  // The inherited PageChanged hands out this flag and resets it, so just the first question gets
  // true.
  ChangedOnce() { changed = true; }
};

TEST(BrowserResult, ErrorTexts) {
  struct Case {
    std::string name;
    Error err;
    std::string want;
  };
  const Case cases[] = {
      {"denied, wrapped", Error(ErrUserDenied).wrap("click"), "browser_user_denied: user denied this browser action"},
      {"denied by the registry", Error(runs::ErrBrowserUserDenied),
       "browser_user_denied: user denied this browser action"},
      {"stale ref, wrapped", Error(ErrStaleRef).wrap("type"),
       "browser_stale_ref: take a new browser_snapshot and use its refs"},
      {"cancelled", Error(ErrCanceled).wrap("search"), std::string(kUserControlText)},
      {"deadline", Error(ErrDeadlineExceeded), std::string(kUserControlText)},
      {"other", Error("browser_not_owner"), "browser_not_owner"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorText(c.err), c.want) << c.name;
  // Compared by its opening words, so the advice after them can be reworded without touching this
  // test.
  EXPECT_TRUE(ErrorText(Error(ErrHumanCheck)).starts_with("browser_human_check: the site shows a robot check"));
}

TEST(BrowserResult, ErrorsReplaceTheResultAndPageChangesAreNoted) {
  tool::Call plain;
  auto failed = Result(plain, fail(Error("history_unavailable")));
  ASSERT_EQ(failed.Content.size(), 1u);
  EXPECT_EQ(failed.Content[0].Text, "history_unavailable");
  EXPECT_TRUE(failed.IsError);

  tool::Result ok = tool::Text("fine");
  ok.Meta = {{"k", 1}};
  // No browser is attached, so Meta must come through unchanged and no note is possible.
  auto kept = Result(plain, ok);
  EXPECT_FALSE(kept.IsError);
  EXPECT_EQ(kept.Meta, ok.Meta);

  tool::Call with_browser;
  with_browser.Browser = std::make_shared<ChangedOnce>();
  // Error and note together: the error text stays at index 0 and the note comes after it at index
  // 1.
  auto noted = Result(with_browser, fail(Error(ErrStaleRef)));
  ASSERT_EQ(noted.Content.size(), 2u);
  EXPECT_EQ(noted.Content[1].Text, std::string(kPageChangedText));
  EXPECT_TRUE(noted.IsError);
  // The flag is cleared once reported.
  EXPECT_EQ(Result(with_browser, tool::Text("again")).Content.size(), 1u);
}

}  // namespace
}  // namespace morvalix::mcp::browser
