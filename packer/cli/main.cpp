// ombrix-pack [--main NAME] [--name APP_NAME] [--level N] [--console] [--no-progress-window]
//             [--quiet] [--cache [--cache-check full|light] [--cache-dir SPEC]]
//             [--sign-command CMD [--sign-all] [--sign-timeout SECONDS]] [--require-signed]
//             [identity options] -o OUTPUT.exe APP_DIR
// ombrix-pack --list EXE | --extract EXE -o DIR | --sbom EXE
// ombrix-pack --version | --help
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <zstd.h>

#include "packer/inspect/inspect.h"
#include "packer/pack/pack.h"
#include "packer/tree/names.h"
#include "packer/base/pack_error.h"
#include "packer/sign/signing.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

namespace fs = std::filesystem;

namespace {

// A printf format: %d is the default level.
const char usage[] =
    "usage: ombrix-pack [--main NAME] [--name APP_NAME] [--level N] [--console]\n"
    "                   [--no-progress-window] [--quiet]\n"
    "                   [--cache [--cache-check full|light] [--cache-dir SPEC]]\n"
    "                   [--sign-command CMD [--sign-all] [--sign-timeout SECONDS]]\n"
    "                   [--require-signed]\n"
    "                   [identity options] -o OUTPUT.exe APP_DIR\n"
    "       ombrix-pack --list EXE | --extract EXE -o DIR | --sbom EXE\n"
    "       ombrix-pack --version\n"
    "\n"
    "Packs the application folder APP_DIR into one Windows exe.\n"
    "  -o, --output FILE  the exe to write (replaced only when packing succeeds)\n"
    "  --main NAME        the main library, a file at the top of APP_DIR (default: the one\n"
    "                     top-level .dll that exports run_code)\n"
    "  --name APP_NAME    the name in the exe's manifest (default: the output's stem)\n"
    "  --level N          zstd level, 1 to 22 (default %d)\n"
    "  --console          console subsystem, for command-line applications (default: GUI)\n"
    "  --no-progress-window\n"
    "                     the GUI exe shows no window while it unpacks (the console exe\n"
    "                     never does)\n"
    "  --quiet            no progress bar and no summary\n"
    "  --cache            unpack once into a per-user cache, checked at every start, and run\n"
    "                     the application in the exe's own process\n"
    "  --cache-check full|light\n"
    "                     what every start checks: every file's content (full, the default),\n"
    "                     or names and sizes with only code files' content (light)\n"
    "  --cache-dir SPEC   the cache folder (default {CACHE_DIR}\\Ombrix\\APP_NAME); it starts\n"
    "                     with {CACHE_DIR}, {HOME} or {TEMP}\n"
    "  --sign-command CMD run CMD to sign every PE file of the payload that carries no\n"
    "                     Authenticode signature (on copies), then the exe; {in} is the file\n"
    "                     to sign, {out} where to write the signed file (without {out}, {in}\n"
    "                     is signed in place); split into words as a POSIX shell would (so\n"
    "                     quote Windows paths: 'C:\\keys\\a.pfx'), but run without a shell;\n"
    "                     CMD names a real executable (a .bat or .cmd file and cmd.exe are\n"
    "                     refused: cmd.exe would read the files' names as commands). A file\n"
    "                     counts as signed when its signature's SHA-256 digest matches it\n"
    "  --sign-all         with --sign-command, sign the files already signed too\n"
    "  --sign-timeout SECONDS\n"
    "                     with --sign-command, end a signing run that takes longer, and the\n"
    "                     pack with it (default 600)\n"
    "  --require-signed   refuse to write an exe when a PE file of the payload or the exe\n"
    "                     itself carries no Authenticode signature that matches it\n"
    "  --no-sbom          the exe carries no SBOM (by default it carries a CycloneDX 1.6\n"
    "                     JSON document of its files among its resources)\n"
    "  --sbom-out FILE    also write that SBOM to FILE\n"
    "  --version          print the version and exit\n"
    "\n"
    "Looking inside an exe ombrix-pack wrote, without running it (status 1 and a message\n"
    "when it is not one, or is damaged or truncated):\n"
    "  --list EXE         its mode, subsystem, level, identity (manifest, icon, version\n"
    "                     fields), SBOM and signature state, then a line per payload file:\n"
    "                     SHA-256, size in bytes, name\n"
    "  --extract EXE -o DIR\n"
    "                     writes the payload's files below DIR (new or empty), byte for byte;\n"
    "                     nothing is left when the payload is damaged\n"
    "  --sbom EXE         prints the SBOM the exe carries\n"
    "\n"
    "The exe's identity (the version fields default to the main library's own version\n"
    "resource, else to APP_NAME and 1.0.0.0; an empty TEXT leaves a field out):\n"
    "  --icon FILE                the icon: a .ico (any sizes up to 256 px, PNG images\n"
    "                             included) or a .png of at most 256x256\n"
    "  --file-version A.B.C.D     file version, four numbers 0 to 65535\n"
    "  --product-version A.B.C.D  product version (default: the file version)\n"
    "  --file-version-text TEXT   the FileVersion text shown (default: A.B.C.D)\n"
    "  --product-version-text TEXT  the ProductVersion text shown\n"
    "  --product-name TEXT        ProductName\n"
    "  --description TEXT         FileDescription (Task Manager shows it)\n"
    "  --company TEXT             CompanyName\n"
    "  --copyright TEXT           LegalCopyright\n"
    "  --original-filename TEXT   OriginalFilename (default: the output's file name)\n"
    "  --internal-name TEXT       InternalName (default: APP_NAME)\n"
    "  --execution-level LEVEL    asInvoker, highestAvailable or requireAdministrator\n"
    "                             (default requireAdministrator)\n"
    "  --dpi-awareness MODE       unaware, system or per-monitor-v2 (default: none\n"
    "                             declared, which Windows treats as unaware)\n"
    "  --utf8-code-page           UTF-8 as the process's active code page\n"
    "\n"
    "The exe is written by this program alone: no compiler or other tool is needed.\n";

[[noreturn]] void usage_error(const std::string &message) {
  std::fprintf(stderr, "ombrix-pack: error: %s\n", message.c_str());
  std::fprintf(stderr, usage, ombrix::default_level);
  std::exit(1);
}

// Prints a PackError: the first line after the prefix, further lines indented.
void report(const std::string &message) {
  std::string text = "ombrix-pack: error: ";
  for (char c : message) {
    text.push_back(c);
    if (c == '\n') text += "  ";
  }
  std::fprintf(stderr, "%s\n", text.c_str());
}

// The version string each text option sets, or nullptr.
const char *version_key(const std::string &option) {
  static const struct {
    const char *option, *key;
  } options[] = {{"--file-version-text", "FileVersion"},     {"--product-version-text", "ProductVersion"},
                 {"--product-name", "ProductName"},          {"--description", "FileDescription"},
                 {"--company", "CompanyName"},               {"--copyright", "LegalCopyright"},
                 {"--original-filename", "OriginalFilename"}, {"--internal-name", "InternalName"}};
  for (const auto &entry : options) {
    if (option == entry.option) return entry.key;
  }
  return nullptr;
}

// A path argument. On Windows every path is UTF-16, so one that is not valid text (an unpaired
// surrogate, kept by wmain) cannot be named in UTF-8 and is refused rather than altered.
fs::path path_argument(const std::string &text) {
#ifdef _WIN32
  if (!ombrix::utf8_to_utf16(text)) usage_error("the path '" + text + "' is not valid Unicode text");
#endif
  return fs::u8path(text);
}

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
      ombrix::list_exe(exe, stdout);
    } else if (mode == "--sbom") {
      const std::string sbom = ombrix::exe_sbom(exe);
      std::fwrite(sbom.data(), 1, sbom.size(), stdout);
    } else {
      std::size_t files = 0;
      std::uint64_t bytes = 0;
      ombrix::extract_exe(exe, output, files, bytes);
      std::printf("ombrix-pack: %zu files, %llu bytes extracted into %s\n", files,
                  static_cast<unsigned long long>(bytes), output.u8string().c_str());
    }
  } catch (const std::exception &error) {
    report(error.what());
    return 1;
  }
  if (std::fflush(stdout) != 0) {
    report("cannot write the output");
    return 1;
  }
  return 0;
}

