// The store package: the plain records the server's stores read and write and
// that the API and services exchange, the store sentinel errors (the reply
// helpers map them to client codes), and the few operations that belong to
// the records themselves. Plain values; no state, no locks.
#pragma once

#include "common/error/error.h"

namespace morvalix::store {

inline constexpr Sentinel ErrThreadNotFound{"thread not found"};
// A create-only PutThread found the thread already there.
inline constexpr Sentinel ErrThreadExists{"thread exists"};
inline constexpr Sentinel ErrThreadKind{"thread kind does not allow this"};
inline constexpr Sentinel ErrThreadKindChange{"thread kind is immutable"};
inline constexpr Sentinel ErrMoveNotAllowed{"thread cannot move there"};
inline constexpr Sentinel ErrProjectNotFound{"project not found"};
inline constexpr Sentinel ErrProjectExists{"project already added"};
inline constexpr Sentinel ErrProjectLocked{"project cannot be changed"};
inline constexpr Sentinel ErrPlanNotFound{"plan not found"};
inline constexpr Sentinel ErrPlanActive{"thread has an active plan"};
inline constexpr Sentinel ErrTaskBusy{"task already has an active run"};
inline constexpr Sentinel ErrAttachmentNotFound{"attachment not found"};
inline constexpr Sentinel ErrAttachmentSent{"attachment already sent"};
inline constexpr Sentinel ErrTemplateNotFound{"team template not found"};
inline constexpr Sentinel ErrTemplateLocked{"default team template cannot be deleted"};
inline constexpr Sentinel ErrTeamNotFound{"project has no team"};
inline constexpr Sentinel ErrMemoryNotFound{"memory not found"};
inline constexpr Sentinel ErrMemoryRefInvalid{"superseding memory not found"};
inline constexpr Sentinel ErrClipNotFound{"clip not found"};
inline constexpr Sentinel ErrUsageQuery{"invalid usage query"};

// Project patch checks; the project API answers each with 400 invalid_request.
inline constexpr Sentinel ErrInvalidProjectCommand{"invalid project command"};
inline constexpr Sentinel ErrInvalidCheckTimeout{"invalid check timeout minutes"};
inline constexpr Sentinel ErrInvalidBaselineMode{"invalid baseline mode"};
inline constexpr Sentinel ErrInvalidAutomation{"invalid automation boolean"};

}  // namespace morvalix::store
