// One Xlib connection of the linux-host layers (displays, input, power),
// opened on demand and given up when the server goes away, so that a lost X
// server reads as "no display" instead of ending the process (Xlib's
// default on a broken connection).
#pragma once

#include <string>

typedef struct _XDisplay Display;

namespace linux_host::x11 {

class Connection {
 public:
  // `display_name` empty: the DISPLAY variable.
  explicit Connection(std::string display_name);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The open connection, opening it when there is none or the last one
  // broke; nullptr when the server cannot be reached. Not thread-safe: the
  // owner serialises its use.
  Display* get();
  // Closes the connection (a later get() opens a new one).
  void reset();

 private:
  std::string display_name_;
  Display* display_ = nullptr;
  bool broken_ = false;
};

// What the X server named by DISPLAY allows a process of its desktop, asked
// now (not cached): whether the display opens, whether its root window can
// be read (one pixel is fetched, which is what capture does at scale) and
// whether it offers the XTest extension (input injection).
struct DesktopFacts {
  bool display_opens = false;
  bool root_window_readable = false;
  bool xtest = false;
};
DesktopFacts probe_desktop();

// Wakes the display of the X server named by DISPLAY, as user activity
// would (its screen saver is reset); false without a server.
bool reset_screen_saver();

// Installs, once per process, X error handlers that let the process live on:
// protocol errors are ignored, and a broken connection is left to the exit
// handler of that connection (Connection marks itself broken). (Xlib's
// defaults end the process on either; code that wants to see an error of
// its own traps it around its call, as the WebRTC library does.) A connection opened
// elsewhere needs an exit handler of its own (XSetIOErrorExitHandler), or
// Xlib's default still ends the process when it breaks.
void install_error_handler();

}  // namespace linux_host::x11
