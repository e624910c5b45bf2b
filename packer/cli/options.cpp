// Reading ombrix-pack's command line: the argument cursor, one reader per group of options,
// and the checks of what goes together.
#include "packer/cli/options.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "packer/base/pack_error.h"
#include "packer/cli/usage.h"
#include "packer/sbom/sbom.h"
#include "packer/sign/signing.h"
#include "packer/tree/names.h"

namespace fs = std::filesystem;

namespace ombrix::cli {

namespace {

// The option at the cursor: its name, and its value inline (--level=9) or as the next argument.
class OptionCursor {
 public:
  explicit OptionCursor(const std::vector<std::string> &argv) : argv_(argv) {}

  // Moves to the next argument; false after the last one.
  bool next() {
    if (++index_ >= argv_.size()) return false;
    arg = argv_[index_];
    value_.clear();
    has_inline_value_ = false;
    if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
      value_ = arg.substr(arg.find('=') + 1);
      arg = arg.substr(0, arg.find('='));
      has_inline_value_ = true;
    }
    return true;
  }
  // The option's value; a usage error when there is none.
  std::string value() {
    if (has_inline_value_) return value_;
    if (index_ + 1 >= argv_.size()) usage_error(arg + " needs a value");
    return argv_[++index_];
  }
  // True for the option name, given without a value (a flag).
  bool is_flag(const char *name) const { return arg == name && !has_inline_value_; }
  // The argument as given, value and all.
  const std::string &given() const { return argv_[index_]; }
  // The argument after "--"; a usage error when there is none.
  std::string after_end_of_options() {
    if (index_ + 1 >= argv_.size()) usage_error("no APP_DIR after --");
    return argv_[++index_];
  }

  std::string arg;  // the option's name, or the argument itself

 private:
  const std::vector<std::string> &argv_;
  std::size_t index_ = 0;
  std::string value_;
  bool has_inline_value_ = false;
};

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
  if (!utf8_to_utf16(text)) usage_error("the path '" + text + "' is not valid Unicode text");
#endif
  return fs::u8path(text);
}

// -o, --main, --name, --level, --console, --no-progress-window, --quiet.
bool read_pack_option(OptionCursor &option, PackRequest &request, bool &have_output) {
  const std::string &arg = option.arg;
  if (arg == "-o" || arg == "--output") {
    request.output = path_argument(option.value());
    have_output = true;
  } else if (arg == "--main") {
    request.main_name = option.value();
    if (request.main_name.empty()) usage_error("--main needs a file name");
  } else if (arg == "--name") {
    request.app_name = option.value();
    if (request.app_name.empty()) usage_error("--name needs a name");
  } else if (arg == "--level") {
    const std::string text = option.value();
    char *end = nullptr;
    const long level = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || level < 1 || level > 22) {
      usage_error("--level must be a whole number from 1 to 22");
    }
    request.level = static_cast<int>(level);
  } else if (option.is_flag("--console")) {
    request.console = true;
  } else if (option.is_flag("--no-progress-window")) {
    request.progress_window = false;
  } else if (option.is_flag("--quiet")) {
    request.quiet = true;
  } else {
    return false;
  }
  return true;
}

// The exe's identity: --icon, the version numbers and texts, the manifest's options.
bool read_identity_option(OptionCursor &option, PackRequest &request) {
  const std::string &arg = option.arg;
  if (arg == "--icon") {
    const std::string text = option.value();
    if (text.empty()) usage_error("--icon needs a file");
    request.icon = path_argument(text);
  } else if (arg == "--file-version" || arg == "--product-version") {
    const std::string text = option.value();
    const auto number = parse_version_number(text);
    if (!number) usage_error(arg + " '" + text + "' is not four numbers of 0 to 65535 (A.B.C.D)");
    (arg == "--file-version" ? request.version.file_version : request.version.product_version) = number;
  } else if (const char *key = version_key(arg)) {
    request.version.strings[key] = option.value();
  } else if (arg == "--execution-level") {
    const std::string text = option.value();
    if (!parse_execution_level(text, request.manifest.level)) {
      usage_error("--execution-level '" + text + "' is not asInvoker, highestAvailable or requireAdministrator");
    }
    request.execution_level_chosen = true;
  } else if (arg == "--dpi-awareness") {
    const std::string text = option.value();
    if (!parse_dpi_awareness(text, request.manifest.dpi)) {
      usage_error("--dpi-awareness '" + text + "' is not unaware, system or per-monitor-v2");
    }
  } else if (option.is_flag("--utf8-code-page")) {
    request.manifest.utf8_code_page = true;
  } else {
    return false;
  }
  return true;
}

// --cache, --cache-check, --cache-dir.
bool read_cache_option(OptionCursor &option, PackRequest &request) {
  const std::string &arg = option.arg;
  if (option.is_flag("--cache")) {
    request.cache = true;
  } else if (arg == "--cache-check") {
    const std::string check = option.value();
    if (check == "full") {
      request.cache_check = CacheCheck::full;
    } else if (check == "light") {
      request.cache_check = CacheCheck::light;
    } else {
      usage_error("--cache-check must be full or light");
    }
  } else if (arg == "--cache-dir") {
    request.cache_spec = option.value();
    if (request.cache_spec.empty()) usage_error("--cache-dir needs a folder spec");
  } else {
    return false;
  }
  return true;
}

