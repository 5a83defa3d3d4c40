#include <unicode/uchar.h>

#include <fmt/format.h>

#include "common/log/log.h"
#include "common/text/text.h"
#include "server/internal/plugins/plugins.h"

namespace morvalix::plugins {

namespace {

Error secret(const Error& cause) {
  return Error(fmt::format("{}: {}", ErrSecret.text, cause.message())).also(ErrSecret);
}

catalog::Binding of(const Binding& b) {
  return catalog::Binding{.ResourceID = b.resource_id, .ResourceName = b.resource_name, .Write = b.write};
}

}  // namespace

std::optional<std::string> text(std::string_view s, std::size_t limit) {
  const std::string_view t = text::trim_space(s);
  if (t.empty() || text::rune_count(t) > limit || t.find_first_of("\r\n") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(t);
}

std::optional<std::string> label(std::string_view s) {
  if (s.empty()) return std::string();
  return text(s, kMaxLabel);
}

std::string hint(std::string_view token) {
  constexpr std::string_view kEllipsis = "\u2026";
  if (token.size() < 12) return std::string(kEllipsis);
  return std::string(token.substr(0, 4)) + std::string(kEllipsis) + std::string(token.substr(token.size() - 4));
}

std::string slug(std::string_view label) {
  std::string out;
  for (char32_t cp : text::to_utf32(label)) {
    cp = static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp)));
    switch (cp) {
      case U'\u00e7': cp = U'c'; break;
      case U'\u011f': cp = U'g'; break;
      case U'\u0131': cp = U'i'; break;
      case U'\u00f6': cp = U'o'; break;
      case U'\u015f': cp = U's'; break;
      case U'\u00fc': cp = U'u'; break;
      default: break;
    }
    if ((cp >= U'a' && cp <= U'z') || (cp >= U'0' && cp <= U'9')) {
      out += static_cast<char>(cp);
    } else if (!out.empty() && out.back() != '_') {
      out += '_';
    }
  }
  if (out.ends_with('_')) out.pop_back();
  if (out.size() > kMaxSlug) out.resize(out[kMaxSlug - 1] == '_' ? kMaxSlug - 1 : kMaxSlug);
  return out;
}

std::string serverName(std::set<std::string>& taken, std::string_view service, std::string_view label) {
  std::string base(service);
  if (const std::string s = slug(label); !s.empty()) base += "_" + s;
  std::string name = base;
  for (int n = 2; taken.contains(name); ++n) name = base + "_" + std::to_string(n);
  taken.insert(name);
  return name;
}

void write_json(json::Writer& w, const View& v) {
  w.begin_object().key("services").begin_array();
  if (v.Services) {
    for (const auto& s : v.Services->All()) write_json(w, s);
  }
  w.end_array().key("accounts").begin_array();
  for (const auto& a : v.Accounts) write_json(w, a);
  w.end_array().key("bindings").begin_array();
  for (const auto& b : v.Bindings) write_json(w, b);
  w.end_array().member("context7", v.Context7).end_object();
}

void write_json(json::Writer& w, const Server& s) {
  w.begin_object().member("name", s.Name).member("service", s.Service).member("label", s.Label).end_object();
}

Service::Service(Options o) : o_(std::move(o)) {
  if (!o_.Catalog) o_.Catalog = std::make_shared<const catalog::Catalog>();
}

Result<const catalog::Service*> Service::service(std::string_view id) const {
  const catalog::Service* s = o_.Catalog->Find(id);
  if (!s || !s->Account) {
    return fail(Error(fmt::format("{}: service {}", ErrInvalid.text, text::quote(id))).also(ErrInvalid));
  }
  return s;
}

Result<void> Service::check(const Context& ctx, const catalog::Service& svc, const std::string& token,
                            Account& a) const {
  auto res = svc.Resources(ctx, o_.Client, token);
  if (!res) return fail(res.error());
  auto owner = svc.Owner(ctx, o_.Client, token);
  a.owner = owner ? *owner : "";
  a.resources = static_cast<std::int64_t>(res->size());
  a.broken = false;
  a.hint = hint(token);
  return {};
}