// The whole command; main and wmain only hand over the arguments as UTF-8.
int run(const std::vector<std::string> &argv) {
  const int argc = static_cast<int>(argv.size());
  ombrix::PackRequest request;
  std::string app_dir;
  std::string inspect_mode, inspect_exe;
  bool have_output = false;
  bool have_sign_timeout = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool has_inline_value = false;
    if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
      value = arg.substr(arg.find('=') + 1);
      arg = arg.substr(0, arg.find('='));
      has_inline_value = true;
    }
    const auto take_value = [&]() -> std::string {
      if (has_inline_value) return value;
      if (i + 1 >= argc) usage_error(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "-h" || arg == "--help") {
      std::printf(usage, ombrix::default_level);
      return 0;
    } else if (arg == "--version" && !has_inline_value) {
      std::printf("ombrix-pack %s (zstd %s)\n", OMBRIX_VERSION, ZSTD_versionString());
      return 0;
    } else if (arg == "-o" || arg == "--output") {
      request.output = path_argument(take_value());
      have_output = true;
    } else if (arg == "--main") {
      request.main_name = take_value();
      if (request.main_name.empty()) usage_error("--main needs a file name");
    } else if (arg == "--name") {
      request.app_name = take_value();
      if (request.app_name.empty()) usage_error("--name needs a name");
    } else if (arg == "--level") {
      const std::string text = take_value();
      char *end = nullptr;
      const long level = std::strtol(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || level < 1 || level > 22) {
        usage_error("--level must be a whole number from 1 to 22");
      }
      request.level = static_cast<int>(level);
    } else if (arg == "--icon") {
      const std::string text = take_value();
      if (text.empty()) usage_error("--icon needs a file");
      request.icon = path_argument(text);
    } else if (arg == "--file-version" || arg == "--product-version") {
      const std::string text = take_value();
      const auto number = ombrix::parse_version_number(text);
      if (!number) usage_error(arg + " '" + text + "' is not four numbers of 0 to 65535 (A.B.C.D)");
      (arg == "--file-version" ? request.version.file_version : request.version.product_version) = number;
    } else if (const char *key = version_key(arg)) {
      request.version.strings[key] = take_value();
    } else if (arg == "--execution-level") {
      const std::string text = take_value();
      if (!ombrix::parse_execution_level(text, request.manifest.level)) {
        usage_error("--execution-level '" + text + "' is not asInvoker, highestAvailable or requireAdministrator");
      }
    } else if (arg == "--dpi-awareness") {
      const std::string text = take_value();
      if (!ombrix::parse_dpi_awareness(text, request.manifest.dpi)) {
        usage_error("--dpi-awareness '" + text + "' is not unaware, system or per-monitor-v2");
      }
    } else if (arg == "--utf8-code-page" && !has_inline_value) {
      request.manifest.utf8_code_page = true;
    } else if (arg == "--console" && !has_inline_value) {
      request.console = true;
    } else if (arg == "--no-progress-window" && !has_inline_value) {
      request.progress_window = false;
    } else if (arg == "--quiet" && !has_inline_value) {
      request.quiet = true;
    } else if (arg == "--cache" && !has_inline_value) {
      request.cache = true;
    } else if (arg == "--cache-check") {
      const std::string check = take_value();
      if (check == "full") {
        request.cache_check = ombrix::CacheCheck::full;
      } else if (check == "light") {
        request.cache_check = ombrix::CacheCheck::light;
      } else {
        usage_error("--cache-check must be full or light");
      }
    } else if (arg == "--cache-dir") {
      request.cache_spec = take_value();
      if (request.cache_spec.empty()) usage_error("--cache-dir needs a folder spec");
    } else if (arg == "--sign-command") {
      // Signing: split here, so that a malformed command is a usage error before any work.
      const std::string text = take_value();
      try {
        request.sign_command = ombrix::split_sign_command(text);
      } catch (const ombrix::PackError &error) {
        usage_error(error.what());
      }
    } else if (arg == "--sign-timeout") {
      const std::string text = take_value();
      char *end = nullptr;
      errno = 0;
      const long long seconds = std::strtoll(text.c_str(), &end, 10);
      // At most a year: a limit, never an overflow of the clock's arithmetic.
      if (text.empty() || *end != '\0' || errno != 0 || seconds < 1 || seconds > 31536000) {
        usage_error("--sign-timeout must be a whole number of seconds from 1 to 31536000");
      }
      request.sign_timeout = std::chrono::seconds(seconds);
      have_sign_timeout = true;
    } else if (arg == "--sign-all" && !has_inline_value) {
      request.sign_all = true;
    } else if (arg == "--require-signed" && !has_inline_value) {
      request.require_signed = true;
    } else if (arg == "--list" || arg == "--extract" || arg == "--sbom") {
      // Inspection: see run_inspection below.
      if (!inspect_mode.empty()) usage_error(inspect_mode + " and " + arg + " cannot be combined");
      inspect_mode = arg;
      inspect_exe = take_value();
      if (inspect_exe.empty()) usage_error(arg + " needs an exe");
    } else if (arg == "--sbom-out") {
      request.sbom_out = fs::u8path(take_value());
      if (request.sbom_out.empty()) usage_error("--sbom-out needs a file");
    } else if (arg == "--no-sbom" && !has_inline_value) {
      request.sbom = false;
    } else if (arg.size() > 1 && arg[0] == '-' && arg != "--") {
      usage_error("unknown option '" + argv[i] + "'");
    } else {
      if (arg == "--") {
        if (i + 1 >= argc) usage_error("no APP_DIR after --");
        arg = argv[++i];
      }
      if (!app_dir.empty()) usage_error("more than one APP_DIR ('" + app_dir + "' and '" + arg + "')");
      app_dir = arg;
    }
  }
  if (!inspect_mode.empty()) {
    if (!app_dir.empty()) usage_error(inspect_mode + " takes no APP_DIR ('" + app_dir + "')");
    if ((inspect_mode == "--extract") != have_output) {
      usage_error(inspect_mode == "--extract" ? "--extract needs -o DIR" : inspect_mode + " takes no -o");
    }
    return run_inspection(inspect_mode, fs::u8path(inspect_exe), request.output);
  }
  if (app_dir.empty()) usage_error("no APP_DIR given");
  if (request.sign_all && request.sign_command.empty()) usage_error("--sign-all needs --sign-command");
  if (have_sign_timeout && request.sign_command.empty()) usage_error("--sign-timeout needs --sign-command");
  if (!have_output || request.output.empty()) usage_error("no output given (-o OUTPUT.exe)");
  request.app_dir = path_argument(app_dir);

  try {
    ombrix::pack(request);
  } catch (const ombrix::PackError &error) {
    report(error.what());
    // Interrupted while signing, with everything removed: the signal ends the packer as it would
    // have, so that a script running it stops too.
    if (const int signal_number = ombrix::signal_that_interrupted()) {
      std::fflush(stderr);
      std::signal(signal_number, SIG_DFL);
      std::raise(signal_number);
    }
    return 1;
  } catch (const std::exception &error) {
    report(error.what());
    return 1;
  }
  return 0;
}

}  // namespace

// Arguments are handled as UTF-8 on both hosts; on Windows they come in as UTF-16.
#ifdef _WIN32
int wmain(int argc, wchar_t **argv) {
  std::vector<std::string> arguments;
  // An unpaired surrogate stays recognisable (names.h), so it is refused as on Linux.
  for (int i = 0; i < argc; ++i) {
    const std::wstring_view wide(argv[i]);
    arguments.push_back(ombrix::utf16_to_checked_utf8(std::u16string(wide.begin(), wide.end())));
  }
  return run(arguments);
}
#else
int main(int argc, char **argv) { return run(std::vector<std::string>(argv, argv + argc)); }
#endif