// --sign-command, --sign-timeout, --sign-all, --require-signed.
bool read_signing_option(OptionCursor &option, PackRequest &request, bool &have_sign_timeout) {
  const std::string &arg = option.arg;
  if (arg == "--sign-command") {
    // Split here, so that a malformed command is a usage error before any work.
    const std::string text = option.value();
    try {
      request.sign_command = split_sign_command(text);
    } catch (const PackError &error) {
      usage_error(error.what());
    }
  } else if (arg == "--sign-timeout") {
    const std::string text = option.value();
    char *end = nullptr;
    errno = 0;
    const long long seconds = std::strtoll(text.c_str(), &end, 10);
    // At most a year: a limit, never an overflow of the clock's arithmetic.
    if (text.empty() || *end != '\0' || errno != 0 || seconds < 1 || seconds > 31536000) {
      usage_error("--sign-timeout must be a whole number of seconds from 1 to 31536000");
    }
    request.sign_timeout = std::chrono::seconds(seconds);
    have_sign_timeout = true;
  } else if (option.is_flag("--sign-all")) {
    request.sign_all = true;
  } else if (option.is_flag("--require-signed")) {
    request.require_signed = true;
  } else {
    return false;
  }
  return true;
}

// --sbom-out, --no-sbom, --license, --security-contact.
bool read_sbom_option(OptionCursor &option, PackRequest &request) {
  const std::string &arg = option.arg;
  if (arg == "--sbom-out") {
    request.sbom_out = fs::u8path(option.value());
    if (request.sbom_out.empty()) usage_error("--sbom-out needs a file");
  } else if (arg == "--license" || arg == "--security-contact") {
    const std::string text = option.value();
    const std::string why = arg == "--license" ? ombrix::licence_expression_problem(text)
                                               : ombrix::security_contact_problem(text);
    if (!why.empty()) usage_error(arg + " '" + text + "' " + why);
    (arg == "--license" ? request.licence : request.security_contact) = text;
  } else if (option.is_flag("--no-sbom")) {
    request.sbom = false;
  } else {
    return false;
  }
  return true;
}

// --list, --extract, --sbom: one of them, with its exe.
bool read_inspection_option(OptionCursor &option, Command &command, std::string &inspect_exe) {
  const std::string &arg = option.arg;
  if (arg != "--list" && arg != "--extract" && arg != "--sbom") return false;
  if (!command.inspect_mode.empty()) usage_error(command.inspect_mode + " and " + arg + " cannot be combined");
  command.inspect_mode = arg;
  inspect_exe = option.value();
  if (inspect_exe.empty()) usage_error(arg + " needs an exe");
  return true;
}

}  // namespace

Command parse_command_line(const std::vector<std::string> &argv) {
  Command command;
  PackRequest &request = command.request;
  std::string app_dir, inspect_exe;
  bool have_output = false;
  bool have_sign_timeout = false;
  OptionCursor option(argv);
  while (option.next()) {
    const std::string &arg = option.arg;
    if (arg == "-h" || arg == "--help") {
      command.action = Command::Action::help;
      return command;
    }
    if (option.is_flag("--version")) {
      command.action = Command::Action::version;
      return command;
    }
    if (read_pack_option(option, request, have_output) || read_identity_option(option, request) ||
        read_cache_option(option, request) || read_signing_option(option, request, have_sign_timeout) ||
        read_sbom_option(option, request) || read_inspection_option(option, command, inspect_exe)) {
      continue;
    }
    if (arg.size() > 1 && arg[0] == '-' && arg != "--") usage_error("unknown option '" + option.given() + "'");
    const std::string dir = arg == "--" ? option.after_end_of_options() : arg;
    if (!app_dir.empty()) usage_error("more than one APP_DIR ('" + app_dir + "' and '" + dir + "')");
    app_dir = dir;
  }
  if (!command.inspect_mode.empty()) {
    const std::string &mode = command.inspect_mode;
    if (!app_dir.empty()) usage_error(mode + " takes no APP_DIR ('" + app_dir + "')");
    if ((mode == "--extract") != have_output) {
      usage_error(mode == "--extract" ? "--extract needs -o DIR" : mode + " takes no -o");
    }
    command.action = Command::Action::inspect;
    command.inspect_exe = fs::u8path(inspect_exe);
    return command;
  }
  if (app_dir.empty()) usage_error("no APP_DIR given");
  if (request.sign_all && request.sign_command.empty()) usage_error("--sign-all needs --sign-command");
  if (have_sign_timeout && request.sign_command.empty()) usage_error("--sign-timeout needs --sign-command");
  if (!have_output || request.output.empty()) usage_error("no output given (-o OUTPUT.exe)");
  request.app_dir = path_argument(app_dir);
  return command;
}

}  // namespace ombrix::cli
