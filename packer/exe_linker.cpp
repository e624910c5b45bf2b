/*
 * Drives the cross tools to turn a payload block and a manifest into an exe, then moves that exe
 * to its destination. Inputs are written into a work folder, each tool runs there through one
 * helper that turns failures into PackError, and the linked exe stays there until it is published.
 * The WorkDirectory object must therefore outlive the call to publish_output, because its
 * destructor deletes the exe too. The payload block has to be in the folder before linking starts.
 */
#include "packer/exe_linker.h"

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "build/link_settings.h"
#include "build_templates.h"
#include "packer/manifest.h"
#include "packer/pack_error.h"
#include "packer/tool_runner.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <stdlib.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace ombrix {

namespace {

constexpr std::size_t tool_output_lines_shown = 30;

// The search resumes behind the inserted text, so a replacement that contains from is not expanded
// again, which could go on forever. from must not be empty.
std::string replace_all(std::string text, const std::string &from, const std::string &to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The stream is closed before it is tested, because buffered bytes may fail to reach the disk only
// at that point.
void write_file(const fs::path &path, const std::string &content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) throw PackError("cannot write '" + path.string() + "'");
}

// The last lines a tool printed, for the error message.
std::string tail_of(const fs::path &log) {
  std::ifstream in(log, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // With 45 lines this starts at index 15 and keeps the last 30; a shorter log is shown whole.
  const std::size_t from = lines.size() > tool_output_lines_shown ? lines.size() - tool_output_lines_shown : 0;
  std::string text;
  for (std::size_t i = from; i < lines.size(); ++i) text += "\n  " + lines[i];
  return text;
}

// Every step names the same log file, so its tail has to be read before the next step runs.
void run_step(const WorkDirectory &work, const std::string &what, const std::vector<std::string> &arguments) {
  const fs::path log = work.path() / "tool.log";
  const ToolResult result = run_tool(arguments, work.path(), log);
  if (!result.started) {
    throw PackError(what + ": cannot run '" + arguments[0] + "' (" + result.error + ")");
  }
  // A tool that started can fail in two ways: run_tool reports an error text, which is then shown
  // as the status, or the tool exits with a nonzero code.
  if (!result.error.empty() || result.exit_code != 0) {
    const std::string status = result.error.empty() ? "status " + std::to_string(result.exit_code) : result.error;
    throw PackError(what + ": '" + arguments[0] + "' failed (" + status + ")" + tail_of(log));
  }
}

// Tools run inside the work folder: paths relative to the caller's directory are made
// absolute first. A bare program name stays as it is and is searched in PATH.
fs::path absolute_kit(const LinkOptions &options) { return fs::absolute(options.kit_dir); }

// "g++" has no parent path and stays as it is, while "bin/g++" becomes absolute, since it would
// otherwise be looked up from the work folder.
std::string tool(const std::string &program) {
  return fs::path(program).has_parent_path() ? fs::absolute(program).string() : program;
}

// The choice must agree with the subsystem flag in link_exe; both follow options.console.
fs::path entry_library(const LinkOptions &options) {
  return absolute_kit(options) /
         (options.console ? ombrix_link::console_entry_library : ombrix_link::gui_entry_library);
}

}  // namespace

// The error_code overload makes a path that cannot be examined count as missing instead of
// throwing a filesystem error.
void check_kit(const LinkOptions &options) {
  const fs::path kit = absolute_kit(options);
  const fs::path needed[] = {entry_library(options), kit / ombrix_link::launcher_library,
                             kit / ombrix_link::zstd_library};
  for (const fs::path &file : needed) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
      throw PackError("launcher kit incomplete: '" + file.string() +
                      "' is missing (build the Windows side, or point --kit or OMBRIX_KIT_DIR at the kit)");
    }
  }
}

