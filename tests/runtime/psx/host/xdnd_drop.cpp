/*
 * Plays the drag-source side of an X drag-and-drop against a running window. waitForWindow polls
 * the display's window tree until a viewable window with the given title carries XdndAware.
 * dropFile then sends Enter and Position to it. When it gets an accepting Status it sends Drop,
 * and it answers the target's selection request with the file's URI as text/uri-list. It returns
 * an empty string on Finished after the URI was served; otherwise it returns a sentence saying
 * where the exchange stopped. Each call opens its own display connection, closes it on return, and
 * ignores X errors while it works.
 */
#include "tests/runtime/psx/host/xdnd_drop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <thread>

#include <fmt/format.h>

namespace psx::host::test {
namespace {

using Clock = std::chrono::steady_clock;

// The deleter closes the connection on every return path of the caller.
struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

DisplayPtr openDisplay(const std::string& name) { return DisplayPtr(XOpenDisplay(name.c_str())); }

std::string windowTitle(Display* d, Window w) {
  char* name = nullptr;
  // A window that XFetchName cannot name gets an empty title.
  if (!XFetchName(d, w, &name) || !name) return {};
  std::string title = name;
  XFree(name);
  return title;
}

bool hasProperty(Display* d, Window w, Atom property) {
  int count = 0;
  Atom* atoms = XListProperties(d, w, &count);
  bool found = false;
  // XListProperties may give no list and a zero count, which leaves found false.
  for (int i = 0; i < count; ++i) found = found || atoms[i] == property;
  if (atoms) XFree(atoms);
  return found;
}

// A viewable window with the title that takes drops, at any depth below the root.
Window findDropTarget(Display* d, Window under, const std::string& title, Atom aware) {
  // The search is depth first. It returns the first child that matches. A child that does not
  // match, including one with the title but without XdndAware or not viewable, has its own subtree
  // searched instead.
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, under, &root, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes{};
    if (windowTitle(d, children[i]) == title && XGetWindowAttributes(d, children[i], &attributes) &&
        attributes.map_state == IsViewable && hasProperty(d, children[i], aware)) {
      found = children[i];
    } else {
      found = findDropTarget(d, children[i], title, aware);
    }
  }
  if (children) XFree(children);
  return found;
}

// file:// and the path with every byte outside the unreserved set and '/' escaped.
std::string fileUri(const std::string& path) {
  std::string uri = "file://";
  for (const unsigned char c : path) {
    if (std::isalnum(c) || std::strchr("-._~/", c)) {
      uri += static_cast<char>(c);
    } else {
      uri += fmt::format("%{:02X}", c);
    }
  }
  return uri;
}

// A window can go between the tree query and the look at it, or before a drop on it
// (the program makes and drops windows as it starts): its errors mean "not this
// window", not Xlib's exit of the whole test.
class IgnoreErrors {
 public:
  // XSetErrorHandler sets one handler for the whole process, so while this object lives every X
  // error is dropped, on any connection.
  explicit IgnoreErrors(Display* d) : d_(d), previous_(XSetErrorHandler([](Display*, XErrorEvent*) { return 0; })) {}
  ~IgnoreErrors() {
    // Syncing first makes errors from requests sent inside the scope arrive while the ignoring
    // handler is still set; only then is the previous one put back.
    XSync(d_, False);
    XSetErrorHandler(previous_);
  }
  IgnoreErrors(const IgnoreErrors&) = delete;
  IgnoreErrors& operator=(const IgnoreErrors&) = delete;

 private:
  Display* d_;
  XErrorHandler previous_;
};

// With format 32 the message carries five longs. With an empty event mask, XSendEvent delivers the
// event to the client that created the target window. The flush sends it now rather than when the
// buffer next fills.
void sendClientMessage(Display* d, Window to, Atom type, const long (&data)[5]) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.display = d;
  event.xclient.window = to;
  event.xclient.message_type = type;
  event.xclient.format = 32;
  for (int i = 0; i < 5; ++i) event.xclient.data.l[i] = data[i];
  XSendEvent(d, to, False, NoEventMask, &event);
  XFlush(d);
}

}  // namespace

