// ombrix-pack [--main NAME] [--name APP_NAME] [--level N] [--console] [--no-progress-window]
//             [--quiet] [--cache [--cache-check full|light] [--cache-dir SPEC]]
//             [--sign-command CMD [--sign-all] [--sign-timeout SECONDS]] [--require-signed]
//             [identity options] -o OUTPUT.exe APP_DIR
// ombrix-pack --list EXE | --extract EXE -o DIR | --sbom EXE
// ombrix-pack --version | --help
#include <string>
#include <vector>

#include "packer/cli/run.h"
#include "packer/tree/names.h"

// Arguments are handled as UTF-8 on both hosts; on Windows they come in as UTF-16.
#ifdef _WIN32
int wmain(int argc, wchar_t **argv) {
  std::vector<std::string> arguments;
  // An unpaired surrogate stays recognisable (names.h), so it is refused as on Linux.
  for (int i = 0; i < argc; ++i) {
    const std::wstring_view wide(argv[i]);
    arguments.push_back(ombrix::utf16_to_checked_utf8(std::u16string(wide.begin(), wide.end())));
  }
  return ombrix::cli::run(arguments);
}
#else
int main(int argc, char **argv) { return ombrix::cli::run(std::vector<std::string>(argv, argv + argc)); }
#endif
