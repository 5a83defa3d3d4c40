#include "apps/desktop/src/shell/shell.h"

#include <fcntl.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "common/fs/fs.h"

#include "apps/desktop/src/bundle/bundle.h"
#include "apps/desktop/src/connection/connection.h"
#include "apps/desktop/src/first_frame/first_frame.h"
#include "apps/desktop/src/opener/opener.h"
#include "apps/desktop/src/shell/page_channel.h"
#include "apps/desktop/src/shell/page_stream.h"

namespace morvalix::desktop::shell {

namespace assets {
std::string_view bridge_js();
}  // namespace assets

namespace {

constexpr const char* kWorld = "morvalix";
constexpr const char* kHandler = "morvalix";

std::filesystem::path xdg(const char* variable, const char* fallback_under_home) {
  if (const char* v = std::getenv(variable); v && *v == '/') return v;
  if (const char* home = std::getenv("HOME"); home && *home == '/') {
    return std::filesystem::path(home) / fallback_under_home;
  }
  return {};
}

bool from_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri && std::string_view(uri).starts_with(kPageUri);
}

struct Delivery {
  std::weak_ptr<Shell*> shell;
  std::string script;
  // A channel's events made when their turn comes, when set.
  std::function<ChannelBatch()> make;
  std::uint64_t channel = 0;
  // A channel's event goes only to the document that made the channel.
  std::shared_ptr<std::atomic<std::uint64_t>> page;
  std::uint64_t generation = 0;
};

// A channel's events reach the page as the text of an argument, which the
// page reads with JSON.parse: the body stays the same, so the engine
// compiles it once instead of compiling every batch's output as a script,
// and a flood of terminal output costs the page's thread about a fifth less.
// A terminal's output goes beside the JSON as strings of their own ("texts",
// keyed by the event's place in the array), which the page takes as they
// come instead of parsing them out of the JSON.
constexpr std::string_view kChannelBody = "window.__morvalix?.channels(channel, events, texts);";

// The text as a GVariant string without a copy; it must be UTF-8 without NUL.
GVariant* owned_string_variant(std::string text) {
  text.push_back('\0');
  auto* owned = new std::string(std::move(text));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GVariant* v = g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, TRUE);
  g_bytes_unref(bytes);
  return v;
}

// The text as a GVariant string; text that is not UTF-8 has its faults
// replaced, as GVariant holds only UTF-8.
GVariant* text_variant(std::string text) {
  if (!g_utf8_validate_len(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    return g_variant_new_take_string(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
  }
  return owned_string_variant(std::move(text));
}

gboolean deliver(gpointer data) {
  std::unique_ptr<Delivery> d(static_cast<Delivery*>(data));
  if (d->page && d->page->load() != d->generation) return G_SOURCE_REMOVE;
  auto alive = d->shell.lock();
  if (d->make) {
    ChannelBatch batch = d->make();
    if (batch.events.empty() || !alive) return G_SOURCE_REMOVE;
    GVariantBuilder texts;
    g_variant_builder_init(&texts, G_VARIANT_TYPE_VARDICT);
    // The channel checked each text when it was sent.
    for (auto& [at, text] : batch.texts) {
      g_variant_builder_add(&texts, "{sv}", std::to_string(at).c_str(), owned_string_variant(std::move(text)));
    }
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "channel", g_variant_new_uint64(d->channel));
    g_variant_builder_add(&args, "{sv}", "events", text_variant(std::move(batch.events)));
    g_variant_builder_add(&args, "{sv}", "texts", g_variant_builder_end(&texts));
    webkit_web_view_call_async_javascript_function((*alive)->view(), kChannelBody.data(),
                                                   static_cast<gssize>(kChannelBody.size()),
                                                   g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr,
                                                   nullptr);
    return G_SOURCE_REMOVE;
  }
  if (d->script.empty() || !alive) return G_SOURCE_REMOVE;
  webkit_web_view_evaluate_javascript((*alive)->view(), d->script.data(), static_cast<gssize>(d->script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
  return G_SOURCE_REMOVE;
}

// Runs the script in the page's main world on the main thread, whichever
// thread asks.
void post(const std::weak_ptr<Shell*>& shell, std::string script) {
  g_main_context_invoke(nullptr, deliver, new Delivery{shell, std::move(script), {}, 0, nullptr, 0});
}

// A channel's events, made when their turn comes, for the document that made the channel.
void post_made(const std::weak_ptr<Shell*>& shell, std::chrono::milliseconds delay, std::uint64_t channel,
               std::function<ChannelBatch()> make, std::shared_ptr<std::atomic<std::uint64_t>> page,
               std::uint64_t generation) {
  auto* d = new Delivery{shell, {}, std::move(make), channel, std::move(page), generation};
  if (delay.count() <= 0) {
    g_main_context_invoke(nullptr, deliver, d);
  } else {
    g_timeout_add(static_cast<guint>(delay.count()), deliver, d);
  }
}

}  // namespace

bool software_gl(const std::filesystem::path& dri, const char* always_software) {
  if (always_software && std::string_view(always_software) != "0" && std::string_view(always_software) != "false") {
    return true;
  }
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) return false;
  }
  return true;
}