Result<Account> Service::AddAccount(const Context& ctx, const AccountInput& in) {
  auto svc = service(in.Service);
  auto name = text(in.Name, kMaxAccountName);
  if (!svc || !name || !o_.ValidToken || !o_.ValidToken(in.Token)) return fail(ErrInvalid);
  Account a;
  a.id = o_.NewID();
  a.service = (*svc)->ID;
  a.name = *name;
  if (auto c = check(ctx, **svc, in.Token, a); !c) return fail(c.error());
  if (auto p = o_.Secrets->Put(a.id, in.Token); !p) return fail(secret(p.error()));
  if (auto s = o_.Store->PutAccount(ctx, a); !s) {
    // A new account that was not stored leaves no token behind.
    (void)o_.Secrets->Delete(a.id);
    return fail(s.error());
  }
  return a;
}

Result<Account> Service::UpdateAccount(const Context& ctx, const std::string& id, const AccountInput& in) {
  auto a = o_.Store->Account(ctx, id);
  if (!a) return fail(a.error());
  if (!in.Name.empty()) {
    auto name = text(in.Name, kMaxAccountName);
    if (!name) return fail(ErrInvalid);
    a->name = *name;
  }
  if (!in.Token.empty()) {
    // The account's own service: an account never changes service.
    auto svc = service(a->service);
    if (!svc || !o_.ValidToken || !o_.ValidToken(in.Token)) return fail(ErrInvalid);
    if (auto c = check(ctx, **svc, in.Token, *a); !c) return fail(c.error());
    if (auto p = o_.Secrets->Put(a->id, in.Token); !p) return fail(secret(p.error()));
  }
  if (auto s = o_.Store->PutAccount(ctx, *a); !s) return fail(s.error());
  return *a;
}

Result<void> Service::RemoveAccount(const Context& ctx, const std::string& id) {
  if (auto d = o_.Store->DeleteAccount(ctx, id); !d) return fail(d.error());
  if (auto d = o_.Secrets->Delete(id); !d) return fail(secret(d.error()));
  return {};
}

Result<std::vector<catalog::Resource>> Service::Resources(const Context& ctx, const std::string& id) {
  auto a = o_.Store->Account(ctx, id);
  if (!a) return fail(a.error());
  auto svc = service(a->service);
  if (!svc) return fail(svc.error());
  auto token = o_.Secrets->Get(a->id);
  if (!token) return fail(secret(token.error()));
  auto res = (*svc)->Resources(ctx, o_.Client, *token);
  if (!res) {
    if (res.error().is(catalog::ErrUnauthorized) && !a->broken) {
      a->broken = true;
      (void)o_.Store->PutAccount(ctx, *a);
    }
    return fail(res.error());
  }
  const auto count = static_cast<std::int64_t>(res->size());
  if (a->broken || a->resources != count) {
    a->broken = false;
    a->resources = count;
    (void)o_.Store->PutAccount(ctx, *a);
  }
  return res;
}

Result<Binding> Service::prepareBinding(const Context& ctx, const BindingInput& in) {
  Binding b;
  b.project_id = in.ProjectID;
  b.account_id = in.AccountID;
  b.write = in.Write.value_or(false);
  auto rid = text(in.ResourceID, kMaxResourceText);
  auto rname = text(in.ResourceName, kMaxResourceText);
  auto lab = label(in.Label);
  if (!rid || !rname || !lab) return fail(ErrInvalid);
  b.resource_id = *rid;
  b.resource_name = *rname;
  b.label = *lab;
  auto a = o_.Store->Account(ctx, in.AccountID);
  if (!a) return fail(a.error());
  b.service = a->service;
  return b;
}

Result<Binding> Service::Bind(const Context& ctx, const BindingInput& in) {
  auto b = prepareBinding(ctx, in);
  if (!b) return fail(b.error());
  b->id = o_.NewID();
  if (auto s = o_.Store->PutBinding(ctx, *b); !s) return fail(s.error());
  return b;
}

Result<void> Service::CheckBind(const Context& ctx, const BindingInput& in) {
  auto b = prepareBinding(ctx, in);
  if (!b) return fail(b.error());
  if (b->project_id.empty()) return fail(ErrInvalid);
  auto existing = o_.Store->Bindings(ctx, b->project_id);
  if (!existing) return fail(existing.error());
  for (const auto& e : *existing) {
    if (e.service == b->service && e.account_id == b->account_id && e.resource_id == b->resource_id) {
      return fail(store::pluginstore::ErrConflict);
    }
  }
  return {};
}

