// The builder's fixed instructions and the context text of each builder run:
// everything a definition may name, listed so the engine picks from it.
#include <algorithm>
#include <array>
#include <cstdio>

#include <date/date.h>
#include <date/tz.h>

#include "server/internal/staff/agentbuilder/agentbuilder.h"
#include "server/internal/staff/rules.h"
#include "server/internal/staff/schedule/schedule.h"

namespace morvalix::staff::agentbuilder {

namespace sst = store::staffstore;

// The text is the same for each run; whatever varies comes from brief(), and phrases such as "the
// names listed in the context" lean on the lists built there. Adjacent literals are joined with
// nothing between them, so each piece has to carry its own trailing blank or newline, or two words
// run together.
const std::string_view kInstructions =
    "You are the Agent builder in Halvorek. You help the user set up Staff agents: agents that run in this "
    "project on a schedule or on demand.\n"
    "Learn the job first: what the agent checks or does, when it runs and where its results go. Ask at most two "
    "short questions at a time, and reply in the user's language.\n"
    "When you know enough, call propose_agent with the complete definition. After every change call it again "
    "with the full updated definition. You never create or change agents yourself: the user does, from the "
    "card, whose buttons are called Create and Edit in English and Oluştur and Düzenle in Turkish.\n"
    "Write the agent's instructions as a complete brief in the second person, in the user's language: what to "
    "check, how to compare with the previous run (report.md and state.json in the agent's own folder), when to "
    "message the user and what to write where.\n"
    "Give the agent only what the job needs. Plugins, MCP servers and skills default to none and come only from "
    "the names listed in the context. A job that needs an API without a template: tell the user to add one "
    "under Edit → API, or use the browser.\n"
    "Never ask for keys, tokens or passwords in the chat; the card has the buttons to add them.\n"
    "Defaults: permission \"edits\"; built-in tools \"repo_read\", \"edit\" and \"browser\" (\"web_fetch\" for "
    "plain pages, \"bash\" only when the user asks); 24 runs a day and 20 minutes a run. Use permission "
    "\"full\" only when the user asks for it explicitly. List every field you chose without being asked in "
    "\"suggested\".\n"
    "An agent that reads a project's files or uses its plugins or API templates is linked to that project by "
    "name (\"project\"). One that needs only the web, APIs without templates or its own folder is independent: "
    "leave \"project\" out. Plugins and API templates must be the linked project's. Explain the link in one "
    "short reason and list \"project\" in \"suggested\" when you chose it.\n"
    "You cannot open web pages or files; never claim you did.\n";

namespace {

// Takes any range whose elements can be appended to a string. The fallback depends on the joined
// text being empty, not the list, so a list holding just one empty string also yields none.
template <class List>
std::string joined(const List& list, std::string_view none) {
  std::string out;
  for (const auto& s : list) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out.empty() ? std::string(none) : out;
}

// A zone that can't be found gives a sentence telling the engine to ask, not an error, so brief()
// still completes for a user without a known time zone.
std::string timeLine(timefmt::Time now, const std::string& tz) {
  const date::time_zone* z = schedule::zone(tz);
  if (z == nullptr) return "The user's time zone is unknown: ask before setting a time.\n";
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Seconds are dropped before the shift to local time, so local minus day is a plain count of
  // minutes since local midnight. With an offset of +03:00, 14:07:42 UTC becomes 17:07 local, and
  // hms splits that remainder into 17 hours and 7 minutes.
  const auto local = z->to_local(std::chrono::floor<std::chrono::minutes>(now));
  const auto day = date::floor<date::days>(local);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss hms{local - day};
  char text[64];
  // c_encoding() counts from 0 for Sunday, which is why kDays starts with Sun; months count from
  // 1, so March (3) needs index 2. The names come from these tables, not from a locale, and the
  // result looks like "Tue 5 Mar 2024 17:07".
  std::snprintf(text, sizeof text, "%s %u %s %d %02d:%02d", kDays[date::weekday{day}.c_encoding()],
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()));
  return "The user's time zone is " + tz + "; it is now " + text + " there.\n";
}

// Each field becomes one entry: a required field "format" with the options a and b reads "format
// (required) one of a|b". The bar keeps the options apart from the comma that joined() puts
// between fields.
std::string fieldsText(const std::vector<integration::Field>& fields) {
  std::vector<std::string> parts;
  for (const auto& f : fields) {
    std::string s = f.Key;
    if (f.Required) s += " (required)";
    if (!f.Options.empty()) {
      s += " one of ";
      for (std::size_t i = 0; i < f.Options.size(); ++i) s += (i ? "|" : "") + f.Options[i];
    }
    parts.push_back(std::move(s));
  }
  return joined(parts, "");
}

std::string integrationsList(const std::vector<IntegrationView>& list) {
  std::string out =
      "Integrations for outputs (an output is an integration id, a name of 1–40 letters, digits, spaces, - or _, "
      "and its settings; omit outputs to report in the app only):\n";
  for (const auto& v : list) {
    out += "- " + v.Spec.ID + " (" + v.Spec.Kind + ")";
    if (!v.Spec.Agent.empty()) out += "; settings: " + fieldsText(v.Spec.Agent);
    // Three cases: without a Status nothing is said about an account, since there is no link state
    // to report; otherwise the line says whether the account is linked.
    if (v.Status) out += v.Status->Connected ? "; account linked" : "; account not linked (the card offers to link it)";
    out += "\n";
  }
  return out;
}

std::string templatesList(const std::vector<sst::APITemplate>& list) {
  if (list.empty()) return "API templates of this project: none yet.\n";
  std::string out = "API templates of this project (api_templates takes these names):\n";
  for (const auto& t : list) {
    std::vector<std::string> params;
    for (const auto& p : t.Params) params.push_back(p.Name + " (" + p.Type + (p.Required ? ", required" : "") + ")");
    out += "- " + t.Name + " (" + t.Method + "): " + t.Description + " Params: " + joined(params, "none");
    // The note appears only when the template names a secret header and no secret is stored. A
    // template without such a header needs no key and gets no note.
    if (!t.SecretHeader.empty() && !t.HasSecret) out += ". Needs a key, not entered";
    out += "\n";
  }
  return out;
}

// Zero Every and empty At count as unset and are skipped. A Kind of "daily" with At "09:00" gives
// "daily at 09:00".
std::string scheduleText(const sst::Schedule& s) {
  std::string out = s.Kind;
  if (s.Every != 0) out += " every " + std::to_string(s.Every) + " min";
  if (!s.At.empty()) out += " at " + s.At;
  return out;
}

// One pass writes the agents and collects their avatars; the second goes through kAvatars in its
// own order and keeps those not collected. Two agents with the same avatar list it twice under
// taken, while free holds no avatar in use by the agents passed in.
std::string agentsList(const std::vector<sst::Agent>& agents) {
  std::string out = "Existing agents (do not duplicate them):";
  std::vector<std::string> taken;
  for (const auto& a : agents) {
    out += "\n- " + a.Name + ": " + scheduleText(a.Schedule) + ", " + (a.Enabled ? "on" : "off");
    if (!a.Avatar.empty()) taken.push_back(a.Avatar);
  }
  if (agents.empty()) out += " none";
  std::vector<std::string> free;
  for (auto avatar : kAvatars) {
    if (std::find(taken.begin(), taken.end(), avatar) == taken.end()) free.emplace_back(avatar);
  }
  out += "\nAvatars free: " + joined(free, "none") + "; taken: " + joined(taken, "none") + ".\n";
  return out;
}

}  // namespace