bool paints_without_compositing(std::string_view uri) {
  if (!uri.starts_with(kPageUri)) return false;
  const auto hash = uri.find('#');
  if (hash == std::string_view::npos) return false;
  constexpr std::string_view kScreen = "#/terminal";
  const std::string_view fragment = uri.substr(hash);
  if (!fragment.starts_with(kScreen)) return false;
  const std::string_view rest = fragment.substr(kScreen.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?';
}

Result<WebFolders> web_folders(std::string_view identifier) {
  const auto data = xdg("XDG_DATA_HOME", ".local/share");
  const auto cache = xdg("XDG_CACHE_HOME", ".cache");
  if (cache.empty() || data.empty()) return fail(ErrNoCacheDir);
  return WebFolders{data / identifier / "webkit", cache / identifier / "webkit"};
}

namespace {

Error unsafe_folder(const std::filesystem::path& p, std::string_view why) {
  const std::string text = std::string(ErrWebFolderUnsafe.text) + ": " + p.string() + ": " + std::string(why);
  return Error(text).also(ErrWebFolderUnsafe);
}

// The folder as one this user alone may enter. Opened without following a
// link, so the mode is set on the folder that was checked.
Result<void> private_folder(const std::filesystem::path& p) {
  if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_error("mkdir " + p.string(), errno));
  fs::Fd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // A link fails the open as ELOOP or, through O_DIRECTORY, ENOTDIR.
    const int err = errno;
    struct stat link{};
    if ((err == ELOOP || err == ENOTDIR) && ::lstat(p.c_str(), &link) == 0) {
      return fail(unsafe_folder(p, S_ISLNK(link.st_mode) ? "a symbolic link" : "not a folder"));
    }
    return fail(errno_error("open " + p.string(), err));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(errno_error("stat " + p.string(), errno));
  if (st.st_uid != ::geteuid()) return fail(unsafe_folder(p, "owned by another user"));
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
    return fail(errno_error("chmod " + p.string(), errno));
  }
  return {};
}

}  // namespace

Result<void> private_web_folders(const WebFolders& folders) {
  for (const auto& leaf : {folders.data, folders.cache}) {
    const auto parent = leaf.parent_path();
    if (auto r = fs::mkdir_all(parent.parent_path(), 0700); !r) return r;
    for (const auto& p : {parent, leaf}) {
      if (auto r = private_folder(p); !r) return r;
    }
  }
  return {};
}

std::string content_security_policy(std::span<const std::string_view> script_hashes, std::string_view server) {
  std::string connect = "'self' ipc: http://ipc.localhost";
  // The address comes from the connection file, already held to a loopback
  // socket address; a character outside one could end the directive.
  const bool plain = !server.empty() && server.find_first_not_of("0123456789abcdefABCDEF.:[]") == std::string_view::npos;
  const std::string own = plain ? "http://" + std::string(server) : "";
  constexpr std::string_view kFixed[] = {"http://127.0.0.1:7317", "http://127.0.0.1:7318"};
  if (!own.empty() && own != kFixed[0] && own != kFixed[1]) connect += " " + own;
  for (auto fixed : kFixed) connect += " " + std::string(fixed);
  std::string scripts = "'self'";
  for (auto h : script_hashes) {
    if (!h.empty()) scripts += " '" + std::string(h) + "'";
  }
  return "default-src 'self'; connect-src " + connect +
         "; style-src 'self' 'unsafe-inline'; font-src 'self' data:; img-src 'self' data: blob:; script-src " + scripts;
}

