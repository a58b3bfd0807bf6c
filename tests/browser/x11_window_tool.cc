// Finds and closes top-level X11 windows by title, for the end-to-end tests
// that watch a real browser under Xvfb, where no window manager runs.
//
//   x11_window_tool wait TEXT SECONDS   prints "ID TITLE" of the first
//                                       top-level window whose title holds
//                                       TEXT; exits 1 after SECONDS without
//   x11_window_tool close ID            asks window ID to close, as a window
//                                       manager's close button does

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Windows come and go while they are looked at; an error about one that is
// gone is not fatal.
int IgnoreError(Display*, XErrorEvent*) {
  return 0;
}

std::string TitleOf(Display* display, Window window) {
  // _NET_WM_NAME (UTF-8) where set, else WM_NAME.
  Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long count, remaining;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(display, window, net_wm_name, 0, 4096, False, utf8,
                         &type, &format, &count, &remaining,
                         &data) == Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
    if (!title.empty())
      return title;
  }
  char* name = nullptr;
  if (XFetchName(display, window, &name) && name) {
    title = name;
    XFree(name);
  }
  return title;
}

std::vector<Window> TopLevelWindows(Display* display) {
  Window root_return, parent;
  Window* children = nullptr;
  unsigned int count = 0;
  std::vector<Window> windows;
  if (XQueryTree(display, DefaultRootWindow(display), &root_return, &parent,
                 &children, &count)) {
    windows.assign(children, children + count);
    if (children)
      XFree(children);
  }
  return windows;
}

int Wait(Display* display, const std::string& text, double seconds) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::string> titles;
  while (std::chrono::steady_clock::now() < deadline) {
    titles.clear();
    for (Window window : TopLevelWindows(display)) {
      const std::string title = TitleOf(display, window);
      if (title.find(text) != std::string::npos) {
        std::printf("%lu %s\n", window, title.c_str());
        return 0;
      }
      if (!title.empty())
        titles.push_back(title);
    }
    usleep(50 * 1000);
  }
  std::fprintf(stderr, "no window title holds \"%s\"; titles seen:\n",
               text.c_str());
  for (const std::string& title : titles)
    std::fprintf(stderr, "  %s\n", title.c_str());
  return 1;
}

int Close(Display* display, Window window) {
  XEvent event = {};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = XInternAtom(display, "WM_DELETE_WINDOW", False);
  event.xclient.data.l[1] = CurrentTime;
  if (!XSendEvent(display, window, False, NoEventMask, &event))
    return 1;
  XSync(display, False);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "cannot open the X display\n");
    return 2;
  }
  XSetErrorHandler(IgnoreError);
  const std::string command = argc > 1 ? argv[1] : "";
  int result = 2;
  if (command == "wait" && argc == 4)
    result = Wait(display, argv[2], std::atof(argv[3]));
  else if (command == "close" && argc == 3)
    result = Close(display, std::strtoul(argv[2], nullptr, 10));
  else
    std::fprintf(stderr, "usage: %s wait TEXT SECONDS | close ID\n", argv[0]);
  XCloseDisplay(display);
  return result;
}
