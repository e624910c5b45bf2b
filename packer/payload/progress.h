#pragma once
// The packing progress bar on stderr: only on a terminal, never with --quiet, and only
// once packing has taken longer than a moment, so short runs print nothing.
#include <chrono>
#include <string>

#include "packer/payload/payload_writer.h"

namespace ombrix {

// True when stderr is a terminal.
bool stderr_is_terminal();

// One line of progress, without line ends:
//   "[#######.............]  35%  12.0/34.2 MiB  120/301 files  8.5 MiB/s"
// The rate is bytes done over the seconds elapsed, left out before any time has passed.
std::string format_progress(const PackProgress &progress, double seconds);

class ProgressBar {
 public:
  explicit ProgressBar(bool enabled);
  // Redraws at most ten times a second, starting half a second after construction.
  void update(const PackProgress &progress);
  // Draws the final state (when the bar was shown) and ends the line.
  void finish();

 private:
  using Clock = std::chrono::steady_clock;
  bool enabled_;
  bool shown_ = false;
  Clock::time_point start_;
  Clock::time_point last_draw_;
  PackProgress last_;
  void draw(const PackProgress &progress);
};

}  // namespace ombrix
