// ziruvod-x-input: acts on the X display named by $DISPLAY as a person and a window manager would,
// through the display's own input (the XTEST extension), for the runs and tests that show real
// windows on a virtual display.
//   connect       connects and says "connected" (exit 0), or why it could not (exit 1)
//   window PID    "x y width height" of the shown top-level window of process PID (exit 0), or
//                 "none" (exit 1)
//   click PID     moves the pointer to the middle of that window and clicks the first button
//   close PID     asks that window to close, as a window manager's close does (WM_DELETE_WINDOW)
// "click" and "close" end once the display has taken what they sent.

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace {

struct Window {
  xcb_window_t id;
  int x, y, width, height;
};

template <typename T>
std::unique_ptr<T, decltype(&std::free)> owned(T* reply) {
  return {reply, &std::free};
}

xcb_atom_t atom(xcb_connection_t* c, std::string_view name) {
  auto reply = owned(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.data()), nullptr));
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// The shown top-level window of process `pid`, as the process names itself on it (_NET_WM_PID).
std::optional<Window> windowOf(xcb_connection_t* c, xcb_window_t root, uint32_t pid) {
  const xcb_atom_t pidAtom = atom(c, "_NET_WM_PID");
  auto tree = owned(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
  if (!tree || pidAtom == XCB_ATOM_NONE) return std::nullopt;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
    const xcb_window_t w = children[i];
    auto property = owned(xcb_get_property_reply(
        c, xcb_get_property(c, 0, w, pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr));
    if (!property || xcb_get_property_value_length(property.get()) != 4 ||
        *static_cast<uint32_t*>(xcb_get_property_value(property.get())) != pid) {
      continue;
    }
    auto attributes =
        owned(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr));
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    auto geometry = owned(xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr));
    if (!geometry) continue;
    return Window{w, geometry->x, geometry->y, geometry->width, geometry->height};
  }
  return std::nullopt;
}

// Waits until the display has handled everything sent so far.
void roundTrip(xcb_connection_t* c) {
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

int usage() {
  std::fprintf(stderr, "usage: ziruvod-x-input connect | window PID | click PID | close PID\n");
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view command = argv[1];
  const bool withPid = command == "window" || command == "click" || command == "close";
  if (!(command == "connect" && argc == 2) && !(withPid && argc == 3)) return usage();

  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
  if (const int error = xcb_connection_has_error(c)) {
    const char* display = std::getenv("DISPLAY");
    std::printf("cannot connect to %s (xcb error %d)\n", display ? display : "(none)", error);
    xcb_disconnect(c);
    return 1;
  }
  if (command == "connect") {
    std::printf("connected\n");
    xcb_disconnect(c);
    return 0;
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
  const xcb_window_t root = screens.data->root;
  char* end = nullptr;
  const unsigned long pid = std::strtoul(argv[2], &end, 10);
  if (end == argv[2] || *end != '\0') return usage();

  const std::optional<Window> w = windowOf(c, root, static_cast<uint32_t>(pid));
  int status = 0;
  if (!w) {
    std::printf("none\n");
    status = 1;
  } else if (command == "window") {
    std::printf("%d %d %d %d\n", w->x, w->y, w->width, w->height);
  } else if (command == "click") {
    const int16_t x = static_cast<int16_t>(w->x + w->width / 2);
    const int16_t y = static_cast<int16_t>(w->y + w->height / 2);
    xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, x, y, 0);
    xcb_test_fake_input(c, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(c, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    roundTrip(c);
    std::printf("clicked %d %d\n", x, y);
  } else {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = w->id;
    event.type = atom(c, "WM_PROTOCOLS");
    event.data.data32[0] = atom(c, "WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, w->id, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    roundTrip(c);
    std::printf("closed\n");
  }
  xcb_disconnect(c);
  return status;
}
