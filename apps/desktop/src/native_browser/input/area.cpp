/*
 * Turns GTK events on one widget into DevTools input commands for the guest page shown there, and
 * shows the page's JavaScript dialogs as GTK ones. `bind` builds one Area, connects the signal
 * handlers to its raw address and leaves its ownership with the widget. A press, drag, scroll or
 * key hands the guest over through `touch` before the event is sent, in page coordinates for the
 * mouse. Keys pass the shortcut reader first, then the input method, whose text comes back through
 * `on_commit`. Dialog events arrive on the pipe's thread and reach `open_dialog` and
 * `close_dialog` through `later`.
 */
#include <gtk/gtk.h>

#include <cmath>
#include <functional>
#include <set>

#include "apps/desktop/src/native_browser/input/input.h"
#include "apps/desktop/src/native_browser/paint/paint.h"

namespace morvalix::desktop::native_browser::input {

namespace {

// The object data key that holds a widget's Area; finding it set is how `bind` knows the widget is
// already bound.
constexpr const char* kKey = "morvalix-native-input";
// A wheel step as Chromium's own scrolls it.
constexpr double kWheelStep = 100;

// Runs work on the main thread's loop later.
void later(std::function<void()> work) {
  // GLib carries only a pointer, so the work moves to the heap. The destroy notify below deletes
  // it once the source is gone, whether or not it ran.
  auto* w = new std::function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Makes the source run once; otherwise the same work would repeat on each idle pass.
        return G_SOURCE_REMOVE;
      },
      w, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The protocol's modifier bits: Alt 1, Ctrl 2, Meta 4, Shift 8. Ctrl+Shift gives 2 | 8 = 10.
int modifiers(guint state) {
  int m = 0;
  if (state & GDK_MOD1_MASK) m |= 1;
  if (state & GDK_CONTROL_MASK) m |= 2;
  if (state & (GDK_SUPER_MASK | GDK_META_MASK | GDK_MOD4_MASK)) m |= 4;
  if (state & GDK_SHIFT_MASK) m |= 8;
  return m;
}

// GDK numbers the middle button 2 and the right one 3, while the protocol's mask gives right 2 and
// middle 4, so the two cross over here. Other buttons add no bit.
int button_bit(guint button) {
  switch (button) {
    case 1: return 1;
    case 3: return 2;
    case 2: return 4;
    case 8: return 8;
    case 9: return 16;
    default: return 0;
  }
}

// The same bits as `button_bit`, read from an event's state. GDK reports the state from just
// before the event, so a press must add its own button and a release must remove it.
int buttons(guint state) {
  int b = 0;
  if (state & GDK_BUTTON1_MASK) b |= 1;
  if (state & GDK_BUTTON3_MASK) b |= 2;
  if (state & GDK_BUTTON2_MASK) b |= 4;
  return b;
}

const char* button_name(guint button) {
  switch (button) {
    case 1: return "left";
    case 2: return "middle";
    case 3: return "right";
    case 8: return "back";
    case 9: return "forward";
    default: return "none";
  }
}

// A move carries one button name even when several are held: left wins over right, and right over
// middle.
const char* held_name(guint state) {
  if (state & GDK_BUTTON1_MASK) return "left";
  if (state & GDK_BUTTON3_MASK) return "right";
  if (state & GDK_BUTTON2_MASK) return "middle";
  return "none";
}

// The press as the shortcut table reads it: the key at level 0 of its
// group, whatever the modifiers make of it.
Press press_of(const GdkEventKey* e, GdkKeymap* keymap) {
  Press p;
  guint state = e->state;
  // Lets GDK add virtual modifiers such as Super to the raw state before the flags are read.
  if (keymap) gdk_keymap_add_virtual_modifiers(keymap, reinterpret_cast<GdkModifierType*>(&state));
  p.ctrl = (state & GDK_CONTROL_MASK) != 0;
  p.super = (state & (GDK_SUPER_MASK | GDK_MOD4_MASK)) != 0;
  p.alt = (state & GDK_MOD1_MASK) != 0;
  p.shift = (state & GDK_SHIFT_MASK) != 0;
  // Stands when there is no keymap or the translation below fails.
  guint base = e->keyval;
  if (keymap) {
    guint kv = 0;
    // Translating with no modifiers undoes Shift: on a US layout Shift+[ arrives as "{" but is
    // read as "[". The event's group is kept, so the active layout still decides the character.
    if (gdk_keymap_translate_keyboard_state(keymap, e->hardware_keycode, static_cast<GdkModifierType>(0), e->group,
                                            &kv, nullptr, nullptr, nullptr)) {
      base = kv;
    }
  }
  base = gdk_keyval_to_lower(base);
  // The three return keys share one name and are tested first, so they do not depend on the
  // character conversion below.
  if (base == GDK_KEY_Return || base == GDK_KEY_KP_Enter || base == GDK_KEY_ISO_Enter) {
    p.key = "Return";
  } else if (const gunichar c = gdk_keyval_to_unicode(base); c != 0 && g_unichar_isprint(c)) {
    // g_unichar_to_utf8 writes at most 6 bytes without a terminator and returns the length, which
    // is why `assign` takes an explicit count.
    char buf[8] = {};
    p.key.assign(buf, static_cast<std::size_t>(g_unichar_to_utf8(g_unichar_tolower(c), buf)));
  }
  return p;
}

// One bound area: the guest it shows, the watch and the page's dialog.
struct Area : std::enable_shared_from_this<Area> {
  // Not owned: the widget's object data owns the Area, so a reference back would keep both alive
  // for good.
  GtkWidget* widget = nullptr;
  // Weak, so a bound widget does not keep its guest alive; the mouse and key handlers return FALSE
  // once it has expired.
  std::weak_ptr<Guest> guest;
  // May be null: shortcuts are then read without a keymap, and one that matches closes the peer
  // because nothing can take it.
  std::shared_ptr<Monitor> monitor;
  std::shared_ptr<engine::Guest> page;
  GtkIMContext* im = nullptr;
  std::shared_ptr<chromium::cdp::Tap> tap;
  // Clicks counted as the page counts them.
  guint last_button = 0;
  guint32 last_time = 0;
  double last_x = 0, last_y = 0;
  // 0 until the first press, then 1 to 3.
  int clicks = 0;
  // A key press under way: what the input method commits for it is its text.
  bool in_key = false;
  std::string committed;
  // The keys of shortcuts swallowed and not yet released.
  std::set<guint16> swallowed;
  // Null when no dialog is open; `on_response` answers the page only for the dialog stored here.
  GtkWidget* dialog = nullptr;

