#pragma once
// Shared pieces of the packer tests: file fixtures, the cross-compiled DLL fixtures and a way
// to run ombrix-pack and capture what it says.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace packer_test {

namespace fs = std::filesystem;

// Temporary folders and whole files: tests/support/files.h.
using ombrix::test::read_file;
using ombrix::test::TempDir;
using ombrix::test::write_file;

// Deterministic bytes: a mix of repeating text and pseudo-random runs, so that the
// compressor has work of both kinds.
std::string sample_bytes(std::size_t size, std::uint32_t seed);

// DLL fixtures built once per test run with the cross C compiler:
//   RunCode  a 64-bit DLL exporting run_code
//   Other    a 64-bit DLL exporting only other_entry
//   NoExport a 64-bit DLL without an export table
//   Exe      a 64-bit console exe that exports run_code
enum class Fixture { RunCode, Other, NoExport, Exe };
const fs::path &fixture(Fixture kind);

struct RunResult {
  int status = -1;  // -1 when ended by a signal
  int signal = 0;   // the signal that ended it, or 0
  std::string out, err;
};

// Runs ombrix-pack with the arguments (no shell), in working_directory when given, with
// extra "NAME=VALUE" environment entries.
RunResult run_packer(const std::vector<std::string> &arguments, const std::vector<std::string> &environment = {},
                     const fs::path &working_directory = {});

// Runs any program the same way, searched in PATH.
RunResult run_program(const std::vector<std::string> &arguments);

// Names in a folder that look like the packer's temporary output files.
std::vector<std::string> leftover_files(const fs::path &directory);

}  // namespace packer_test