namespace {

// The answer of one scheme request, its body `size` bytes or of a size not
// known yet (-1); the response holds its own reference to the body.
void respond(WebKitURISchemeRequest* request, int status, std::string_view type, GInputStream* stream, gint64 size,
             const std::string& policy) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, std::string(type).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!policy.empty()) soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  // The bundle changes only with the program, which the web view's cache
  // does not know.
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void respond(WebKitURISchemeRequest* request, int status, std::string_view type, GBytes* bytes,
             const std::string& policy) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  respond(request, status, type, stream, static_cast<gint64>(g_bytes_get_size(bytes)), policy);
  g_object_unref(stream);
}

// A file's plain bytes, decoded on its first request and kept for the life
// of the process: every load of the page asks for the same files, and the
// first script alone takes milliseconds of the window's thread to decode.
// The bundle is constant data, so what was decoded never goes stale.
GBytes* decoded(const bundle::File& file) {
  static std::mutex mu;
  static std::unordered_map<const bundle::File*, GBytes*> kept;
  std::lock_guard lock(mu);
  if (auto it = kept.find(&file); it != kept.end()) return g_bytes_ref(it->second);
  auto bytes = bundle::decompress(file);
  if (!bytes) return nullptr;
  auto* owned = new std::string(std::move(*bytes));
  GBytes* b = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                         [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  kept.emplace(&file, b);
  return g_bytes_ref(b);
}

// The longest the index page waits for the projects list it is drawn with:
// past it, or without a server, the page goes as the bundle has it and its
// script draws the list itself, as it did before the page came drawn.
constexpr guint kFirstFrameWaitMs = 150;

// An index page whose head has gone, waiting for the list it is drawn with.
struct PendingIndex {
  GInputStream* body;
  SoupMessage* message;
  GCancellable* cancel;
  const first_frame::IndexParts* parts;
  guint timer = 0;
};

void answer_index(PendingIndex* p, GBytes* list) {
  std::optional<std::string> frame;
  if (list && soup_message_get_status(p->message) == SOUP_STATUS_OK) {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(list, &size));
    frame = first_frame::frame_with_list(bundle::desktop(), std::string_view(data ? data : "", size));
  }
  std::string rest = frame ? std::move(*frame) : std::string(first_frame::kEmptyRoot);
  rest += p->parts->tail;
  page_stream_add(p->body, std::move(rest));
  page_stream_finish(p->body);
  g_object_unref(p->body);
  g_object_unref(p->message);
  g_object_unref(p->cancel);
  delete p;
}

// The index page drawn with the server's list of projects when it answers
// within the wait. Its head goes at once: the engine makes the document,
// reads the style sheet and starts on the faces while the list is asked
// for. The window's thread asks; the answer comes on it too.
void serve_index(WebKitURISchemeRequest* request, const bundle::File& file, std::string policy,
                 const connection::Connection& c) {
  static SoupSession* const session = soup_session_new();
  const std::string uri = "http://" + c.addr + "/v1/projects";
  const first_frame::IndexParts* parts = first_frame::index_parts(bundle::desktop());
  SoupMessage* message = parts ? soup_message_new("GET", uri.c_str()) : nullptr;
  if (!message) {
    GBytes* body = decoded(file);
    respond(request, 200, file.mime, body, policy);
    g_bytes_unref(body);
    return;
  }
  soup_message_headers_append(soup_message_get_request_headers(message), "Authorization",
                              ("Bearer " + c.token).c_str());
  GInputStream* body = page_stream_new();
  page_stream_add(body, parts->head);
  respond(request, 200, file.mime, body, -1, policy);
  auto* p = new PendingIndex{body, message, g_cancellable_new(), parts};
  p->timer = g_timeout_add(kFirstFrameWaitMs, [](gpointer data) {
    auto* p = static_cast<PendingIndex*>(data);
    p->timer = 0;
    g_cancellable_cancel(p->cancel);
    return G_SOURCE_REMOVE;
  }, p);
  soup_session_send_and_read_async(session, message, G_PRIORITY_HIGH, p->cancel,
                                   [](GObject* source, GAsyncResult* result, gpointer data) {
                                     auto* p = static_cast<PendingIndex*>(data);
                                     if (p->timer) g_source_remove(p->timer);
                                     p->timer = 0;
                                     GBytes* list = soup_session_send_and_read_finish(SOUP_SESSION(source), result,
                                                                                      nullptr);
                                     answer_index(p, list);
                                     if (list) g_bytes_unref(list);
                                   },
                                   p);
}

}  // namespace

