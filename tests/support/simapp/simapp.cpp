// morvalix-simapp: the demo app the device tests install, launch and type
// into. A login screen (an "email" entry, a password entry, a Login button
// that shows "Welcome") on a fixed background colour. Every key, button and
// pointer event and every URL it is handed goes to $SIMAPP_LOG as a JSON
// line with the time in ms; a key or button event also with the display's
// own time of it, which the app's late turns on a busy machine do not move.
// Its widgets carry accessible ids ("email", "password", "login", "message").
// --delay-ms N waits N ms before GTK starts, for the tests of a slow launch;
// --widgets N shows N labels instead, for the benchmark of a large tree.
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

FILE* log_file = nullptr;
int widgets = 0;  // a screen of that many labels in place of the login screen

long long now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string quoted(const char* s) {
  std::string out = "\"";
  for (const char* p = s; p && *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void log_line(const std::string& fields) {
  if (!log_file) return;
  std::fprintf(log_file, "{\"time\":%lld,%s}\n", now_ms(), fields.c_str());
  std::fflush(log_file);
}

void log_event(GdkEvent* event) {
  switch (event->type) {
    case GDK_KEY_PRESS:
    case GDK_KEY_RELEASE: {
      const char* name = gdk_keyval_name(event->key.keyval);
      log_line(std::string("\"type\":\"") + (event->type == GDK_KEY_PRESS ? "key_press" : "key_release") +
               "\",\"key\":" + quoted(name ? name : "") + ",\"keycode\":" +
               std::to_string(event->key.hardware_keycode) + ",\"state\":" + std::to_string(event->key.state) +
               ",\"serverTime\":" + std::to_string(event->key.time));
      break;
    }
    case GDK_BUTTON_PRESS:
    case GDK_BUTTON_RELEASE:
      log_line(std::string("\"type\":\"") + (event->type == GDK_BUTTON_PRESS ? "button_press" : "button_release") +
               "\",\"button\":" + std::to_string(event->button.button) + ",\"x\":" +
               std::to_string(static_cast<int>(event->button.x_root)) + ",\"y\":" +
               std::to_string(static_cast<int>(event->button.y_root)) +
               ",\"serverTime\":" + std::to_string(event->button.time));
      break;
    case GDK_MOTION_NOTIFY:
      log_line("\"type\":\"motion\",\"x\":" + std::to_string(static_cast<int>(event->motion.x_root)) +
               ",\"y\":" + std::to_string(static_cast<int>(event->motion.y_root)));
      break;
    default: break;
  }
}

// Every event is logged before GTK sees it: a widget that takes a press
// would keep it from its window.
void on_any_event(GdkEvent* event, gpointer) {
  log_event(event);
  gtk_main_do_event(event);
}

void on_login(GtkButton*, gpointer label) { gtk_label_set_text(GTK_LABEL(label), "Welcome"); }

// Logged at every change, so a test reads what the field holds.
void on_changed(GtkEditable* editable, gpointer) {
  log_line("\"type\":\"email\",\"text\":" + quoted(gtk_entry_get_text(GTK_ENTRY(editable))));
}

void activate(GtkApplication* app, gpointer) {
  GList* windows = gtk_application_get_windows(app);
  if (windows) {
    gtk_window_present(GTK_WINDOW(windows->data));
    return;
  }
  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), "Demo");
  gtk_window_set_default_size(GTK_WINDOW(window), 320, 480);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background: #3366cc; }", -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  if (widgets > 0) {
    GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
    GtkWidget* grid = gtk_grid_new();
    for (int i = 0; i < widgets; ++i) {
      const std::string name = "w" + std::to_string(i);
      GtkWidget* item = gtk_label_new(name.c_str());
      atk_object_set_accessible_id(gtk_widget_get_accessible(item), name.c_str());
      gtk_grid_attach(GTK_GRID(grid), item, i % 10, i / 10, 1, 1);
    }
    gtk_container_add(GTK_CONTAINER(scroll), grid);
    gtk_container_add(GTK_CONTAINER(window), scroll);
    gtk_widget_show_all(window);
    log_line("\"type\":\"started\",\"pid\":" + std::to_string(::getpid()));
    return;
  }
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
  GtkWidget* email = gtk_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(email), "Email");
  atk_object_set_accessible_id(gtk_widget_get_accessible(email), "email");
  GtkWidget* password = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(password), FALSE);
  atk_object_set_accessible_id(gtk_widget_get_accessible(password), "password");
  GtkWidget* label = gtk_label_new("");
  atk_object_set_accessible_id(gtk_widget_get_accessible(label), "message");
  GtkWidget* login = gtk_button_new_with_label("Login");
  atk_object_set_accessible_id(gtk_widget_get_accessible(login), "login");
  g_signal_connect(login, "clicked", G_CALLBACK(on_login), label);
  g_signal_connect(email, "changed", G_CALLBACK(on_changed), nullptr);
  gtk_box_pack_start(GTK_BOX(box), email, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), password, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), login, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_widget_add_events(window, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                    GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK);
  gdk_event_handler_set(on_any_event, nullptr, nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(email);
  log_line("\"type\":\"started\",\"pid\":" + std::to_string(::getpid()));
}

void on_open(GApplication* app, GFile** files, gint n, const gchar*, gpointer) {
  for (gint i = 0; i < n; ++i) {
    char* uri = g_file_get_uri(files[i]);
    log_line("\"type\":\"url\",\"url\":" + quoted(uri));
    g_free(uri);
  }
  activate(GTK_APPLICATION(app), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  int rest = 1;
  while (argc > rest + 1) {
    if (std::strcmp(argv[rest], "--delay-ms") == 0) {
      ::usleep(static_cast<useconds_t>(std::atoi(argv[rest + 1])) * 1000);
    } else if (std::strcmp(argv[rest], "--widgets") == 0) {
      widgets = std::atoi(argv[rest + 1]);
    } else {
      break;
    }
    rest += 2;
  }
  if (const char* path = std::getenv("SIMAPP_LOG")) log_file = std::fopen(path, "a");
  GtkApplication* app = gtk_application_new("org.morvalix.Demo", G_APPLICATION_HANDLES_OPEN);
  g_signal_connect(app, "activate", G_CALLBACK(activate), nullptr);
  g_signal_connect(app, "open", G_CALLBACK(on_open), nullptr);
  // The program's name, then what follows the delay.
  std::vector<char*> args{argv[0]};
  for (int i = rest; i < argc; ++i) args.push_back(argv[i]);
  const int status = g_application_run(G_APPLICATION(app), static_cast<int>(args.size()), args.data());
  g_object_unref(app);
  return status;
}
