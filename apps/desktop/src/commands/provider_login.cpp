/*
 * Builds the row that starts a provider's sign-in: it reads "provider" as text, hands it to
 * open_login, and answers the JSON text null or the first error.
 */
#include "apps/desktop/src/commands/provider_login.h"

#include "apps/desktop/src/provider_login/provider_login.h"

namespace morvalix::desktop::commands {

std::vector<Row> provider_login_rows() {
  std::vector<Row> rows;
  rows.push_back({"provider_login", Mode::pool,
                  [](const Args& args) -> Result<std::string> {
                    auto provider = args.text("provider");
                    if (!provider) return fail(provider.error());
                    // The error passes through unchanged, so the caller can tell a missing tool
                    // from a terminal that did not open.
                    if (auto opened = provider_login::open_login(*provider); !opened) return fail(opened.error());
                    return std::string("null");
                  },
                  {}, std::string(provider_login::ErrLoginOpenFailed.text)});
  return rows;
}

}  // namespace morvalix::desktop::commands
