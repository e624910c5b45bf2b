#include "packer/payload/progress.h"

#include <cstdio>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace ombrix {

namespace {

constexpr int bar_width = 24;
constexpr double mib = 1024.0 * 1024.0;
constexpr auto first_draw_after = std::chrono::milliseconds(500);
constexpr auto redraw_every = std::chrono::milliseconds(100);

}  // namespace

bool stderr_is_terminal() {
#ifdef _WIN32
  return _isatty(_fileno(stderr)) != 0;
#else
  return isatty(STDERR_FILENO) != 0;
#endif
}

std::string format_progress(const PackProgress &p, double seconds) {
  const double fraction =
      p.bytes_total ? static_cast<double>(p.bytes_done) / static_cast<double>(p.bytes_total)
                    : (p.files_total ? static_cast<double>(p.files_done) / static_cast<double>(p.files_total) : 1.0);
  const int filled = static_cast<int>(fraction * bar_width);
  std::string bar = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                    std::string(static_cast<std::size_t>(bar_width - filled), '.') + "]";
  char text[160];
  std::snprintf(text, sizeof text, " %3d%%  %.1f/%.1f MiB  %zu/%zu files", static_cast<int>(fraction * 100),
                static_cast<double>(p.bytes_done) / mib, static_cast<double>(p.bytes_total) / mib,
                p.files_done, p.files_total);
  std::string line = bar + text;
  if (seconds > 0) {
    std::snprintf(text, sizeof text, "  %.1f MiB/s", static_cast<double>(p.bytes_done) / mib / seconds);
    line += text;
  }
  return line;
}

ProgressBar::ProgressBar(bool enabled) : enabled_(enabled), start_(Clock::now()), last_draw_(start_) {}

void ProgressBar::update(const PackProgress &progress) {
  last_ = progress;
  if (!enabled_) return;
  const Clock::time_point now = Clock::now();
  if (now - start_ < first_draw_after || (shown_ && now - last_draw_ < redraw_every)) return;
  draw(progress);
  last_draw_ = now;
}

void ProgressBar::finish() {
  if (!enabled_ || !shown_) return;
  draw(last_);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

void ProgressBar::draw(const PackProgress &progress) {
  const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
  // \r returns to the line start; \x1b[K clears what a longer earlier line left behind.
  std::fprintf(stderr, "\r%s\x1b[K", format_progress(progress, seconds).c_str());
  std::fflush(stderr);
  shown_ = true;
}

}  // namespace ombrix