  ~Area() {
    tap.reset();
    // Destroying a GTK dialog emits no response, so nothing is sent to the page from here.
    if (dialog) gtk_widget_destroy(dialog);
    if (im) g_object_unref(im);
  }

  // Size and paint metadata are read afresh for each event, so a resize counts from the next one
  // on. Without paint state for the widget, default metadata is used.
  std::pair<double, double> point(double x, double y) const {
    const int w = gtk_widget_get_allocated_width(widget);
    const int h = gtk_widget_get_allocated_height(widget);
    paint::Metadata m;
    if (auto p = paint::of(widget)) m = paint::metadata(*p);
    return paint::to_page(x, y, w, h, m);
  }

  void mouse(const char* type, double x, double y, const char* button, int held, int count, guint state) {
    auto [px, py] = point(x, y);
    page->engine_send("Input.dispatchMouseEvent", {{"type", type},
                                                   {"x", px},
                                                   {"y", py},
                                                   {"button", button},
                                                   {"buttons", held},
                                                   {"clickCount", count},
                                                   {"modifiers", modifiers(state)}});
  }

  // The watch, before anything of the event is sent: the user's touch
  // hands the guest over.
  static void touch(const std::shared_ptr<Guest>& g) { take(*g, "native"); }

  // Returns TRUE to end GTK's handling of the event, and FALSE when the guest is gone so that it
  // travels on.
  static gboolean on_press(GtkWidget* w, GdkEventButton* e, gpointer data) {
    auto* a = static_cast<Area*>(data);
    // The double and triple events GTK adds come after their own press.
    if (e->type != GDK_BUTTON_PRESS) return TRUE;
    auto g = a->guest.lock();
    if (!g) return FALSE;
    // Key events go to the focused widget, so a click has to bring the focus here before typing
    // can reach the page.
    if (!gtk_widget_has_focus(w)) gtk_widget_grab_focus(w);
    a->touch(g);
    GtkSettings* settings = gtk_widget_get_settings(w);
    gint double_time = 400, distance = 5;
    g_object_get(settings, "gtk-double-click-time", &double_time, "gtk-double-click-distance", &distance, nullptr);
    // The unsigned subtraction survives the wrap of GDK's 32-bit millisecond clock: from
    // 4294967200 to 104 is 200 ms. Distance is checked on each axis by itself.
    const bool again = a->clicks > 0 && e->button == a->last_button && e->time - a->last_time <= guint32(double_time) &&
                       std::abs(e->x - a->last_x) <= distance && std::abs(e->y - a->last_y) <= distance;
    // With a 400 ms limit, presses in place at 1000, 1300, 1600 and 1900 count 1, 2, 3, 3; one at
    // 2400 starts again at 1.
    a->clicks = again ? std::min(a->clicks + 1, 3) : 1;
    a->last_button = e->button;
    a->last_time = e->time;
    a->last_x = e->x;
    a->last_y = e->y;
    // The state does not hold this button yet: a left press with nothing else down sends 0 | 1 =
    // 1.
    a->mouse("mousePressed", e->x, e->y, button_name(e->button), buttons(e->state) | button_bit(e->button), a->clicks,
             e->state);
    return TRUE;
  }

