#pragma once
// ombrix-pack's command line, read into what to do.
#include <filesystem>
#include <string>
#include <vector>

#include "packer/pack/pack.h"

namespace ombrix::cli {

struct Command {
  enum class Action { pack, inspect, help, version };
  Action action = Action::pack;
  // pack: the whole request; inspect: output only (the folder of --extract).
  PackRequest request;
  std::string inspect_mode;  // --list, --extract or --sbom
  std::filesystem::path inspect_exe;
};

// Reads argv (argv[0] the program) as UTF-8. Options take their value as the next argument or
// after '=' (--level=9); "--" ends the options. The first --help or --version wins over what
// follows it. Calls usage_error (usage.h) for an unknown option, a bad or missing value, a
// missing or second APP_DIR or output, and options that do not go together.
Command parse_command_line(const std::vector<std::string> &argv);

}  // namespace ombrix::cli
