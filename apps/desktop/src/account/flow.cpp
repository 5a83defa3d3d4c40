/*
 * Runs one sign-in from the first secret to the answered browser, on the calling thread. The
 * listener is bound before the authorize address is built, because its port is part of that
 * address. After the callback the browser's connection is kept open while the code is exchanged
 * and keep stores the session, so the page it is sent to can tell the real outcome. The cancel
 * flag is looked at before the browser opens, during the wait and again before the session is
 * stored.
 */
#include "apps/desktop/src/account/flow.h"

#include <cstdio>

#include "apps/desktop/src/account/callback.h"
#include "apps/desktop/src/account/pkce.h"

namespace morvalix::desktop::account::flow {

namespace {

// The exchanged session kept (steps 10 and 11): the user or the code the
// completion page is told of.
Result<User> keep(const App& app, Account& account, const Flag& flag, const AccountProvider& provider,
                  const Session& session) {
  // The lock is held from the flag check through the save, so a cancel that takes it comes either
  // before, and is seen, or after the session is stored.
  auto slot = account.attempt.lock();
  // The service has already granted the session, so it is revoked instead of left alive with no
  // holder. The revocation's own result is dropped, as the first failure is the one to report.
  if (!slot) {
    (void)provider.revoke(session.refresh_token);
    return fail(ErrBusy);
  }
  if (flag->load()) {
    (void)provider.revoke(session.refresh_token);
    return fail(ErrCancelled);
  }
  auto vault = app.vault();
  auto saved = save(*vault, *account.cache, provider, session);
  // A broken cache lock stops the save before it could store or revoke.
  if (!saved && saved.error().is(ErrBusy)) (void)provider.revoke(session.refresh_token);
  return saved;
}

}  // namespace

Result<User> run(const App& app, Account& account, const Flag& flag, std::string_view kind,
                 std::string_view language) {
  auto provider = app.provider();
  if (!provider) return fail(provider.error());
  auto verifier = pkce::secret();
  if (!verifier) return fail(ErrRandomFailed);
  auto state = pkce::secret();
  if (!state) return fail(ErrRandomFailed);
  auto listener = callback::Listener::bind();
  if (!listener) return fail(listener.error());
  auto address = listener->address();
  if (!address) return fail(address.error());
  // The exchange below sends this same string again, since OAuth has the service compare the two.
  const std::string redirect_uri = "http://" + *address + std::string(callback::kPath);
  // The browser sees only the challenge; the verifier stays in this function until the exchange.
  auto url = (*provider)->authorize(AuthorizeRequest{.redirect_uri = redirect_uri,
                                                     .state = *state,
                                                     .code_challenge = pkce::challenge(*verifier),
                                                     .challenge_method = std::string(pkce::kMethod),
                                                     .kind = std::string(kind),
                                                     .language = std::string(language)});
  if (!url) return fail(url.error());
  {
    // Held while the browser opens, so a cancel or a reopen waits for it.
    auto slot = account.attempt.lock();
    if (!slot) return fail(ErrBusy);
    // A cancel may have come since the attempt began; then no browser window should open.
    if (flag->load() || !**slot) return fail(ErrCancelled);
    if (auto opened = app.open(*url); !opened) return fail(ErrBrowserFailed);
    (**slot)->url = *url;
  }
  auto cb = callback::receive(std::move(*listener), *state, *flag, app.timeout);
  if (!cb) return fail(cb.error());
  // Checked before the exchange, so a code that names another issuer is not sent on. This return
  // leaves the browser without an answer.
  if (auto issuer = (*provider)->validate_issuer(cb->iss); !issuer) return fail(issuer.error());
  auto session = (*provider)->exchange(cb->code, *verifier, redirect_uri);
  // No early return from here on: the browser is waiting, so a failure also goes through finish
  // and raise below.
  Result<User> result = session ? keep(app, account, flag, **provider, *session) : fail(session.error());
  std::optional<std::string> error;
  if (!result) {
    error = result.error().message();
    std::fprintf(stderr, "account: sign-in failed after callback (%s)\n", error->c_str());
  }
  cb->finish((*provider)->completion(language, error));
  if (app.raise) app.raise();
  return result;
}

}  // namespace morvalix::desktop::account::flow