  static gboolean on_release(GtkWidget*, GdkEventButton* e, gpointer data) {
    auto* a = static_cast<Area*>(data);
    if (a->guest.expired()) return FALSE;
    // Here the state still holds the released button, so its bit is cleared. The count repeats the
    // press's, and is at least 1 even if no press was seen.
    a->mouse("mouseReleased", e->x, e->y, button_name(e->button), buttons(e->state) & ~button_bit(e->button),
             std::max(a->clicks, 1), e->state);
    return TRUE;
  }

  static gboolean on_motion(GtkWidget*, GdkEventMotion* e, gpointer data) {
    auto* a = static_cast<Area*>(data);
    auto g = a->guest.lock();
    if (!g) return FALSE;
    const int held = buttons(e->state);
    // Plain hovering is sent to the page but leaves the guest with whoever has it.
    if (held != 0) a->touch(g);  // a drag
    a->mouse("mouseMoved", e->x, e->y, held_name(e->state), held, 0, e->state);
    return TRUE;
  }

  static gboolean on_scroll(GtkWidget*, GdkEventScroll* e, gpointer data) {
    auto* a = static_cast<Area*>(data);
    auto g = a->guest.lock();
    if (!g) return FALSE;
    double dx = 0, dy = 0;
    switch (e->direction) {
      case GDK_SCROLL_UP: dy = -kWheelStep; break;
      case GDK_SCROLL_DOWN: dy = kWheelStep; break;
      case GDK_SCROLL_LEFT: dx = -kWheelStep; break;
      case GDK_SCROLL_RIGHT: dx = kWheelStep; break;
      // Smooth deltas are fractions of a step: 0.5 scrolls 50.
      case GDK_SCROLL_SMOOTH: dx = e->delta_x * kWheelStep; dy = e->delta_y * kWheelStep; break;
    }
    // Comes before `touch`, so an event that scrolls nothing does not hand the guest over.
    if (dx == 0 && dy == 0) return TRUE;
    a->touch(g);
    auto [px, py] = a->point(e->x, e->y);
    a->page->engine_send("Input.dispatchMouseEvent", {{"type", "mouseWheel"},
                                                      {"x", px},
                                                      {"y", py},
                                                      {"button", "none"},
                                                      {"buttons", buttons(e->state)},
                                                      {"deltaX", dx},
                                                      {"deltaY", dy},
                                                      {"modifiers", modifiers(e->state)}});
    return TRUE;
  }

