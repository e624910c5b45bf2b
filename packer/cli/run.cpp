// ombrix-pack's actions once its command line is read: the pack and the inspections.
#include "packer/cli/run.h"

#include <csignal>
#include <cstdio>
#include <filesystem>

#include <zstd.h>

#include "packer/base/pack_error.h"
#include "packer/cli/options.h"
#include "packer/cli/usage.h"
#include "packer/inspect/inspect.h"
#include "packer/pack/pack.h"
#include "packer/sign/signing.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

namespace fs = std::filesystem;

namespace ombrix::cli {

namespace {

// --list, --extract and --sbom. Their output is bytes as they are (UTF-8, '\n'), on Windows too.
// A Windows console shows them as UTF-8 while the command runs (its code page is put back after).
int run_inspection(const std::string &mode, const fs::path &exe, const fs::path &output) {
#ifdef _WIN32
  std::fflush(stdout);
  _setmode(_fileno(stdout), _O_BINARY);
  const bool console = GetFileType(GetStdHandle(STD_OUTPUT_HANDLE)) == FILE_TYPE_CHAR;
  const UINT code_page = console ? GetConsoleOutputCP() : 0;
  if (console) SetConsoleOutputCP(CP_UTF8);
  struct RestoreCodePage {
    UINT code_page;
    ~RestoreCodePage() {
      std::fflush(stdout);
      if (code_page) SetConsoleOutputCP(code_page);
    }
  } restore{code_page};
#endif
  try {
    if (mode == "--list") {
      list_exe(exe, stdout);
    } else if (mode == "--sbom") {
      const std::string sbom = exe_sbom(exe);
      std::fwrite(sbom.data(), 1, sbom.size(), stdout);
    } else {
      std::size_t files = 0;
      std::uint64_t bytes = 0;
      extract_exe(exe, output, files, bytes);
      std::printf("ombrix-pack: %zu files, %llu bytes extracted into %s\n", files,
                  static_cast<unsigned long long>(bytes), output.u8string().c_str());
    }
  } catch (const std::exception &error) {
    report(error.what());
    return exit_failure;
  }
  if (std::fflush(stdout) != 0) {
    report("cannot write the output");
    return exit_failure;
  }
  return exit_success;
}

int run_pack(const PackRequest &request) {
  try {
    pack(request);
  } catch (const PackError &error) {
    report(error.what());
    // Interrupted while signing, with everything removed: the signal ends the packer as it would
    // have, so that a script running it stops too.
    if (const int signal_number = signal_that_interrupted()) {
      std::fflush(stderr);
      std::signal(signal_number, SIG_DFL);
      std::raise(signal_number);
    }
    return exit_failure;
  } catch (const std::exception &error) {
    report(error.what());
    return exit_failure;
  }
  return exit_success;
}

}  // namespace

int run(const std::vector<std::string> &argv) {
  const Command command = parse_command_line(argv);
  switch (command.action) {
    case Command::Action::help:
      print_usage(stdout);
      return exit_success;
    case Command::Action::version:
      std::printf("ombrix-pack %s (zstd %s)\n", OMBRIX_VERSION, ZSTD_versionString());
      return exit_success;
    case Command::Action::inspect:
      return run_inspection(command.inspect_mode, command.inspect_exe, command.request.output);
    case Command::Action::pack:
      break;
  }
  return run_pack(command.request);
}

}  // namespace ombrix::cli
