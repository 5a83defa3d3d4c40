// The API template operations of the staff service: saving and deleting a
// project's templates with their secrets in the keychain, an agent's calls
// from its runs and the user's test.
#include <algorithm>

#include "server/internal/runs/permissions.h"
#include "server/internal/staff/service.h"

namespace morvalix::staff {

namespace {

constexpr std::string_view kSecretPrefix = "staff-api-";
constexpr std::string_view kNotKept = "the secret could not be kept in the Keychain";

}  // namespace

std::string secretID(const std::string& template_id) { return std::string(kSecretPrefix) + template_id; }

Result<std::vector<sst::APITemplate>> Service::Templates(const Context& ctx, const std::string& project_id) {
  return store().Templates(ctx, project_id);
}

Result<sst::APITemplate> Service::CreateTemplate(const Context& ctx, const std::string& project_id,
                                                 apitemplate::Input in) {
  sst::APITemplate t;
  t.ID = opts_.NewID();
  t.ProjectID = project_id;
  return saveTemplate(ctx, std::move(t), std::move(in), true);
}

Result<sst::APITemplate> Service::UpdateTemplate(const Context& ctx, const std::string& id, apitemplate::Input in) {
  auto t = store().Template(ctx, id);
  if (!t) return fail(t.error());
  return saveTemplate(ctx, std::move(*t), std::move(in), false);
}

Result<sst::APITemplate> Service::saveTemplate(const Context& ctx, sst::APITemplate t, apitemplate::Input in,
                                               bool created) {
  if (auto ok = apitemplate::Validate(in); !ok) return fail(invalid(ok.error()));
  t.Name = std::move(in.Name);
  t.Description = std::move(in.Description);
  t.Method = std::move(in.Method);
  t.URL = std::move(in.URL);
  t.Headers = std::move(in.Headers);
  t.Body = std::move(in.Body);
  t.Params = std::move(in.Params);
  t.SecretHeader = std::move(in.SecretHeader);

  // The secret goes in first, so that a row never claims a secret the
  // keychain refused. What it replaced is kept to put back should the row
  // then fail.
  const std::string account = secretID(t.ID);
  std::optional<std::string> replaced;
  const bool wrote = !in.Secret.empty();
  if (wrote) {
    if (!opts_.Keychain) return fail(invalid(kNotKept));
    if (!created) {
      if (auto old = opts_.Keychain->Get(account)) replaced = std::move(*old);
    }
    if (auto put = opts_.Keychain->Put(account, in.Secret); !put) return fail(invalid(kNotKept));
    t.HasSecret = true;
  }
  // The item stays; a secret header named again later finds it in place.
  if (t.SecretHeader.empty()) t.HasSecret = false;

  if (auto put = store().PutTemplate(ctx, t); !put) {
    if (wrote) {
      // A name clash or a failed write: no item outlives the row it was for.
      auto undone = replaced ? opts_.Keychain->Put(account, *replaced) : opts_.Keychain->Delete(account);
      (void)undone;
    }
    return fail(put.error());
  }
  return store().Template(ctx, t.ID);
}

Result<void> Service::DeleteTemplate(const Context& ctx, const std::string& id) {
  // A keychain that fails here does not keep the template alive.
  if (opts_.Keychain) (void)opts_.Keychain->Delete(secretID(id));
  return store().DeleteTemplate(ctx, id);
}

apitemplate::SecretGetter Service::secretOf(const std::string& template_id) const {
  return [keychain = opts_.Keychain, account = secretID(template_id)]() -> Result<std::string> {
    if (!keychain) return fail(ErrSecretUnavailable);
    return keychain->Get(account);
  };
}

Result<apitemplate::Response> Service::APICall(const Context& ctx, std::string_view task_id,
                                               const std::string& worker_id, const std::string& run_id,
                                               const std::string& name, const json::Ordered& params) {
  auto found = agentOf(ctx, task_id, worker_id);
  if (!found) return fail(found.error());
  const sst::Agent& agent = found->second;
  auto t = store().TemplateByName(ctx, agent.ProjectID, name);
  if (!t) {
    if (t.error().is(sst::ErrNotFound)) return fail(errNoTemplate);
    return fail(t.error());
  }
  // The agent's list holds ids, so a renamed template stays callable.
  if (std::ranges::find(agent.APITemplates, t->ID) == agent.APITemplates.end()) return fail(errNoTemplate);
  auto req = apitemplate::Request(params, secretOf(t->ID), *t);
  if (!req) return fail(req.error());
  if (t->Method != "GET") {
    if (!opts_.Actions) return fail(runs::ErrActionDenied);
    json::Ordered detail = json::Ordered::object();
    detail["template"] = t->Name;
    detail["method"] = t->Method;
    detail["url"] = req->URL;
    detail["body"] = params.is_null() ? json::Ordered::object() : params;
    if (auto allowed = opts_.Actions->RequestAction(ctx, run_id, "api_call", t->Method + " " + req->Host + req->Path,
                                                    detail);
        !allowed) {
      return fail(allowed.error());
    }
  }
  return apitemplate::Send(ctx, *req);
}

Result<apitemplate::Response> Service::TestTemplate(const Context& ctx, const std::string& id,
                                                    const json::Ordered& params) {
  auto t = store().Template(ctx, id);
  if (!t) return fail(t.error());
  auto req = apitemplate::Request(params, secretOf(t->ID), *t);
  if (!req) return fail(req.error());
  return apitemplate::Send(ctx, *req);
}

}  // namespace morvalix::staff