void Shell::serve(WebKitURISchemeRequest* request, gpointer) {
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  if (path == "/") path = "/index.html";
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const bundle::Table& table = bundle::desktop();
  const bundle::File* file = std::string_view(uri).starts_with(kPageUri) ? bundle::find(table, path) : nullptr;
  GBytes* body = file ? decoded(*file) : nullptr;
  if (!body) {
    static constexpr std::string_view kNotFound = "not found";
    GBytes* text = g_bytes_new_static(kNotFound.data(), kNotFound.size());
    respond(request, 404, "text/plain; charset=utf-8", text, "");
    g_bytes_unref(text);
    return;
  }
  std::string policy;
  if (file->mime.starts_with("text/html")) {
    // Read afresh: the desktop may have moved to another server since the
    // last page.
    auto c = connection::read();
    policy = content_security_policy(table.script_hashes, c ? std::string_view(c->addr) : std::string_view());
    if (c && path == "/index.html") {
      g_bytes_unref(body);
      serve_index(request, *file, std::move(policy), *c);
      return;
    }
  }
  respond(request, 200, file->mime, body, policy);
  g_bytes_unref(body);
}

gboolean Shell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view uri = raw ? raw : "";
  // The bundle's own pages, and the empty documents of its frames, load here.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (uri.starts_with(kPageUri) || uri == "about:blank" || uri == "about:srcdoc")) {
    return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  // A web link, followed or opened as a window, goes to the system's browser.
  if (!webkit_navigation_action_is_redirect(action) && opener::web_address(uri)) {
    // The address itself stays out of the log: a link may carry a secret.
    if (auto opened = opener::open_url(uri); !opened) {
      std::fprintf(stderr, "open link: %s\n", opened.error().message().c_str());
    }
  }
  return TRUE;
}

