// Errors of the run registry that callers and the reply helpers test by identity.
#pragma once

#include "common/error/error.h"
#include "server/internal/attachments/errors.h"

namespace morvalix::runs {

inline constexpr Sentinel ErrUpdateRequired{"update_required"};
inline constexpr Sentinel ErrThreadBusy{"thread already has an active run"};
inline constexpr Sentinel ErrRunNotActive{"run not active"};
inline constexpr Sentinel ErrThreadArchived{"thread is archived"};
inline constexpr Sentinel ErrProjectMissing{"project folder missing"};
inline constexpr Sentinel ErrRunnerUnavailable{"runner unavailable"};
inline constexpr Sentinel ErrAttachmentUnsupported{"provider cannot take attachment kind"};
// Role runs only; never sent to clients.
inline constexpr Sentinel ErrCapacity{"agent capacity exhausted"};
// The attachments' own value: a run start and an upload report the same error.
inline constexpr const Sentinel& ErrAttachmentInvalid = attachments::ErrInvalid;

}  // namespace morvalix::runs
