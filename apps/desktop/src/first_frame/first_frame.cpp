#include "apps/desktop/src/first_frame/first_frame.h"

#include <cmath>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/url/encode.hpp>
#include <boost/url/grammar/alnum_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <nlohmann/json.hpp>

#include "common/json/json.h"
#include "common/text/text.h"

namespace morvalix::desktop::first_frame {
namespace {

using nlohmann::json;

// The frame's parts that come from the interface's own sources, written by
// its build beside the bundle (the screens of the sidebar and the icons'
// markup, each with "@class@" where the use's classes go), so the two
// cannot name different screens or draw different icons.
struct Parts {
  struct Screen {
    std::string id, title, icon;
  };
  std::vector<Screen> screens;
  std::map<std::string, std::string, std::less<>> icons;
};

std::optional<Parts> read_parts(const bundle::Table& table) {
  const bundle::File* f = bundle::find(table, "/first-frame.json");
  if (!f) return std::nullopt;
  auto text = bundle::decompress(*f);
  if (!text) return std::nullopt;
  const json j = json::parse(*text, nullptr, false);
  if (!j.is_object() || !j["screens"].is_array() || !j["icons"].is_object()) return std::nullopt;
  Parts p;
  for (const auto& s : j["screens"]) {
    if (!s.is_object() || !s.value("id", json()).is_string() || !s.value("title", json()).is_string() ||
        !s.value("icon", json()).is_string()) {
      return std::nullopt;
    }
    p.screens.push_back({s["id"], s["title"], s["icon"]});
  }
  for (const auto& [name, markup] : j["icons"].items()) {
    if (!markup.is_string()) return std::nullopt;
    p.icons.emplace(name, markup.get<std::string>());
  }
  return p;
}

// Read once per table: the tables are constant data.
const Parts* parts(const bundle::Table& table) {
  static std::mutex mu;
  static std::unordered_map<const bundle::Table*, std::optional<Parts>> kept;
  std::lock_guard lock(mu);
  auto it = kept.find(&table);
  if (it == kept.end()) it = kept.emplace(&table, read_parts(table)).first;
  return it->second ? &*it->second : nullptr;
}

// Every text and attribute value of the frame is the user's own or the
// server's: escaped alike.
void text(std::string& out, std::string_view s) { morvalix::text::append_html_escaped(out, s); }

// As the script's encodeURIComponent.
std::string uri_component(std::string_view s) {
  static constexpr auto kKept = boost::urls::grammar::lut_chars(boost::urls::grammar::alnum_chars) +
                                boost::urls::grammar::lut_chars("-_.!~*'()");
  return boost::urls::encode(s, kKept);
}

std::string str(const json& p, const char* key) {
  const auto it = p.find(key);
  return it != p.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag(const json& p, const char* key) {
  const auto it = p.find(key);
  return it != p.end() && it->is_boolean() && it->get<bool>();
}

// The project's colour as the sidebar's hueColor gives it.
std::string hue_color(const json& p) {
  const auto it = p.find("hue");
  double h = it != p.end() && it->is_number() ? it->get<double>() : 210;
  h = std::fmod(std::fmod(h, 360) + 360, 360);
  const std::string n = h == std::floor(h) ? std::to_string(static_cast<long long>(h)) : json(h).dump();
  return "background: hsl(" + n + " 55% 50%)";
}

// As the projects screen's gitSummary.
std::string git_summary(const json& p) {
  if (flag(p, "missing")) return "folder missing";
  const auto git = p.find("git");
  if (git == p.end() || !git->is_object()) return "not a repository";
  const std::string branch = str(*git, "branch");
  const auto dirty = git->find("dirty");
  const long long n = dirty != git->end() && dirty->is_number_integer() ? dirty->get<long long>() : 0;
  return (branch == "HEAD" ? std::string("detached") : branch) + (n > 0 ? " · " + std::to_string(n) + " changed" : "");
}

constexpr std::string_view kNavItem =
    "flex h-8 items-center gap-2 rounded-md px-2.5 text-[13px] text-muted hover:bg-raised hover:text-fg";
constexpr std::string_view kButton =
    "inline-flex items-center justify-center gap-1.5 rounded-md font-medium whitespace-nowrap transition-colors "
    "disabled:pointer-events-none disabled:opacity-50 ";
constexpr std::string_view kTh =
    "border-b border-line bg-raised px-3 py-2 text-left text-[12px] font-medium uppercase tracking-wide text-muted";
constexpr std::string_view kTd = "px-3 py-2 align-middle";

class Frame {
 public:
  explicit Frame(const Parts& parts) : parts_(parts) {}

  bool icon(std::string_view name, std::string_view classes) {
    const auto it = parts_.icons.find(name);
    if (it == parts_.icons.end()) return false;
    const std::string& m = it->second;
    const auto at = m.find("@class@");
    if (at == std::string::npos) return false;
    out += std::string_view(m).substr(0, at);
    out += classes;
    out += std::string_view(m).substr(at + 7);
    return true;
  }

  bool sidebar(const std::vector<const json*>& projects) {
    out += R"(<nav aria-label="Main" class="flex w-60 shrink-0 flex-col gap-4 overflow-y-auto border-r border-line bg-panel px-3 py-4">)"
           R"(<div class="px-2.5 text-[15px] font-semibold tracking-tight">Halvorek</div>)"
           R"(<section aria-labelledby="nav-projects" class="flex flex-col gap-0.5"><div class="flex items-center justify-between px-2.5 pb-1">)"
           R"(<a id="nav-projects" aria-current="page" class="text-[12px] font-medium uppercase tracking-wide text-muted hover:text-fg active" href="#/projects" data-discover="true">Projects</a>)"
           R"(<button type="button" aria-label="Add a project" class="rounded p-1 text-muted hover:bg-raised hover:text-fg">)";
    if (!icon("folder-plus", "h-4 w-4")) return false;
    out += "</button></div>";
    for (const json* p : projects) {
      out += "<a class=\"";
      out += kNavItem;
      out += "\" href=\"#/projects/";
      text(out, uri_component(str(*p, "id")));
      out += R"(" data-discover="true"><span aria-hidden="true" class="h-2.5 w-2.5 shrink-0 rounded-full" style=")";
      text(out, hue_color(*p));
      out += R"("></span><span class="truncate">)";
      text(out, str(*p, "name"));
      out += "</span>";
      if (flag(*p, "missing")) out += R"(<span class="ml-auto text-[11px] text-danger">missing</span>)";
      out += "</a>";
    }
    out += R"(</section><section aria-label="Screens" class="flex flex-col gap-0.5">)"
           R"(<div class="px-2.5 pb-1 text-[12px] font-medium uppercase tracking-wide text-muted">Screens</div>)";
    for (const auto& s : parts_.screens) {
      out += "<a class=\"";
      out += kNavItem;
      out += "\" href=\"#/";
      text(out, s.id);
      out += "\" data-discover=\"true\">";
      if (!icon(s.icon, "h-4 w-4")) return false;
      text(out, s.title);
      out += "</a>";
    }
    out += R"(</section><div class="mt-auto px-2.5 text-[11px] text-muted">)";
    if (!icon("command", "mr-1 inline h-3 w-3")) return false;
    out += "Ctrl+K for commands</div></nav>";
    return true;
  }

  bool row(const json& p) {
    const std::string name = str(p, "name"), path = str(p, "path");
    out += R"(<tr class="border-b border-line last:border-b-0" data-testid="project-row"><td class=")";
    out += kTd;
    out += R"("><button type="button" class="flex items-center gap-2 font-medium hover:underline"><span aria-hidden="true" class="h-2.5 w-2.5 rounded-full" style=")";
    text(out, hue_color(p));
    out += "\"></span>";
    text(out, name);
    out += "</button></td><td class=\"";
    out += kTd;
    out += " max-w-80 truncate font-mono text-[12px] text-muted\" title=\"";
    text(out, path);
    out += "\">";
    text(out, path);
    out += "</td><td class=\"";
    out += kTd;
    out += flag(p, "missing") ? " text-danger\">" : " text-muted\">";
    text(out, git_summary(p));
    out += "</td><td class=\"";
    out += kTd;
    out += "\"><button type=\"button\" class=\"";
    out += kButton;
    out += "h-7 px-2.5 text-[13px] text-fg hover:bg-raised\" aria-label=\"Actions for ";
    text(out, name);
    out += R"(" aria-haspopup="menu" aria-expanded="false" data-state="closed">)";
    if (!icon("more-horizontal", "h-4 w-4")) return false;
    out += "</button></td></tr>";
    return true;
  }