// Returns the window id, or nothing if the display does not open or no match appears in time. The
// do-while makes at least one search even with zero patience, and the loop then looks again every
// 50 ms.
std::optional<unsigned long> waitForWindow(const std::string& display, const std::string& title,
                                           std::chrono::milliseconds patience) {
  const DisplayPtr d = openDisplay(display);
  if (!d) return std::nullopt;
  const Atom aware = XInternAtom(d.get(), "XdndAware", False);
  const IgnoreErrors ignore{d.get()};
  const Clock::time_point until = Clock::now() + patience;
  do {
    if (const Window w = findDropTarget(d.get(), DefaultRootWindow(d.get()), title, aware)) return w;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (Clock::now() < until);
  return std::nullopt;
}

std::string dropFile(const std::string& display, unsigned long target, const std::string& path,
                     std::chrono::milliseconds patience) {
  const DisplayPtr owned = openDisplay(display);
  if (!owned) return "the display " + display + " does not open";
  Display* d = owned.get();
  auto atom = [d](const char* name) { return XInternAtom(d, name, False); };
  const Atom enter = atom("XdndEnter"), position = atom("XdndPosition"), status = atom("XdndStatus"),
             drop = atom("XdndDrop"), finished = atom("XdndFinished"), selection = atom("XdndSelection"),
             copy = atom("XdndActionCopy"), uriList = atom("text/uri-list");

  const Window root = DefaultRootWindow(d);
  // A 1x1, never-mapped window acts as the drag source. It owns XdndSelection and receives the
  // target's Status, Finished and selection requests. Destroy removes it on every return.
  const Window source = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
  struct Destroy {
    Display* d;
    Window w;
    ~Destroy() { XDestroyWindow(d, w); }
  } destroy{d, source};
  XSetSelectionOwner(d, selection, source, CurrentTime);
  // Another client can hold the selection, so ownership is checked before anything is sent.
  if (XGetSelectionOwner(d, selection) != source) return "the drag selection could not be owned";

  const IgnoreErrors ignore{d};
  // Aim at the middle of the target, in root coordinates.
  XWindowAttributes attributes{};
  // The target may have gone since waitForWindow found it; with errors ignored, the failed query
  // just returns false here.
  if (!XGetWindowAttributes(d, target, &attributes)) return kWindowGone;
  int x = 0, y = 0;
  Window child = 0;
  // For example, a 400x300 target is aimed at its own (200, 150), translated to root coordinates.
  XTranslateCoordinates(d, target, root, attributes.width / 2, attributes.height / 2, &x, &y, &child);

  // Enter carries the version in the top byte of its second word and the one offered type,
  // text/uri-list, in its third. The URI ends in CRLF, as a uri-list line does.
  const long version = 5;
  const std::string uri = fileUri(path) + "\r\n";
  sendClientMessage(d, target, enter, {long(source), version << 24, long(uriList), 0, 0});
  // The position packs x into the high 16 bits and y into the low 16 bits, e.g. (200, 150) gives
  // 200 << 16 | 150 = 13107350. It asks for the copy action.
  sendClientMessage(d, target, position, {long(source), 0, long(x) << 16 | long(y), CurrentTime, long(copy)});

  // dropped keeps Drop from being sent twice when the target repeats Status. served records that
  // the URI was written for it.
  bool accepted = false, dropped = false, served = false;
  const Clock::time_point until = Clock::now() + patience;
  while (Clock::now() < until) {
    // Sleeping 10 ms when no event is queued keeps the loop checking the deadline instead of
    // blocking in XNextEvent.
    if (!XPending(d)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    XEvent event{};
    XNextEvent(d, &event);
    if (event.type == ClientMessage && event.xclient.message_type == status) {
      // Bit 0 of the second word is the accept flag; a refusal ends the exchange at once.
      accepted = (event.xclient.data.l[1] & 1) != 0;
      if (!accepted) return "the window refused the drop of " + uri;
      if (!dropped) sendClientMessage(d, target, drop, {long(source), 0, CurrentTime, 0, 0});
      dropped = true;
    } else if (event.type == SelectionRequest) {
      const XSelectionRequestEvent& request = event.xselectionrequest;
      XEvent reply{};
      reply.xselection.type = SelectionNotify;
      reply.xselection.display = d;
      reply.xselection.requestor = request.requestor;
      reply.xselection.selection = request.selection;
      reply.xselection.target = request.target;
      reply.xselection.time = request.time;
      // A reply with no property tells the requester that a request for any other selection or
      // target is refused.
      reply.xselection.property = None;
      if (request.selection == selection && request.target == uriList) {
        // The URI is written as 8-bit data onto the property the requester named; the reply then
        // names that property.
        XChangeProperty(d, request.requestor, request.property, uriList, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(uri.data()), int(uri.size()));
        reply.xselection.property = request.property;
        served = true;
      }
      XSendEvent(d, request.requestor, False, NoEventMask, &reply);
      XFlush(d);
    } else if (event.type == ClientMessage && event.xclient.message_type == finished) {
      // Finished counts as success only if the file was asked for and served first.
      return served ? "" : "the window finished the drop without asking for the file";
    }
  }
  // The three timeout messages tell apart a target that never answered, one that never asked for
  // the file, and one that took it but never finished.
  if (!accepted) return "the window never answered the drag";
  return served ? "the window took the file but never finished the drop" : "the window never asked for the file";
}

}  // namespace psx::host::test
