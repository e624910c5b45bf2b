#include "tests/packer/test_support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace packer_test {

std::string sample_bytes(std::size_t size, std::uint32_t seed) {
  std::string out;
  out.reserve(size);
  // Xorshift maps zero to zero, so a zero seed would never leave it. It becomes 1, which means
  // seeds 0 and 1 give the same bytes.
  std::uint32_t x = seed ? seed : 1;
  static const std::string text = "The quick brown fox jumps over the lazy dog. ";
  while (out.size() < size) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    if (x & 1) {
      // The slice is 8 to 37 units of a 45-unit sentence and starts at its beginning, so text
      // chunks repeat a common prefix.
      out += text.substr(0, 8 + x % 30);
    } else {
      for (int i = 0; i < 64; ++i) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        out.push_back(static_cast<char>(x & 0xFF));
      }
    }
  }
  // The last chunk can overshoot by up to 63 bytes. A size of 0 skips the loop and gives an empty
  // string.
  out.resize(size);
  return out;
}

namespace {

RunResult run(const std::vector<std::string> &arguments, const std::vector<std::string> &environment,
              const fs::path &working_directory) {
  static int counter = 0;
  const fs::path capture = fs::temp_directory_path() /
                           ("packer-test-run-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
  const fs::path out_file = capture.string() + ".out", err_file = capture.string() + ".err";
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(err, 2);
    if (!working_directory.empty() && chdir(working_directory.c_str()) != 0) _exit(126);
    for (const std::string &entry : environment) putenv(const_cast<char *>(entry.c_str()));
    std::vector<char *> argv;
    for (const std::string &a : arguments) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  RunResult result;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  result.out = read_file(out_file);
  result.err = read_file(err_file);
  fs::remove(out_file);
  fs::remove(err_file);
  return result;
}

fs::path compile_fixture(const fs::path &directory, Fixture kind) {
  static const char run_code_source[] =
      "#include <wchar.h>\n"
      "__declspec(dllexport) int run_code(int argc, wchar_t **argv, const wchar_t *path) {\n"
      "  (void)argv; (void)path; return argc; }\n";
  static const char other_source[] =
      "__declspec(dllexport) int other_entry(void) { return 1; }\n";
  static const char no_export_source[] = "int helper(void) { return 2; }\n";
  std::string source = run_code_source;
  std::string name = "run_code.dll";
  std::vector<std::string> flags = {"-shared"};
  switch (kind) {
    case Fixture::RunCode:
      break;
    case Fixture::Other:
      source = other_source, name = "other.dll";
      break;
    case Fixture::NoExport:
      source = no_export_source, name = "no_export.dll";
      // Without any dllexport the MinGW linker exports all global symbols of a DLL, so helper
      // would show up in an export table.
      flags.push_back("-Wl,--exclude-all-symbols");
      break;
    case Fixture::Exe:
      source = std::string(run_code_source) + "int main(void) { return 0; }\n", name = "program.exe";
      flags = {};
      break;
  }
  const fs::path c_file = directory / (name + ".c");
  write_file(c_file, source);
  std::vector<std::string> command = {OMBRIX_CROSS_CC, "-O1", "-o", (directory / name).string(), c_file.string()};
  command.insert(command.end(), flags.begin(), flags.end());
  const RunResult result = run(command, {}, {});
  if (result.status != 0) throw std::runtime_error("cannot build fixture " + name + ": " + result.err);
  return directory / name;
}

}  // namespace

const fs::path &fixture(Fixture kind) {
  static TempDir directory("packer");
  static std::map<Fixture, fs::path> built;
  auto it = built.find(kind);
  // A failed build throws before emplace, so nothing is cached for that kind. Map nodes do not
  // move, so references returned earlier stay valid.
  if (it == built.end()) it = built.emplace(kind, compile_fixture(directory.path(), kind)).first;
  return it->second;
}

RunResult run_packer(const std::vector<std::string> &arguments, const std::vector<std::string> &environment,
                     const fs::path &working_directory) {
  std::vector<std::string> command = {OMBRIX_PACK_EXE};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return run(command, environment, working_directory);
}

RunResult run_program(const std::vector<std::string> &arguments) { return run(arguments, {}, {}); }

std::vector<std::string> leftover_files(const fs::path &directory) {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    // The size test is strict: "a.tmp" is listed, a file named just ".tmp" is not.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) names.push_back(name);
  }
  return names;
}

}  // namespace packer_test