  bool list(const std::vector<const json*>& projects) {
    out += R"(<main class="min-w-0 flex-1 overflow-y-auto"><div class="mx-auto flex w-full max-w-5xl flex-col gap-5 px-8 py-6">)"
           R"(<header class="flex items-center justify-between gap-4"><h1 class="text-xl font-semibold">Projects</h1>)"
           R"(<div class="flex items-center gap-2"><button type="button" class=")";
    out += kButton;
    out += "h-9 px-3.5 text-sm bg-accent text-accent-fg hover:opacity-90\">";
    if (!icon("folder-plus", "h-4 w-4")) return false;
    out += R"(Add project</button></div></header><div class="overflow-hidden rounded-lg border border-line bg-panel">)"
           R"(<table aria-label="Projects" class="w-full border-collapse text-sm"><thead><tr>)";
    for (const char* h : {"Name", "Folder", "Branch"}) {
      out += "<th class=\"";
      out += kTh;
      out += "\">";
      out += h;
      out += "</th>";
    }
    out += "<th class=\"";
    out += kTh;
    out += R"( w-12"><span class="sr-only">Actions</span></th></tr></thead><tbody>)";
    for (const json* p : projects) {
      if (!row(*p)) return false;
    }
    out += "</tbody></table></div></div></main>";
    return true;
  }

  // The status bar as it stands before the services have been asked.
  bool status() {
    out += R"(<footer role="status" aria-label="Status" class="flex h-8 shrink-0 items-center gap-5 border-t border-line bg-panel px-4 text-[12px] text-muted">)";
    struct Item {
      const char* label;
      const char* icon;
      const char* tone;
      const char* testid;
      const char* text;
    };
    static constexpr Item kItems[] = {{"Services", "server", " text-warn", "services", "connecting…"},
                                      {"Runner", "cpu", "", "runner", "runner …"},
                                      {"Agents", "bot", "", "agents", "agents …"},
                                      {"Work in flight", "activity", "", "work", "work …"},
                                      {"Team slots", "users", "", "slots", "slots …"}};
    for (const auto& i : kItems) {
      out += "<span aria-label=\"";
      out += i.label;
      out += "\" class=\"flex items-center gap-1.5";
      out += i.tone;
      out += "\">";
      if (!icon(i.icon, "h-3.5 w-3.5")) return false;
      out += "<span class=\"text-fg/90\"><span data-testid=\"";
      out += i.testid;
      out += "\">";
      out += i.text;
      out += "</span></span></span>";
    }
    out += "</footer>";
    return true;
  }

  std::string out;

 private:
  const Parts& parts_;
};

}  // namespace

