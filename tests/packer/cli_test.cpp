// ombrix-pack's command line (packer/cli/options.h): what each form of argument is read as, and
// the usage error, status 1 with the usage text, for each argument it refuses. The runs of the
// whole program (bad_input_test, signing_test, e2e/inspect_test) check the messages of the
// pack and the inspections; these check the reading itself.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "packer/cli/options.h"
#include "packer/cli/usage.h"
#include "tests/support/files.h"

namespace {

using ombrix::cli::Command;
using ombrix::cli::parse_command_line;

Command parse(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "ombrix-pack");
  return parse_command_line(arguments);
}

// The text as a POSIX extended regular expression that matches it literally.
std::string literally(const std::string &text) {
  std::string pattern;
  for (const char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

struct Accepted {
  const char *label;
  std::vector<std::string> arguments;
  std::function<void(const Command &)> check;
};

TEST(CommandLineTest, ReadsEachFormOfArgument) {
  const Accepted cases[] = {
      {"pack, values as next arguments",
       {"-o", "x.exe", "--level", "3", "app"},
       [](const Command &c) {
         EXPECT_EQ(c.action, Command::Action::pack);
         EXPECT_EQ(c.request.output, "x.exe");
         EXPECT_EQ(c.request.app_dir, "app");
         EXPECT_EQ(c.request.level, 3);
       }},
      {"values after '='",
       {"--output=x.exe", "--level=9", "--name=App", "app"},
       [](const Command &c) {
         EXPECT_EQ(c.request.output, "x.exe");
         EXPECT_EQ(c.request.level, 9);
         EXPECT_EQ(c.request.app_name, "App");
       }},
      {"'--' makes the next argument APP_DIR, however it starts",
       {"-o", "x.exe", "--", "-app"},
       [](const Command &c) { EXPECT_EQ(c.request.app_dir, "-app"); }},
      {"flags",
       {"--console", "--quiet", "--no-progress-window", "--no-sbom", "--utf8-code-page", "-o", "x.exe", "app"},
       [](const Command &c) {
         EXPECT_TRUE(c.request.console);
         EXPECT_TRUE(c.request.quiet);
         EXPECT_FALSE(c.request.progress_window);
         EXPECT_FALSE(c.request.sbom);
         EXPECT_TRUE(c.request.manifest.utf8_code_page);
       }},
      {"cache options",
       {"--cache", "--cache-check=light", "--cache-dir", "{TEMP}\\c", "-o", "x.exe", "app"},
       [](const Command &c) {
         EXPECT_TRUE(c.request.cache);
         EXPECT_EQ(c.request.cache_check, ombrix::CacheCheck::light);
         EXPECT_EQ(c.request.cache_spec, "{TEMP}\\c");
       }},
      {"identity options; an empty text is kept (it leaves the field out)",
       {"--file-version", "1.2.3.4", "--description", "", "--execution-level=asInvoker", "-o", "x.exe", "app"},
       [](const Command &c) {
         ASSERT_TRUE(c.request.version.file_version.has_value());
         EXPECT_EQ(c.request.version.strings.at("FileDescription"), "");
         EXPECT_EQ(c.request.manifest.level, ombrix::ExecutionLevel::as_invoker);
       }},
      {"signing options",
       {"--sign-command", "signer {in}", "--sign-timeout=5", "--sign-all", "--require-signed", "-o", "x.exe", "app"},
       [](const Command &c) {
         EXPECT_EQ(c.request.sign_command, (std::vector<std::string>{"signer", "{in}"}));
         EXPECT_EQ(c.request.sign_timeout, std::chrono::seconds(5));
         EXPECT_TRUE(c.request.sign_all);
         EXPECT_TRUE(c.request.require_signed);
       }},
      {"the first --help wins over what follows",
       {"--help", "--frobnicate"},
       [](const Command &c) { EXPECT_EQ(c.action, Command::Action::help); }},
      {"--version", {"--version"}, [](const Command &c) { EXPECT_EQ(c.action, Command::Action::version); }},
      {"--list",
       {"--list", "a.exe"},
       [](const Command &c) {
         EXPECT_EQ(c.action, Command::Action::inspect);
         EXPECT_EQ(c.inspect_mode, "--list");
         EXPECT_EQ(c.inspect_exe, "a.exe");
       }},
      {"--extract with its folder",
       {"--extract=a.exe", "-o", "dir"},
       [](const Command &c) {
         EXPECT_EQ(c.action, Command::Action::inspect);
         EXPECT_EQ(c.inspect_mode, "--extract");
         EXPECT_EQ(c.request.output, "dir");
       }},
  };
  for (const Accepted &c : cases) {
    SCOPED_TRACE(c.label);
    c.check(parse(c.arguments));
  }
}

struct Refused {
  std::vector<std::string> arguments;
  const char *message;
};

TEST(CommandLineDeathTest, RefusesWithAUsageError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Refused cases[] = {
      {{"--frobnicate", "--help"}, "unknown option '--frobnicate'"},
      {{"--console=yes", "-o", "x.exe", "app"}, "unknown option '--console=yes'"},
      {{"--version=2"}, "unknown option '--version=2'"},
      {{"-o", "x.exe", "--"}, "no APP_DIR after --"},
      {{"-o", "x.exe", "a", "b"}, "more than one APP_DIR ('a' and 'b')"},
      {{"-o", "x.exe", "app", "--level"}, "--level needs a value"},
      {{"--level=0", "-o", "x.exe", "app"}, "--level must be a whole number from 1 to 22"},
      {{"--level", "3x", "-o", "x.exe", "app"}, "--level must be a whole number from 1 to 22"},
      {{"--main=", "-o", "x.exe", "app"}, "--main needs a file name"},
      {{"--cache-check=medium", "-o", "x.exe", "app"}, "--cache-check must be full or light"},
      {{"--file-version", "1.2.3", "-o", "x.exe", "app"}, "--file-version '1.2.3' is not four numbers"},
      {{"--dpi-awareness", "high", "-o", "x.exe", "app"}, "--dpi-awareness 'high' is not unaware"},
      {{"--sign-timeout", "5", "-o", "x.exe", "app"}, "--sign-timeout needs --sign-command"},
      {{"--sign-command", "s {in}", "--sign-timeout=0", "-o", "x.exe", "app"}, "--sign-timeout must be"},
      {{"--sign-all", "-o", "x.exe", "app"}, "--sign-all needs --sign-command"},
      {{"--extract", "a.exe"}, "--extract needs -o DIR"},
      {{"--sbom", "a.exe", "-o", "x"}, "--sbom takes no -o"},
      {{"--list", "a.exe", "app"}, "--list takes no APP_DIR ('app')"},
      {{"--list", "a.exe", "--extract", "b.exe"}, "--list and --extract cannot be combined"},
      {{"app"}, "no output given (-o OUTPUT.exe)"},
      {{"-o", "x.exe"}, "no APP_DIR given"},
  };
  for (const Refused &c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EXIT(parse(c.arguments), testing::ExitedWithCode(1),
                "ombrix-pack: error: " + literally(c.message) + ".*\nusage: ombrix-pack ");
  }
}

// The usage text names the forms that print it and the version, beside the options.
TEST(CommandLineTest, TheUsageListsHelpAndVersion) {
  ombrix::test::TempDir temp;
  const auto path = temp.path() / "usage.txt";
  std::FILE *file = std::fopen(path.string().c_str(), "wb");
  ASSERT_NE(file, nullptr);
  ombrix::cli::print_usage(file);
  std::fclose(file);
  const std::string text = ombrix::test::read_file(path);
  for (const char *line : {"  -h, --help         print this text and exit\n", "  --version          print the version",
                           "       ombrix-pack --version | --help\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

}  // namespace