  void key(const char* type, const GdkEventKey* e, const std::string& text) {
    const Key k = key_of(e->hardware_keycode, e->keyval);
    json::Value params{{"type", type},
                       {"key", k.key},
                       {"code", k.code},
                       {"windowsVirtualKeyCode", k.windows},
                       {"nativeVirtualKeyCode", k.windows},
                       {"modifiers", modifiers(e->state)}};
    // The text fields are left out when empty, as for a release, a command or a composition still
    // under way.
    if (!text.empty()) {
      params["text"] = text;
      params["unmodifiedText"] = text;
    }
    page->engine_send("Input.dispatchKeyEvent", std::move(params));
  }

  static gboolean on_key_press(GtkWidget*, GdkEventKey* e, gpointer data) {
    auto* a = static_cast<Area*>(data);
    auto g = a->guest.lock();
    if (!g) return FALSE;
    // Read before any touch, so a shortcut that `takes` refuses leaves the guest where it is.
    if (auto s = read(press_of(e, a->monitor ? a->monitor->keymap() : nullptr), g->id)) {
      // Must come before the offer, which moves the shortcut away.
      if (takes(*s)) take(*g, "native_shortcut");
      // Swallowed: the page never sees it. A forwarder that cannot keep up
      // ends the session rather than lose the user's shortcut.
      if (!a->monitor || !a->monitor->offer(std::move(*s))) g->peer.close();
      // Recorded even when the offer failed: the page saw no press either way, and
      // `on_key_release` must drop the matching release.
      a->swallowed.insert(e->hardware_keycode);
      return TRUE;
    }
    // A modifier's own press is a change of modifiers, not a key press:
    // the page hears it, the guest stays where it is.
    if (!e->is_modifier) a->touch(g);
    const Key k = key_of(e->hardware_keycode, e->keyval);
    // Shift is left out because it still types characters; with any of these held the key is sent
    // without text.
    const bool command = (e->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK | GDK_MOD4_MASK)) != 0;
    // While this is set, `on_commit` gathers text into `committed` instead of sending it, so a
    // character committed inside the filter call goes out with its own key press.
    a->in_key = true;
    a->committed.clear();
    // Commands and Enter skip the input method, so Enter keeps the text `key_of` gives it.
    const bool filtered = !command && k.key != "Enter" && gtk_im_context_filter_keypress(a->im, e);
    a->in_key = false;
    // Ends as the committed text if the input method took the key, as `key_of`'s text if it did
    // not, and empty for a command: "a" types "a", Ctrl+C types nothing.
    std::string text;
    if (filtered) {
      // The input method took it: a composed character types as the key's
      // text; a composition still under way sends the key alone.
      text = std::move(a->committed);
    } else if (!command) {
      text = k.text;
    }
    a->key("keyDown", e, text);
    return TRUE;
  }

  static gboolean on_key_release(GtkWidget*, GdkEventKey* e, gpointer data) {
    auto* a = static_cast<Area*>(data);
    if (a->guest.expired()) return FALSE;
    // The page saw no press of a shortcut's key, so no release either.
    if (a->swallowed.erase(e->hardware_keycode) > 0) return TRUE;
    (void)gtk_im_context_filter_keypress(a->im, e);
    // Sent whatever the input method made of the release, so the page's press gets its matching
    // release.
    a->key("keyUp", e, "");
    return TRUE;
  }

