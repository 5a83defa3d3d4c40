// The thread activity routes:
//   GET  /v1/threads/{thread_id}/activity        the feed's listing; query
//                                                "scope" = "thread" (default)
//                                                or "project"
//   POST /v1/threads/{thread_id}/activity/clear  hides the finished items; 204
// Errors answer {"code": ...}: 404 "thread_not_found", 400
// "activity_scope_invalid", else 500 "activity_unavailable". Handlers run on
// the HTTP core's handler threads and block there on the feed.
#pragma once

#include <memory>
#include <string>

#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/activity/model/model.h"
#include "server/internal/httpapi/http/http.h"

namespace morvalix::httpapi::activityapi {

// What the routes call on the feed (activity::Service).
class Feed {
 public:
  virtual ~Feed() = default;
  virtual Result<activity::model::List> List(const Context& ctx, const std::string& thread_id,
                                             const std::string& scope) = 0;
  virtual Result<void> Clear(const Context& ctx, const std::string& thread_id) = 0;
};

// Any object with List and Clear as above, held by reference: it must
// outlive the mux's handlers.
template <class T>
class FeedOf final : public Feed {
 public:
  explicit FeedOf(T& feed) : feed_(feed) {}
  Result<activity::model::List> List(const Context& ctx, const std::string& thread_id,
                                     const std::string& scope) override {
    return feed_.List(ctx, thread_id, scope);
  }
  Result<void> Clear(const Context& ctx, const std::string& thread_id) override {
    return feed_.Clear(ctx, thread_id);
  }

 private:
  T& feed_;
};

void Routes(http::Mux& mux, std::shared_ptr<Feed> feed);

template <class T>
  requires(!std::derived_from<T, Feed>)
void Routes(http::Mux& mux, T& feed) {
  Routes(mux, std::make_shared<FeedOf<T>>(feed));
}

}  // namespace morvalix::httpapi::activityapi
