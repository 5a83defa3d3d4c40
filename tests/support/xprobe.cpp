// xprobe: a small X client for the device tests. It connects to $DISPLAY with
// the cookie of $XAUTHORITY, like any client of a virtual device.
//   xprobe paint RRGGBB   fills the root window with the colour and exits
//                         once the server has done it
//   xprobe orient N       sets the root's _MORVALIX_ORIENTATION to N, as a
//                         device's interface does when it turns
//   xprobe orientation    prints the root's _MORVALIX_ORIENTATION (0 for none)
//   xprobe watch          prints the root's pointer and key events, with the
//                         server's times in ms, as JSON lines until the
//                         display goes
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int paint(xcb_connection_t* c, xcb_screen_t* screen, const char* hex) {
  const unsigned long rgb = std::strtoul(hex, nullptr, 16);
  const uint32_t pixel = static_cast<uint32_t>(rgb & 0xffffff);
  xcb_change_window_attributes(c, screen->root, XCB_CW_BACK_PIXEL, &pixel);
  xcb_clear_area(c, 0, screen->root, 0, 0, 0, 0);
  // The round trip: the paint has happened once the answer is back.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  return xcb_connection_has_error(c) ? 1 : 0;
}

int orient(xcb_connection_t* c, xcb_screen_t* screen, const char* value) {
  static const char kName[] = "_MORVALIX_ORIENTATION";
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof kName - 1, kName), nullptr);
  if (!atom) return 1;
  const uint32_t n = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, screen->root, atom->atom, XCB_ATOM_CARDINAL, 32, 1, &n);
  std::free(atom);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  return xcb_connection_has_error(c) ? 1 : 0;
}

int orientation(xcb_connection_t* c, xcb_screen_t* screen) {
  static const char kName[] = "_MORVALIX_ORIENTATION";
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof kName - 1, kName), nullptr);
  if (!atom) return 1;
  xcb_get_property_reply_t* r = xcb_get_property_reply(
      c, xcb_get_property(c, 0, screen->root, atom->atom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
  std::free(atom);
  if (!r) return 1;
  uint32_t value = 0;
  if (r->format == 32 && xcb_get_property_value_length(r) == 4) {
    std::memcpy(&value, xcb_get_property_value(r), 4);
  }
  std::free(r);
  std::printf("%u\n", value);
  return 0;
}

int watch(xcb_connection_t* c, xcb_screen_t* screen) {
  const uint32_t mask = XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                        XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE;
  xcb_change_window_attributes(c, screen->root, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(c);
  std::printf("{\"ready\":true}\n");
  std::fflush(stdout);
  while (xcb_generic_event_t* e = xcb_wait_for_event(c)) {
    const auto type = e->response_type & 0x7f;
    const char* name = nullptr;
    switch (type) {
      case XCB_BUTTON_PRESS: name = "button_press"; break;
      case XCB_BUTTON_RELEASE: name = "button_release"; break;
      case XCB_MOTION_NOTIFY: name = "motion"; break;
      case XCB_KEY_PRESS: name = "key_press"; break;
      case XCB_KEY_RELEASE: name = "key_release"; break;
      default: break;
    }
    if (name) {
      // Button, key and motion events share this layout.
      const auto* ev = reinterpret_cast<const xcb_button_press_event_t*>(e);
      std::printf("{\"type\":\"%s\",\"detail\":%u,\"x\":%d,\"y\":%d,\"time\":%u}\n", name, ev->detail, ev->root_x,
                  ev->root_y, ev->time);
      std::fflush(stdout);
    }
    std::free(e);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: xprobe paint RRGGBB | xprobe orient N | xprobe orientation | xprobe watch\n");
    return 2;
  }
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "xprobe: cannot connect\n");
    return 1;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const std::string cmd = argv[1];
  int status = 2;
  if (cmd == "paint" && argc == 3) status = paint(c, screen, argv[2]);
  if (cmd == "orient" && argc == 3) status = orient(c, screen, argv[2]);
  if (cmd == "orientation") status = orientation(c, screen);
  if (cmd == "watch") status = watch(c, screen);
  xcb_disconnect(c);
  return status;
}
