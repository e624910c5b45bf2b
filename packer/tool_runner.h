#pragma once
// Runs a program directly, without a shell, so that no text from the user (file names,
// application names) can change the command.
#include <filesystem>
#include <string>
#include <vector>

namespace ombrix {

struct ToolResult {
  bool started = false;  // false: the program could not be run at all (see error)
  int exit_code = -1;    // the program's status; -1 when it ended through a signal
  std::string error;     // why it could not be started, or which signal ended it
};

// Runs arguments[0] (searched in PATH when it holds no separator) with the given arguments
// in the directory working_directory, and waits for it. When output_file is not empty, the
// program's standard output and standard error go to that file (created or truncated);
// otherwise it shares the packer's.
ToolResult run_tool(const std::vector<std::string> &arguments, const std::filesystem::path &working_directory,
                    const std::filesystem::path &output_file);

}  // namespace ombrix
