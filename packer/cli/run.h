#pragma once
// The whole of ombrix-pack but its entry point.
#include <string>
#include <vector>

namespace ombrix::cli {

// Does what the arguments (argv[0] the program, UTF-8) ask: packs, inspects, or prints the
// usage or the version. Returns the exit status (usage.h); a usage error exits from within. A
// pack interrupted while signing raises the signal that interrupted it once it has cleaned up.
int run(const std::vector<std::string> &argv);

}  // namespace ombrix::cli
