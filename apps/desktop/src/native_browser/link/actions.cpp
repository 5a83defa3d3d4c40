#include "apps/desktop/src/native_browser/link/link.h"

namespace morvalix::desktop::native_browser::link {

// The guests' preparation, hand-over and DevTools calls plug in here; until
// a Guest offers one, its action answers "invalid_request".
Actions guest_actions() { return Actions{}; }

}  // namespace morvalix::desktop::native_browser::link
