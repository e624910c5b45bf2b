#pragma once
// What ombrix-pack prints about its own use: the usage text, the error lines and the exit
// statuses.
#include <cstdio>
#include <string>

namespace ombrix::cli {

// 0: done (the exe written, the inspection printed, --help or --version). 1: anything else, a
// usage error as much as a pack or an inspection that failed; the message says which.
inline constexpr int exit_success = 0;
inline constexpr int exit_failure = 1;

// The usage text, with the default level filled in.
void print_usage(std::FILE *out);

// "ombrix-pack: error: MESSAGE" and the usage text on stderr, then the process exits with
// exit_failure.
[[noreturn]] void usage_error(const std::string &message);

// A PackError's message on stderr: the first line after the prefix, further lines indented.
void report(const std::string &message);

}  // namespace ombrix::cli
