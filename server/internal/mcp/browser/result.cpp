/*
 * Turns the outcome of one tool call into the result the agent reads: Result keeps a success or
 * builds an error item from ErrorText, then asks the call's browser about a page change, so the
 * note follows either outcome.
 */
#include "server/internal/mcp/browser/result.h"

#include "common/context/context.h"
#include "server/internal/runs/permissions.h"

namespace morvalix::mcp::browser {

std::string ErrorText(const Error& err) {
  // Denials come as two sentinels, one from this layer and one from the runs registry, and must
  // read the same to the agent.
  if (err.is(ErrUserDenied) || err.is(runs::ErrBrowserUserDenied)) {
    return "browser_user_denied: user denied this browser action";
  }
  if (err.is(ErrHumanCheck)) {
    return "browser_human_check: the site shows a robot check (captcha) that only the user may pass. Do not click "
           "it, retry or work around it. Tell the user to pass it in the app's browser and hand the tab back, then "
           "stop and wait for their reply.";
  }
  if (err.is(ErrStaleRef)) return "browser_stale_ref: take a new browser_snapshot and use its refs";
  if (err.is(ErrCanceled) || err.is(ErrDeadlineExceeded)) return std::string(kUserControlText);
  return err.message();
}

tool::Result Result(const tool::Call& call, morvalix::Result<tool::Result> out) {
  tool::Result r;
  if (out) {
    r = std::move(*out);
  } else {
    r = tool::Text(ErrorText(out.error()));
    r.IsError = true;
  }
  // A call may carry no browser, so the pointer is tested first.
  if (call.Browser && call.Browser->PageChanged()) {
    r.Content.push_back(tool::Content{"text", std::string(kPageChangedText), "", ""});
  }
  return r;
}

}  // namespace morvalix::mcp::browser
