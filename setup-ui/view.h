// The setup screen in a window (or a memory surface when no window may be shown), drawn
// by the document layer from the built-in documents. It never acts on its own: clicks,
// keys and dropped files become requests that the host polls and answers; it reads the
// session every frame, so whatever the host does to the session shows on the next frame.
// It owns the document layer while open, so no other user of it may exist meanwhile.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "setup-ui/session.h"

namespace setup_ui {

struct ViewOptions {
  std::string window_title = "Setup";
  int width = 960, height = 540;  // raised to at least 320 by 240
  bool resizable = true;
  std::string font_path;     // empty: the first readable of kCandidates
  float display_scale = 0;   // pixels per dp; 0 or less: the window's pixel density
  SDL_Surface* icon = nullptr;
  bool offscreen = false;    // a memory surface and a software renderer, no window
  // No file dialog on this machine: a path field takes a typed path instead.
  bool path_entry = false;
};

// browse: open the file chooser; start: the player confirms; close: the player leaves;
// chosen: paths were dropped on the window or typed (take them with take_chosen).
enum class Request : std::uint8_t { browse = 0, start = 1, close = 2, chosen = 3 };

// Fonts tried in order when ViewOptions names none.
inline constexpr const char* kCandidates[] = {
    "/system/fonts/Roboto-Regular.ttf",
    "/usr/share/fonts/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/TTF/DejaVuSans.ttf",
    "/usr/share/fonts/dejavu-sans-fonts/DejaVuSans.ttf",
    "/usr/share/fonts/liberation-sans-fonts/LiberationSans-Regular.ttf",
    "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
    "/usr/share/fonts/noto-sans/NotoSans-Regular.ttf",
    "/Library/Fonts/Arial.ttf",
    "/System/Library/Fonts/Helvetica.ttc",
};

// Double quote, ampersand, less-than and greater-than as entities; other bytes unchanged.
std::string escape(const std::string& text);

class View {
 public:
  View(Session& session, ViewOptions options);
  ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  bool open();
  void close();
  bool running() const;
  std::vector<Request> poll();
  std::vector<std::string> take_chosen();
  void frame();
  void finish();
  const std::string& last_error() const;
  // Draws the current screen and reads it back as 0xAARRGGBB pixels, rows without gaps.
  bool capture(std::vector<std::uint32_t>& pixels, int& width, int& height);
  // The window, or null offscreen or before open.
  SDL_Window* window() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace setup_ui