Result<std::unique_ptr<Shell>> Shell::open(commands::Table& table, const WebFolders& folders) {
  std::unique_ptr<Shell> s(new Shell());
  s->table_ = &table;
  s->alive_ = std::make_shared<Shell*>(s.get());

  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", folders.data.c_str(), "base-cache-directory", folders.cache.c_str(), nullptr);
  s->context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(s->context_, kScheme, serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(s->context_), kScheme);

  s->content_ = webkit_user_content_manager_new();
  g_signal_connect(s->content_, "script-message-received::morvalix", G_CALLBACK(on_message), s.get());
  if (!webkit_user_content_manager_register_script_message_handler_in_world(s->content_, kHandler, kWorld)) {
    return fail(std::string("bridge_unavailable"));
  }
  const std::string bridge(assets::bridge_js());
  const char* allow[] = {"morvalix://localhost/*", nullptr};
  WebKitUserScript* script =
      webkit_user_script_new_for_world(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, allow, nullptr);
  webkit_user_content_manager_add_script(s->content_, script);
  webkit_user_script_unref(script);

  s->view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s->context_, "user-content-manager",
                                          s->content_, nullptr));
  s->composited_ = webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(s->view_));
  if (software_gl("/dev/dri", std::getenv("LIBGL_ALWAYS_SOFTWARE"))) {
    g_signal_connect(s->view_, "notify::uri", G_CALLBACK(on_uri), s.get());
  }
  s->devtools_ = webview_devtools::Webview::of(s->view_);
  s->window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(s->window_, kWindowLabel);
  gtk_window_set_role(GTK_WINDOW(s->window_), kWindowLabel);
  gtk_window_set_title(GTK_WINDOW(s->window_), kProductName);
  gtk_window_set_default_size(GTK_WINDOW(s->window_), kWindowWidth, kWindowHeight);
  // A menu bar, when there is one, goes above the page in this box; the
  // page lies under a layer of child views (guests' widgets) that passes
  // every input through to the page where it holds nothing.
  s->box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(s->view_));
  s->layer_ = gtk_fixed_new();
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), s->layer_);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), s->layer_, TRUE);
  gtk_box_pack_end(GTK_BOX(s->box_), overlay, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(s->window_), s->box_);
  g_signal_connect(s->view_, "load-changed", G_CALLBACK(on_load_changed), s.get());
  g_signal_connect(s->view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(s->window_, "delete-event", G_CALLBACK(on_delete), s.get());
  g_signal_connect(s->window_, "destroy", G_CALLBACK(on_destroy), s.get());
  webkit_web_view_load_uri(s->view_, kPageUri);
  gtk_widget_show_all(s->window_);
  return s;
}

Shell::~Shell() {
  alive_.reset();
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
  }
  if (content_) {
    g_signal_handlers_disconnect_by_data(content_, this);
    g_object_unref(content_);
  }
  if (context_) g_object_unref(context_);
}

void Shell::emit(std::string_view name, std::string_view payload) {
  post(alive_, "window.__morvalix && window.__morvalix.event(" + nlohmann::json(std::string(name)).dump() + ", " +
                   std::string(payload) + ");");
}

void Shell::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  // Only the page the shell serves may call; the bridge script runs nowhere
  // else, and this holds even if a frame found another way in.
  if (!from_page(s->view_)) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  auto call = nlohmann::json::parse(text, nullptr, false);
  g_free(text);
  if (call.is_object() && call.contains("channel")) {
    s->channel_word(call);
    return;
  }
  if (!call.is_object() || !call.contains("id") || !call["id"].is_number_unsigned() || !call.contains("cmd") ||
      !call["cmd"].is_string()) {
    return;
  }
  const std::string id = call["id"].dump();
  const std::string name = call["cmd"].get<std::string>();
  const nlohmann::json args = call.contains("args") ? call["args"] : nlohmann::json::object();
  commands::Resolver resolver(
      [weak = std::weak_ptr<Shell*>(s->alive_), id](bool ok, std::string encoded) {
        const std::string value = ok ? encoded : nlohmann::json(encoded).dump(-1, ' ', false,
                                                                             nlohmann::json::error_handler_t::replace);
        post(weak, "window.__morvalix && window.__morvalix.answer(" + id + ", " + (ok ? "true" : "false") + ", " +
                       value + ");");
      },
      // An error that is a value of its own (the terminal commands' record).
      [weak = std::weak_ptr<Shell*>(s->alive_), id](std::string encoded) {
        post(weak, "window.__morvalix && window.__morvalix.answer(" + id + ", false, " + encoded + ");");
      });
  // The channels of this call belong to the page as it is now.
  commands::OpenChannel open = [weak = std::weak_ptr<Shell*>(s->alive_), page = s->page_,
                                generation = s->page_->load(),
                                channels = s->channels_](const nlohmann::json& channel) -> std::shared_ptr<commands::Channel> {
    if (!channel.is_number_integer() || channel.get<std::int64_t>() < 0) return nullptr;
    const auto id = channel.get<std::uint64_t>();
    return channels->open(generation, id, [&] {
      return std::make_shared<PageChannel>(
          id,
          [weak, page, generation, id](std::chrono::milliseconds delay, std::function<ChannelBatch()> make) {
            post_made(weak, delay, id, std::move(make), page, generation);
          },
          [weak, page, generation] { return page->load() == generation && !weak.expired(); });
    });
  };
  if (!s->table_->dispatch(name, args, resolver, std::move(open))) resolver.error(commands::not_found_error(name));
}

