// An X display for tests that open windows (the one in DISPLAY, or an Xvfb of its
// own), and the whole screen as the X server's screenshot tool (xwd) sees it.
#pragma once

#include <SDL.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace psx::host::test {

pid_t spawn(std::vector<std::string> args);
int waitFor(pid_t pid);

class XDisplay {
 public:
  XDisplay();
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;
  // Empty when there is no display and no Xvfb could start.
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  pid_t server_ = -1;
};

// True when a display is there or Xvfb can make one.
bool canShowWindows();

// A TrueColor XWD dump of 24 or 32 bits a pixel as an ARGB surface (null when unreadable).
SDL_Surface* readXwd(const std::filesystem::path& path);

// The whole screen of the display through xwd, as an ARGB surface; null when xwd is
// missing or fails. The xwd file goes to path.
SDL_Surface* screenShot(const std::string& display, const std::filesystem::path& path);

// Pixels of the ARGB surface whose colour passes the test.
long countPixels(const SDL_Surface* surface, const std::function<bool(Uint32)>& test);

}  // namespace psx::host::test
