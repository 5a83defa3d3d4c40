/*
 * Turns a message for the in-app channel into one stored notice: Send derives the title with
 * Title, keeps the text unaltered as the body and returns the store's outcome as its own.
 */
#include "server/internal/staff/integration/app/app.h"

#include "common/text/text.h"

namespace morvalix::staff::integration::app {

integration::Spec Channel::Spec() const { return {.ID = std::string(kID), .Kind = std::string(kChannel)}; }

std::string Title(const Message& message) {
  std::string title(text::trim_space(message.Title));
  if (title.empty()) {
    const std::string_view body = text::trim_space(message.Text);
    // The body is trimmed before the cut, or a text starting with a newline would give an empty
    // title; without a newline the whole body is taken.
    title = std::string(text::trim_space(body.substr(0, body.find('\n'))));
  }
  if (text::rune_count(title) <= kMaxTitleChars) return title;
  // The ellipsis counts too: 250 characters become 199 plus "…", exactly kMaxTitleChars.
  return title.substr(0, text::rune_offset(title, kMaxTitleChars - 1)) + "…";
}

Result<void> Channel::Send(const Context& ctx, const Target& target, const Message& message) {
  store::staffstore::Notice n;
  n.ID = new_id_();
  n.AgentID = target.AgentID;
  // Without a run the notice's RunID stays unset, not an empty text.
  if (!target.RunID.empty()) n.RunID = target.RunID;
  n.Title = Title(message);
  n.Body = message.Text;
  return notices_->AddNotice(ctx, n);
}

}  // namespace morvalix::staff::integration::app
