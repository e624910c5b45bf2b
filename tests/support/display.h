#pragma once
// An X server of a test's own (Xvfb) for the end-to-end tests that need real windows under
// Wine, and what the host can see of it: whether a window is up, and a picture of the screen.
// Every other Wine run has no display (DISPLAY empty); a test passes display() to the runs
// that should have one (RunOptions::display).
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace ombrix::e2e {

namespace fs = std::filesystem;

class XServer {
 public:
  // Starts Xvfb on a display number it picks itself (-displayfd), one 1024x768 screen of 24
  // bits, no TCP. ok() tells whether it came up; error() says why not.
  XServer();
  ~XServer();
  XServer(const XServer &) = delete;
  XServer &operator=(const XServer &) = delete;

  bool ok() const { return pid_ > 0 && !display_.empty(); }
  const std::string &error() const { return error_; }
  const std::string &display() const { return display_; }  // ":N"

  // True when a window titled exactly title is mapped and viewable (xwininfo -name). Wine
  // gives each visible top-level window an X window with its title.
  bool window_viewable(const std::string &title) const;

  // The whole screen as a PNG file (xwd, then ImageMagick's /usr/bin/convert). Empty when
  // written, else why not.
  std::string screenshot(const fs::path &png) const;

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string error_;
};

// How many pixels of a picture have its most frequent strong colour: one whose brightest and
// dimmest channels differ by more than 96, so greys, black and white do not count. From
// ImageMagick's histogram (/usr/bin/convert); -1 when the picture cannot be read.
int strongest_colour_pixels(const fs::path &png);

}  // namespace ombrix::e2e
