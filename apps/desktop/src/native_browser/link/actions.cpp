/*
 * Hands each decoded record to the matching method of the guest and passes its answer back
 * unchanged; the lambdas capture nothing.
 */
#include "apps/desktop/src/native_browser/link/link.h"

namespace morvalix::desktop::native_browser::link {

Actions guest_actions() {
  Actions out;
  out.prepare = [](const Context& ctx, const std::shared_ptr<Guest>& guest, const Prepare& p) {
    return guest->prepare(ctx, p.run_id, p.action, p.user);
  };
  out.control = [](const Context& ctx, const std::shared_ptr<Guest>& guest, const Control& c) {
    return guest->control(ctx, c.action);
  };
  out.cdp = [](const Context& ctx, const std::shared_ptr<Guest>& guest, const Cdp& c) {
    // The link's own Cdp hides the outer one here, hence the qualified name.
    return guest->cdp(ctx, native_browser::Cdp{c.method, c.params, c.admission});
  };
  return out;
}

}  // namespace morvalix::desktop::native_browser::link
