#pragma once
// The report the probe application (tests/apps/probe.cpp) writes from inside a run.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ombrix::e2e {

namespace fs = std::filesystem;

struct ProbeReport {
  bool complete = false;                  // the report ended with its "end" line
  std::vector<std::string> argv;          // run_code's arguments (UTF-8)
  std::map<std::string, std::string> values;                // other keys; text values decoded
  std::map<std::string, std::optional<std::string>> env;   // env.NAME: nothing when unset
  // values[key], or "" when absent.
  std::string get(const std::string &key) const;
};

ProbeReport parse_probe_report(const std::string &text);
// Nothing when the file does not exist (the probe renames it into place when complete).
std::optional<ProbeReport> read_probe_report(const fs::path &file);
// OMBRIX_PROBE_REPORT set to the Windows form of FILE.
std::map<std::string, std::string> probe_report_env(const fs::path &file);

}  // namespace ombrix::e2e
