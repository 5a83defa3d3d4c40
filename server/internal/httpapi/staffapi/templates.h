// The API template routes of the staff area:
//   GET    /v1/projects/{project}/staff/templates → 200 [APITemplate]
//   POST   /v1/projects/{project}/staff/templates template definition → 201 APITemplate
//   PUT    /v1/staff/templates/{id}        template definition → 200 APITemplate
//   DELETE /v1/staff/templates/{id}        → 204 (the secret goes with it)
//   POST   /v1/staff/templates/{id}/test   {"params": object} → 200 {"status","body","truncated"?}
// A template's secret is taken in the definition and never sent back.
// Handlers make one call on the staff service and answer through reply.h;
// a test that fails answers by its cause (a parameter or URL the template
// refuses 400, a secret the keychain does not give 500, an API that does not
// answer 502), not as a storage failure. Stateless; any handler thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/httpapi/http/http.h"
#include "server/internal/staff/apitemplate/apitemplate.h"
#include "server/internal/store/staffstore/records.h"

namespace morvalix::httpapi::staffapi {

// What the template routes call on the staff service.
class Templates {
 public:
  virtual ~Templates() = default;
  virtual Result<std::vector<store::staffstore::APITemplate>> List(const Context& ctx,
                                                                   const std::string& project_id) = 0;
  virtual Result<store::staffstore::APITemplate> Create(const Context& ctx, const std::string& project_id,
                                                        staff::apitemplate::Input in) = 0;
  virtual Result<store::staffstore::APITemplate> Update(const Context& ctx, const std::string& id,
                                                        staff::apitemplate::Input in) = 0;
  virtual Result<void> Delete(const Context& ctx, const std::string& id) = 0;
  virtual Result<staff::apitemplate::Response> Test(const Context& ctx, const std::string& id,
                                                    const json::Ordered& params) = 0;
};

// The staff service seen through Templates.
template <class S>
class TemplatesOf final : public Templates {
 public:
  explicit TemplatesOf(S& s) : s_(s) {}
  Result<std::vector<store::staffstore::APITemplate>> List(const Context& ctx,
                                                           const std::string& project_id) override {
    return s_.Templates(ctx, project_id);
  }
  Result<store::staffstore::APITemplate> Create(const Context& ctx, const std::string& project_id,
                                                staff::apitemplate::Input in) override {
    return s_.CreateTemplate(ctx, project_id, std::move(in));
  }
  Result<store::staffstore::APITemplate> Update(const Context& ctx, const std::string& id,
                                                staff::apitemplate::Input in) override {
    return s_.UpdateTemplate(ctx, id, std::move(in));
  }
  Result<void> Delete(const Context& ctx, const std::string& id) override { return s_.DeleteTemplate(ctx, id); }
  Result<staff::apitemplate::Response> Test(const Context& ctx, const std::string& id,
                                            const json::Ordered& params) override {
    return s_.TestTemplate(ctx, id, params);
  }

 private:
  S& s_;
};

void TemplateRoutes(http::Mux& mux, std::shared_ptr<Templates> service);

}  // namespace morvalix::httpapi::staffapi
