// Provider status: per agent provider, the last run failure that concerns the
// provider as a whole (its quota is used up, or the user must sign in again),
// kept until a run of that provider completes, so the provider list can flag
// it. Memory only: every status is lost when the server stops.
//
// Tracker guards its map with a read-write lock, held for one map operation
// at a time and never across a call out; Observe is called on the run
// registry's event path (under the registry's own lock: registry, then
// tracker) concurrently with Status from HTTP handler threads.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/context/context.h"
#include "common/contract/envelope.h"
#include "common/contract/provider.h"
#include "common/error/error.h"
#include "common/json/json.h"

namespace morvalix::providerstatus {

inline constexpr std::string_view kQuotaExceeded = "quota_exceeded";
inline constexpr std::string_view kAuthRequired = "auth_required";
// A status keeps at most this many code points of the failure's detail.
inline constexpr std::size_t kMaxDetail = 300;

struct Status {
  std::string Code;
  std::string At;  // the failing event's occurred_at, RFC 3339
  std::string Detail;

  bool operator==(const Status&) const = default;
};

// {"code","at","detail"}; detail left out when empty.
void write_json(json::Writer& w, const Status& s);

// What the provider answers read the statuses through.
class ProviderStatuses {
 public:
  virtual ~ProviderStatuses() = default;
  virtual std::pair<providerstatus::Status, bool> Status(const std::string& provider) const = 0;
};

class Tracker final : public ProviderStatuses {
 public:
  // Applies one terminal run event of `provider`: a completed run clears the
  // status, a failure with a tracked code records it, anything else is ignored.
  void Observe(const std::string& provider, const contract::Envelope& env);
  void Clear(const std::string& provider);
  std::pair<providerstatus::Status, bool> Status(const std::string& provider) const override;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, providerstatus::Status, std::less<>> statuses_;
};

std::shared_ptr<Tracker> New();

// The provider list the catalog fronts (the runner relay hub).
class CatalogSource {
 public:
  virtual ~CatalogSource() = default;
  virtual std::vector<contract::Provider> Providers() = 0;
  virtual Result<std::vector<contract::Provider>> Refresh(const Context& ctx) = 0;
};

// The runner's provider list and the tracker behind one value; copies share
// the tracker.
class Catalog final : public ProviderStatuses {
 public:
  Catalog(std::shared_ptr<CatalogSource> source, std::shared_ptr<Tracker> tracker)
      : source_(std::move(source)), tracker_(std::move(tracker)) {}

  std::vector<contract::Provider> Providers() { return source_->Providers(); }
  Result<std::vector<contract::Provider>> Refresh(const Context& ctx) { return source_->Refresh(ctx); }
  void Observe(const std::string& provider, const contract::Envelope& env) { tracker_->Observe(provider, env); }
  void Clear(const std::string& provider) { tracker_->Clear(provider); }
  std::pair<providerstatus::Status, bool> Status(const std::string& provider) const override {
    return tracker_->Status(provider);
  }

 private:
  std::shared_ptr<CatalogSource> source_;
  std::shared_ptr<Tracker> tracker_;
};

// The provider answer {"providers":[...]}: each provider description with the
// member "status" added when `statuses` (may be null) holds one for it.
Result<std::string> EncodeProviders(const std::vector<contract::Provider>& providers,
                                    const ProviderStatuses* statuses);

}  // namespace morvalix::providerstatus