  static void on_commit(GtkIMContext*, const gchar* text, gpointer data) {
    auto* a = static_cast<Area*>(data);
    if (text == nullptr) return;
    if (a->in_key) {
      a->committed += text;
      return;
    }
    // A commit outside a key press has no key to travel with, so it is inserted as plain text.
    a->page->engine_send("Input.insertText", {{"text", std::string(text)}});
  }

  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    gtk_im_context_focus_in(static_cast<Area*>(data)->im);
    return FALSE;
  }
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    gtk_im_context_focus_out(static_cast<Area*>(data)->im);
    return FALSE;
  }
  static void on_realize(GtkWidget* w, gpointer data) {
    // The input method places its windows relative to this GDK window, which exists only between
    // realize and unrealize.
    gtk_im_context_set_client_window(static_cast<Area*>(data)->im, gtk_widget_get_window(w));
  }
  static void on_unrealize(GtkWidget*, gpointer data) {
    gtk_im_context_set_client_window(static_cast<Area*>(data)->im, nullptr);
  }

  // Main thread: the page's dialog over the window, answered on the
  // engine's session.
  void open_dialog(const std::string& type, const std::string& message, const std::string& prompt) {
    // Only one dialog is tracked; overwriting `dialog` would leave the earlier window on screen
    // with no way to close it from here.
    close_dialog();
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    GtkWindow* parent = GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
    // An alert can only be acknowledged; the other types also get Cancel.
    const bool alert = type == "alert";
    // The "%s" keeps a percent sign in the page's message from being read as a format.
    GtkWidget* d = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT,
                                          alert ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
                                          alert ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL, "%s", message.c_str());
    GtkWidget* entry = nullptr;
    if (type == "prompt") {
      entry = gtk_entry_new();
      gtk_entry_set_text(GTK_ENTRY(entry), prompt.c_str());
      // Enter in the field triggers the default response, set to OK below.
      gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
      gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(d))), entry);
      gtk_widget_show(entry);
    }
    gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
    // Null unless this is a prompt, which is how `on_response` knows whether there is text to
    // return.
    g_object_set_data(G_OBJECT(d), "entry", entry);
    dialog = d;
    std::weak_ptr<Area> weak = weak_from_this();
    // The dialog may answer after the Area is gone, so the handler gets a weak pointer of its own,
    // deleted when the signal is disconnected.
    auto* held = new std::weak_ptr<Area>(weak);
    g_signal_connect_data(d, "response", G_CALLBACK(on_response), held,
                          [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<Area>*>(data); },
                          static_cast<GConnectFlags>(0));
    gtk_widget_show(d);
  }

  static void on_response(GtkDialog* d, gint response, gpointer data) {
    auto a = static_cast<std::weak_ptr<Area>*>(data)->lock();
    auto* entry = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(d), "entry"));
    // Anything but OK, closing the window included, counts as a refusal.
    json::Value params{{"accept", response == GTK_RESPONSE_OK}};
    // Read before the dialog is destroyed, since the entry goes with it.
    if (entry) params["promptText"] = std::string(gtk_entry_get_text(GTK_ENTRY(entry)));
    // A dialog that has been replaced must not answer for the current one. Clearing the field
    // first also means a later `close_dialog` will not destroy this dialog a second time.
    if (a && a->dialog == GTK_WIDGET(d)) {
      a->dialog = nullptr;
      a->page->engine_send("Page.handleJavaScriptDialog", std::move(params));
    }
    gtk_widget_destroy(GTK_WIDGET(d));
  }

  // The page's dialog went another way (the agent answered it, the page
  // navigated): the window's goes too.
  void close_dialog() {
    if (!dialog) return;
    GtkWidget* d = std::exchange(dialog, nullptr);
    gtk_widget_destroy(d);
  }
};

}  // namespace