// Keeps a description to one short line, so that it can't break the list it is placed in.
std::string clip(std::string_view s) {
  // Collapse every run of white space to one blank.
  std::string flat;
  bool space = false;
  for (char c : s) {
    // The cast matters: bytes of multi-byte characters may be negative as plain char, and
    // std::isspace is undefined for such values.
    if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      // The blank is only remembered here and written before the next visible character. Leading
      // and trailing white space therefore vanish: "  a \n b " becomes "a b".
      space = !flat.empty();
      continue;
    }
    if (space) flat += ' ';
    space = false;
    flat += c;
  }
  // Cut at 120 code points.
  std::size_t count = 0;
  for (std::size_t i = 0; i < flat.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so skipping them counts characters,
    // not bytes.
    if ((static_cast<unsigned char>(flat[i]) & 0xC0) == 0x80) continue;
    // Reached at the first byte of the 121st code point, so the cut can't split a character, and a
    // text of exactly 120 stays whole without an ellipsis.
    if (count == 120) return flat.substr(0, i) + "…";
    ++count;
  }
  return flat;
}

// Sections are appended in a fixed order, and the first lookup that fails ends the whole brief
// with its error. A section silently left empty would read as "none" and lead the engine to wrong
// choices.
Result<std::string> Service::brief(const Context& ctx, const std::string& project_id, const message::Message& m) {
  std::string out = timeLine(now(), m.TZ);
  out += "Default engine (provider): " + m.Provider + ".\n";

  auto integrations = opts_.Staff->Integrations(ctx);
  if (!integrations) return fail(integrations.error());
  out += integrationsList(*integrations);

  auto templates = store().Templates(ctx, project_id);
  if (!templates) return fail(templates.error());
  out += templatesList(*templates);

  auto plugins = servers(ctx, project_id);
  if (!plugins) return fail(plugins.error());
  out += "Plugins: MCP servers the app adds to this project (plugins takes these names): " + joined(*plugins, "none") +
         ".\n";

  auto projects = store().Projects(ctx);
  if (!projects) return fail(projects.error());
  out += "Projects an agent can be linked to (project takes the name; omit it for an independent agent):";
  // Plugins and template names are fetched again for each project, because an agent may be linked
  // to a project other than project_id and must then use that one's names. The cost is two lookups
  // per project.
  for (const auto& p : *projects) {
    auto ps = servers(ctx, p.ID);
    if (!ps) return fail(ps.error());
    auto ts = store().Templates(ctx, p.ID);
    if (!ts) return fail(ts.error());
    std::vector<std::string> names;
    for (const auto& t : *ts) names.push_back(t.Name);
    out += "\n- " + p.Name + ": folder " + (p.Path.empty() ? std::string("none") : p.Path) + "; plugins: " +
           joined(*ps, "none") + "; API templates: " + joined(names, "none");
  }
  if (projects->empty()) out += " none";
  out += "\n";

  // MCP servers and skills both go through offered() with the message's provider, so the names
  // listed belong to that engine and change with it.
  auto mcp = offered(ctx, opts_.MCP, m.Provider);
  if (!mcp) return fail(mcp.error());
  std::vector<std::string> mcpNames;
  for (const auto& i : *mcp) mcpNames.push_back(i.Name);
  out += "MCP servers of " + m.Provider + "'s own setup (mcp_servers takes these names): " + joined(mcpNames, "none") +
         ".\n";
  auto skills = offered(ctx, opts_.Skills, m.Provider);
  if (!skills) return fail(skills.error());
  out += "Skills of " + m.Provider + " (skills takes these names):";
  for (const auto& s : *skills) out += "\n- " + s.Name + ": " + clip(s.Description);
  if (skills->empty()) out += " none";
  out += "\n";

  auto agents = store().Agents(ctx, project_id);
  if (!agents) return fail(agents.error());
  out += agentsList(*agents);
  return out;
}

}  // namespace morvalix::staff::agentbuilder