// Creating the folder is the last step that can fail, so a throwing constructor, whose destructor
// never runs, leaves no folder behind.
WorkDirectory::WorkDirectory() {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) throw PackError("no temporary folder (" + ec.message() + ")");
#ifdef _WIN32
  std::random_device random;
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    const fs::path candidate = base / ("ombrix-pack-" + std::to_string(random()));
    // create_directory returns false for a folder that already exists, so only one made by this
    // call is adopted; otherwise another random name is tried.
    if (fs::create_directory(candidate, ec)) path_ = candidate;
  }
  if (path_.empty()) throw PackError("cannot create a work folder in '" + base.string() + "'");
#else
  // mkdtemp replaces the X characters in place and creates the folder in the same step, so pattern
  // holds the real name afterwards.
  std::string pattern = (base / "ombrix-pack-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw PackError("cannot create a work folder in '" + base.string() + "'");
  path_ = pattern;
#endif
}

// Errors are dropped, as a destructor must not throw; a folder that cannot be removed stays
// behind.
WorkDirectory::~WorkDirectory() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// payload_size must be the length of the payload file already in work; it is inserted as decimal
// text and not compared with the file here.
fs::path link_exe(const WorkDirectory &work, const LinkOptions &options, const std::string &manifest,
                  std::uint64_t payload_size) {
  std::string assembly = replace_all(ombrix_templates::payload_asm, "{{PAYLOAD_FILE}}", payload_file_name);
  assembly = replace_all(assembly, "{{PAYLOAD_SIZE}}", std::to_string(payload_size));
  write_file(work.path() / "payload.s", assembly);
  write_file(work.path() / "manifest.res", manifest_resource_file(manifest));

  const std::string cxx = tool(options.cxx);
  run_step(work, "assembling the payload", {cxx, "-c", "payload.s", "-o", "payload.o"});
  run_step(work, "compiling the manifest resource",
           {tool(options.windres), "--input-format=res", "--output-format=coff", "-i", "manifest.res", "-o",
            "manifest.o"});

  // Argument order matters to the linker, which resolves static archives from left to right:
  // objects come first, then the launcher library, zstd and the system libraries.
  std::vector<std::string> link = {cxx, "-o", "app.exe"};
  for (const char *flag : ombrix_link::common_flags) link.push_back(flag);
  link.push_back(options.console ? ombrix_link::console_subsystem_flag : ombrix_link::gui_subsystem_flag);
  link.push_back("-Wl,--stack," + std::to_string(ombrix_link::stack_reserve));
  // Pulls in every member of the entry library, even one that no earlier input refers to; the
  // switch is turned off again so that later archives contribute only what is needed.
  link.push_back("-Wl,--whole-archive");
  link.push_back(entry_library(options).string());
  link.push_back("-Wl,--no-whole-archive");
  link.push_back("payload.o");
  link.push_back("manifest.o");
  link.push_back((absolute_kit(options) / ombrix_link::launcher_library).string());
  link.push_back((absolute_kit(options) / ombrix_link::zstd_library).string());
  for (const char *library : ombrix_link::system_libraries) link.push_back(library);
  run_step(work, "linking the exe", link);
  return work.path() / "app.exe";
}

void publish_output(const fs::path &built, const fs::path &output) {
  static std::atomic<unsigned> counter{0};
  // A bare file name has an empty parent path, so "." stands in for it. The temporary file must
  // share the output's directory to keep the rename within one file system.
  const fs::path directory = output.parent_path().empty() ? fs::path(".") : output.parent_path();
#ifdef _WIN32
  const unsigned long process = GetCurrentProcessId();
#else
  const unsigned long process = static_cast<unsigned long>(getpid());
#endif
  // The process id separates concurrent processes and the counter separates calls within one: the
  // first call for "app.exe" in process 1234 uses ".app.exe.1234-0.tmp".
  const fs::path temporary =
      directory / ("." + output.filename().string() + "." + std::to_string(process) + "-" +
                   std::to_string(counter++) + ".tmp");
  std::error_code ec;
  fs::copy_file(built, temporary, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(temporary, output, ec);
  if (ec) {
    // A separate error code keeps the cleanup from overwriting the copy or rename error reported
    // below.
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw PackError("cannot write '" + output.string() + "' (" + ec.message() + ")");
  }
}

}  // namespace ombrix