void bind(GtkWidget* area, const std::shared_ptr<Guest>& guest, std::shared_ptr<Monitor> monitor) {
  // The handlers hold the state's address: an area is bound once.
  if (area == nullptr || !guest || g_object_get_data(G_OBJECT(area), kKey) != nullptr) return;
  auto a = std::make_shared<Area>();
  a->widget = area;
  a->guest = guest;
  a->monitor = std::move(monitor);
  a->page = guest->page;
  a->im = gtk_im_multicontext_new();
  paint::attach(area, guest->page);
  // The page believes it has the focus, so its caret and focus events work
  // while the window's own widget has it; a file chooser gets no file.
  guest->page->engine_send("Emulation.setFocusEmulationEnabled", {{"enabled", true}});
  guest->page->engine_send("Page.setInterceptFileChooserDialog", {{"enabled", true}});

  // Without this the focus grab in `on_press` would have no effect.
  gtk_widget_set_can_focus(area, TRUE);
  // A GDK window delivers only the events in its mask, so each input handler connected below needs
  // its bit here.
  gtk_widget_add_events(area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                  GDK_SCROLL_MASK | GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK |
                                  GDK_FOCUS_CHANGE_MASK);
  Area* raw = a.get();
  g_signal_connect(area, "button-press-event", G_CALLBACK(Area::on_press), raw);
  g_signal_connect(area, "button-release-event", G_CALLBACK(Area::on_release), raw);
  g_signal_connect(area, "motion-notify-event", G_CALLBACK(Area::on_motion), raw);
  g_signal_connect(area, "scroll-event", G_CALLBACK(Area::on_scroll), raw);
  g_signal_connect(area, "key-press-event", G_CALLBACK(Area::on_key_press), raw);
  g_signal_connect(area, "key-release-event", G_CALLBACK(Area::on_key_release), raw);
  g_signal_connect(area, "focus-in-event", G_CALLBACK(Area::on_focus_in), raw);
  g_signal_connect(area, "focus-out-event", G_CALLBACK(Area::on_focus_out), raw);
  g_signal_connect(area, "realize", G_CALLBACK(Area::on_realize), raw);
  g_signal_connect(area, "unrealize", G_CALLBACK(Area::on_unrealize), raw);
  g_signal_connect(a->im, "commit", G_CALLBACK(Area::on_commit), raw);
  // A widget already realized will not emit the signal again, so its window is handed over
  // directly.
  if (gtk_widget_get_realized(area)) Area::on_realize(area, raw);

  // The pipe's I/O thread: the hand-over at once, the window's dialog on
  // the main thread.
  std::weak_ptr<Area> weak = a;
  std::weak_ptr<Guest> wg = guest;
  // The Area holds the tap, so a strong pointer in this callback would form a cycle and keep the
  // Area alive.
  a->tap = guest->page->listen_engine([weak, wg](const chromium::cdp::Event& ev) {
    if (ev.method == "Page.javascriptDialogOpening") {
      if (auto g = wg.lock()) take(*g, "dialog");
      auto text = [&](const char* k) {
        // A missing or non-string member becomes an empty string, as when a dialog has no default
        // prompt.
        auto it = ev.params.find(k);
        return it != ev.params.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      // The strings are copied into the closure because `ev` is only a reference and the work runs
      // after this callback returns.
      later([weak, type = text("type"), message = text("message"), prompt = text("defaultPrompt")] {
        if (auto a = weak.lock()) a->open_dialog(type, message, prompt);
      });
    } else if (ev.method == "Page.javascriptDialogClosed") {
      // Queued the same way as the opening, so a close that follows an open also runs after it.
      later([weak] {
        if (auto a = weak.lock()) a->close_dialog();
      });
    }
  });
  // The widget now holds the strong reference, and the Area goes when the widget's data is
  // cleared. Moving the pointer leaves the object in place, so `raw` stays valid.
  g_object_set_data_full(G_OBJECT(area), kKey, new std::shared_ptr<Area>(std::move(a)),
                         [](gpointer data) { delete static_cast<std::shared_ptr<Area>*>(data); });
}

}  // namespace morvalix::desktop::native_browser::input
