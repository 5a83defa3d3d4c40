// A chat message to a staff agent (or to the agent builder): its text check,
// and Apply, which sets the message's model, effort, attachments and history
// references on the role start of the run that answers it. Plain values and
// pure checks; Apply reads the attachments through the reader it is given.
// No state, no lock; any thread may call it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/contract/provider.h"
#include "common/error/error.h"
#include "common/json/json.h"
#include "server/internal/attachments/attachments.h"
#include "server/internal/runs/records.h"
#include "server/internal/staff/errors.h"

namespace morvalix::staff::message {

// A text that is blank or longer than kMaxTextChars.
inline constexpr Sentinel ErrTextInvalid{"invalid_request"};
using staff::ErrEffortInvalid;
using staff::ErrModelInvalid;

// The longest message text, in code points.
inline constexpr std::size_t kMaxTextChars = 20000;

struct Message {
  std::string Text;
  std::string Provider;
  std::string Model;
  std::string Effort;
  // The user's IANA time zone.
  std::string TZ;
  std::vector<std::string> AttachmentIDs;
  // Passed through to the run as they are.
  std::vector<std::string> HistoryRefs;
};

// The body of a chat message: {"text","provider","model","effort","tz",
// "attachment_ids","history_refs"}; unknown members are ignored, null reads
// as absent, a member of the wrong type refuses the whole body.
Result<Message> Read(const json::Ordered& v);

// The text is not blank after trimming and has at most kMaxTextChars code
// points, else ErrTextInvalid.
Result<void> CheckText(const Message& m);

struct Options {
  // The attachments' reader; absent: a message with attachments is refused.
  attachments::Reader* Files = nullptr;
  // The providers the runner reported; absent: none.
  std::function<std::vector<contract::Provider>()> Providers;

  // On a role start whose provider, thread and defaults the caller set: a
  // message naming a provider, model or effort replaces the request's model
  // and effort (an empty one clears it) and the pair is checked against the
  // provider's models; the message's attachments are loaded from the
  // request's thread and must be of kinds the provider takes; the history
  // references are always the message's.
  Result<void> Apply(const Context& ctx, runs::RoleStart& req, const Message& m) const;
};

// Whether the request's provider offers its model (empty: the default
// model) and that model its effort; a request with neither passes unchecked.
Result<void> checkTarget(const std::vector<contract::Provider>& providers, const runs::RoleStart& req);

}  // namespace morvalix::staff::message