const IndexParts* index_parts(const bundle::Table& table) {
  static std::mutex mu;
  static std::unordered_map<const bundle::Table*, std::optional<IndexParts>> kept;
  std::lock_guard lock(mu);
  auto it = kept.find(&table);
  if (it == kept.end()) {
    std::optional<IndexParts> parts;
    const bundle::File* index = bundle::find(table, "/index.html");
    auto html = index ? std::optional(bundle::decompress(*index)) : std::nullopt;
    const auto at = html && *html ? (*html)->find(kEmptyRoot) : std::string::npos;
    if (at != std::string::npos) parts = IndexParts{(*html)->substr(0, at), (*html)->substr(at + kEmptyRoot.size())};
    it = kept.emplace(&table, std::move(parts)).first;
  }
  return it->second ? &*it->second : nullptr;
}

std::optional<std::string> frame_with_list(const bundle::Table& table, std::string_view projects) {
  const Parts* p = parts(table);
  if (!p) return std::nullopt;
  const json answer = json::parse(projects, nullptr, false);
  if (!answer.is_object() || !answer.contains("projects") || !answer["projects"].is_array()) return std::nullopt;
  std::vector<const json*> folders;
  for (const auto& project : answer["projects"]) {
    if (!project.is_object()) return std::nullopt;
    if (str(project, "kind") != "drafts") folders.push_back(&project);
  }
  if (folders.empty()) return std::nullopt;

  Frame f(*p);
  // A pane that overflows is drawn by the engine into a scrolling layer of
  // its own, all of its content rather than the part in view, before the
  // frame is shown: the sidebar's and the list's fifty rows held the first
  // showing about a frame longer. Held still they draw only what is in
  // view; the page's start lets them scroll once the script's first render
  // has replaced the frame (or at a wheel or a key before then), and their
  // layers are drawn with that render's own layout and paint. The style
  // comes before the frame, not in the head: the head has gone to the
  // engine before the list was in.
  f.out += "<style id=\"";
  f.out += kStillStyle;
  f.out += "\">#root nav, #root main { overflow: hidden }</style>";
  f.out += R"(<div id="root"><div class="flex h-full flex-col"><div class="flex min-h-0 flex-1">)";
  if (!f.sidebar(folders) || !f.list(folders)) return std::nullopt;
  f.out += "</div>";
  if (!f.status()) return std::nullopt;
  f.out += "</div></div>";
  // A data block is not run, so the policy's script hashes do not concern
  // it; the encoder escapes "<", ">" and "&", so no text in it can end the element.
  const std::string escaped = morvalix::json::encode(answer);
  f.out += "<script type=\"application/json\" id=\"";
  f.out += kListBlock;
  f.out += "\">" + escaped + "</script>";
  return std::move(f.out);
}

}  // namespace morvalix::desktop::first_frame
