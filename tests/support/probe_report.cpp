#include "tests/support/probe_report.h"

#include <sstream>

#include "tests/support/files.h"
#include "tests/support/wine.h"

namespace ombrix::e2e {

using ombrix::test::read_file;

namespace {

bool is_text_key(const std::string &key) {
  static const char *const keys[] = {"command_line", "module", "library_path", "cwd",
                                     "stdin",        "load_path", "load_text", "later_load_path",
                                     "later_load_text"};
  for (const char *name : keys)
    if (key == name) return true;
  return key.rfind("argv.", 0) == 0 || key.rfind("env.", 0) == 0;
}

std::string unhex(const std::string &text) {
  std::string bytes;
  // Two digits make one byte, so c3a9 becomes the two UTF-8 bytes of é.
  for (size_t i = 0; i + 1 < text.size(); i += 2) bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return bytes;
}

}  // namespace

std::string ProbeReport::get(const std::string &key) const {
  auto found = values.find(key);
  return found == values.end() ? std::string() : found->second;
}

ProbeReport parse_probe_report(const std::string &text) {
  ProbeReport report;
  // Ordered by number, so argv.2 may arrive before argv.1, and argv.10 still sorts after argv.2.
  std::map<int, std::string> arguments;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line == "end") {
      report.complete = true;
      continue;
    }
    size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string key = line.substr(0, equals), value = line.substr(equals + 1);
    if (key.rfind("env.", 0) == 0) {
      // A tilde is no hex digit, so it cannot be mistaken for a value: env.X=~ means unset, env.X=
      // means set but empty.
      report.env[key.substr(4)] = value == "~" ? std::nullopt : std::optional<std::string>(unhex(value));
    } else if (key.rfind("argv.", 0) == 0) {
      arguments[std::stoi(key.substr(5))] = unhex(value);
    } else {
      report.values[key] = is_text_key(key) ? unhex(value) : value;
    }
  }
  for (const auto &[index, value] : arguments) report.argv.push_back(value);
  return report;
}

std::optional<ProbeReport> read_probe_report(const fs::path &file) {
  // A file that exists but lacks its end line still yields a report, with complete left false.
  if (!fs::exists(file)) return std::nullopt;
  return parse_probe_report(read_file(file));
}

std::map<std::string, std::string> probe_report_env(const fs::path &file) {
  return {{"OMBRIX_PROBE_REPORT", to_windows_path(file)}};
}

}  // namespace ombrix::e2e
