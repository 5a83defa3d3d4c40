#include "server/internal/mcp/vaulttools/vaulttools.h"

#include "common/jsonread/reader.h"
#include "server/internal/mcp/chatops/chatops.h"

namespace morvalix::mcp::vaulttools {
namespace {

constexpr std::string_view kDescription =
    "List this project's Zide entries: names, types and storage status only. Values, passwords and DSNs are never "
    "returned. To add or change a secret, direct the user to the Zide screen.";
constexpr std::string_view kSchema =
    R"({"type":"object","required":["action"],"additionalProperties":false,"properties":{"action":{"type":"string","enum":["list"]}}})";

struct input {
  std::string action;
  static void read(jsonread::ObjectReader& r, input& out) {
    if (auto v = r.opt<std::string>("action")) out.action = *v;
  }
};

morvalix::Result<tool::Result> list(const Context& ctx, const tool::Call& call, std::string_view raw) {
  auto in = chatops::Decode<input>(raw);
  if (!in) return chatops::Result(in.error());
  if (in->action != "list") return chatops::Result(Error(tool::ErrInvalid));
  auto p = chatops::Project(ctx, call);
  if (!p) return chatops::Result(p.error());
  if (!call.Vault) return chatops::Result(dbtool::make_error("db_internal"));
  auto entries = call.Vault->VaultEntries(ctx, p->path, call.VaultResolver.get());
  if (!entries) return chatops::Result(entries.error());
  json::Writer w;
  w.begin_array();
  for (const dbtool::VaultEntry& e : *entries) dbtool::write(w, e);
  w.end_array();
  return chatops::Result(chatops::detail::generic(w.str()));
}

}  // namespace

const tool::Definition& Definition() {
  static const tool::Definition d = [] {
    tool::Definition def = tool::Define("vault", std::string(kDescription), kSchema, list);
    def.Annotations = {{"readOnlyHint", true}};
    return def;
  }();
  return d;
}

}  // namespace morvalix::mcp::vaulttools