void Shell::channel_word(const nlohmann::json& word) {
  const auto& id = word["channel"];
  if (!id.is_number_unsigned()) return;
  auto channel = channels_->find(page_->load(), id.get<std::uint64_t>());
  if (!channel) return;
  if (word.contains("taken") && word["taken"].is_number_unsigned()) channel->taken(word["taken"].get<std::uint64_t>());
  if (word.contains("closed") && word["closed"] == true) channel->close_by_page();
}

// With GL in software (no GPU, as under Xvfb) every composited frame is
// drawn by Mesa's llvmpipe over the whole view: while a terminal's flood is
// drawn that cost about 45 ms of its threads' CPU a frame, more than the
// page's own painting, which without compositing redraws only what changed.
// Elsewhere it costs little: the projects screen loads no sooner without it
// (a static page of its rows does).
void Shell::on_uri(GObject*, GParamSpec*, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  const char* uri = webkit_web_view_get_uri(s->view_);
  const auto want = paints_without_compositing(uri ? uri : "") ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
                                                               : s->composited_;
  WebKitSettings* settings = webkit_web_view_get_settings(s->view_);
  if (webkit_settings_get_hardware_acceleration_policy(settings) != want) {
    webkit_settings_set_hardware_acceleration_policy(settings, want);
  }
}

void Shell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // A new document: the channels of the one before have no listener any more.
  if (event == WEBKIT_LOAD_COMMITTED) {
    auto* s = static_cast<Shell*>(self);
    s->channels_->drop_before(s->page_->fetch_add(1) + 1);
  }
}

gboolean Shell::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  return static_cast<Shell*>(self)->on_close_request() ? TRUE : FALSE;
}

void Shell::on_destroy(GtkWidget*, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  s->window_ = nullptr;
  s->layer_ = nullptr;
  s->children_.clear();
  s->on_destroyed();
}

namespace {

gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void drop_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void post(std::function<void()> work) {
  // An idle source of the default context always runs on the loop's thread;
  // g_main_context_invoke would run it at once on a caller that owns it.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)), drop_posted);
}

Result<void> Shell::add_child(const std::string& label, GtkWidget* widget, int x, int y, int width, int height) {
  if (layer_ == nullptr) return fail(Error(ErrWindowMissing));
  if (children_.contains(label)) return fail(Error("child view exists: " + label));
  gtk_widget_set_size_request(widget, width, height);
  gtk_fixed_put(GTK_FIXED(layer_), widget, x, y);
  children_[label] = widget;
  return {};
}

Result<void> Shell::move_child(const std::string& label, int x, int y) {
  auto* w = child(label);
  if (w == nullptr) return fail(Error(ErrWindowMissing));
  gtk_fixed_move(GTK_FIXED(layer_), w, x, y);
  return {};
}

Result<void> Shell::size_child(const std::string& label, int width, int height) {
  auto* w = child(label);
  if (w == nullptr) return fail(Error(ErrWindowMissing));
  gtk_widget_set_size_request(w, width, height);
  return {};
}

Result<void> Shell::show_child(const std::string& label) {
  auto* w = child(label);
  if (w == nullptr) return fail(Error(ErrWindowMissing));
  gtk_widget_show(w);
  return {};
}

Result<void> Shell::hide_child(const std::string& label) {
  auto* w = child(label);
  if (w == nullptr) return fail(Error(ErrWindowMissing));
  gtk_widget_hide(w);
  return {};
}

Result<void> Shell::close_child(const std::string& label) {
  auto* w = child(label);
  if (w == nullptr) return fail(Error(ErrWindowMissing));
  children_.erase(label);
  gtk_widget_destroy(w);
  return {};
}

GtkWidget* Shell::child(const std::string& label) const {
  if (layer_ == nullptr) return nullptr;
  auto it = children_.find(label);
  return it == children_.end() ? nullptr : it->second;
}

}  // namespace morvalix::desktop::shell