Result<Binding> Service::UpdateBinding(const Context& ctx, const std::string& id, const BindingInput& in) {
  auto b = o_.Store->Binding(ctx, id);
  if (!b) return fail(b.error());
  auto lab = label(in.Label);
  if (!lab) return fail(ErrInvalid);
  b->label = *lab;
  if (in.Write) b->write = *in.Write;
  if (auto s = o_.Store->PutBinding(ctx, *b); !s) return fail(s.error());
  return b;
}

Result<void> Service::CheckUnbind(const Context& ctx, const std::string& id, const std::string& project_id) {
  auto b = o_.Store->Binding(ctx, id);
  if (!b) return fail(b.error());
  // Another project's binding looks absent.
  if (b->project_id != project_id) return fail(store::pluginstore::ErrNotFound);
  return {};
}

Result<void> Service::Unbind(const Context& ctx, const std::string& id) { return o_.Store->DeleteBinding(ctx, id); }

Result<View> Service::View(const Context& ctx) {
  auto accounts = o_.Store->Accounts(ctx);
  if (!accounts) return fail(accounts.error());
  auto bindings = o_.Store->Bindings(ctx, "");
  if (!bindings) return fail(bindings.error());
  auto on = o_.Store->Context7(ctx);
  if (!on) return fail(on.error());
  return plugins::View{.Services = o_.Catalog, .Accounts = std::move(*accounts), .Bindings = std::move(*bindings),
                       .Context7 = *on};
}

Result<void> Service::SetContext7(const Context& ctx, bool on) { return o_.Store->PutContext7(ctx, on); }

std::pair<std::vector<Server>, std::optional<Error>> Service::servers(const Context& ctx,
                                                                      const std::string& project_id,
                                                                      const std::string& role) {
  std::set<std::string> taken;
  std::vector<Server> out;
  const catalog::Service& c7 = o_.Catalog->Context7();
  // A switch that cannot be read leaves Context7 out.
  if (auto on = o_.Store->Context7(ctx); on && *on && (role.empty() || c7.has_role(role))) {
    out.push_back(Server{.Name = serverName(taken, c7.ID, ""), .Service = c7.ID, .Label = "", .From = std::nullopt});
  }
  auto bindings = o_.Store->Bindings(ctx, project_id);
  if (!bindings) return {std::move(out), bindings.error()};
  for (const auto& b : *bindings) {
    const catalog::Service* svc = o_.Catalog->Find(b.service);
    if (!svc || (!role.empty() && !svc->has_role(role))) continue;
    out.push_back(Server{.Name = serverName(taken, svc->ID, b.label), .Service = svc->ID, .Label = b.label, .From = b});
  }
  return {std::move(out), std::nullopt};
}

Result<std::vector<Server>> Service::Servers(const Context& ctx, const std::string& project_id,
                                             const std::string& role) {
  auto [list, err] = servers(ctx, project_id, role);
  if (err) return fail(*err);
  return std::move(list);
}

std::vector<contract::RunPlugin> Service::ForRun(const Context& ctx, const std::string& project_id,
                                                 const std::string& role) {
  auto [list, err] = servers(ctx, project_id, role);
  if (err) log::warn("plugin bindings unavailable", {{"project", project_id}, {"err", *err}});
  std::vector<contract::RunPlugin> out;
  for (const Server& s : list) {
    const catalog::Service* svc = o_.Catalog->Find(s.Service);
    if (!svc || !svc->Server) continue;
    std::optional<std::string> token;
    if (s.From && !s.From->account_id.empty()) {
      auto t = o_.Secrets->Get(s.From->account_id);
      if (!t) {
        log::warn("plugin token unavailable", {{"account", s.From->account_id}, {"err", t.error()}});
        continue;
      }
      token = std::move(*t);
    }
    const catalog::Server remote = svc->Server(s.From ? of(*s.From) : catalog::Binding{});
    out.push_back(contract::RunPlugin{
        .name = s.Name, .url = remote.URL, .token = std::move(token), .deny = remote.Deny, .note = remote.Note});
  }
  return out;
}

}  // namespace morvalix::plugins
