// Signing at pack time: the signing command's words, which files it is run on (by content, on
// copies), what a failing signer leaves (nothing), --require-signed and the unsigned count. The
// signer is Debian's osslsigncode with a throw-away certificate, behind a small sh script that
// logs each file it is given; the packer itself never runs a shell.
#include <gtest/gtest.h>

#include <map>

#include "packer/pack_error.h"
#include "packer/signing.h"
#include "tests/packer/test_support.h"
#include "tests/support/signer.h"

using namespace packer_test;
using ombrix::test::shell_word;
using ombrix::test::ThrowAwaySigner;

namespace {

TEST(SplitSignCommand, SplitsAsAShellWouldWithoutExpandingAnything) {
  const struct {
    const char *command;
    std::vector<std::string> words;
  } cases[] = {
      {"sign {in}", {"sign", "{in}"}},
      {"  sign\t-in {in}\n-out {out}  ", {"sign", "-in", "{in}", "-out", "{out}"}},
      {"sign 'a b' \"c d\" e\\ f {in}", {"sign", "a b", "c d", "e f", "{in}"}},
      {"sign '' \"\" {in}", {"sign", "", "", "{in}"}},
      {"sign 'it'\\''s' {in}", {"sign", "it's", "{in}"}},
      {"sign \"a\\\"b\\\\c\\$d\\`e\\x\" {in}", {"sign", "a\"b\\c$d`e\\x", "{in}"}},
      {"sign '$HOME;|&<>()`' {in}", {"sign", "$HOME;|&<>()`", "{in}"}},
      {"sign \\$HOME \\; {in}", {"sign", "$HOME", ";", "{in}"}},
      {"sign -n=\"My App\" --file={in}", {"sign", "-n=My App", "--file={in}"}},
      {"sign a\\\nb {in}", {"sign", "ab", "{in}"}},
      {"s*gn a~ a#x {in}", {"s*gn", "a~", "a#x", "{in}"}},
      {"sign '~' \\#x {in}", {"sign", "~", "#x", "{in}"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(ombrix::split_sign_command(c.command), c.words);
  }
  const struct {
    const char *command, *why;
  } refused[] = {
      {"", "names no program"},
      {"   ", "names no program"},
      {"sign in out", "has no {in}"},
      {"sign 'a {in}", "without its closing quote"},
      {"sign \"a {in}", "without its closing quote"},
      {"sign {in} \\", "lone backslash"},
      {"sign {in} | tee log", "unquoted '|'"},
      {"sign {in}; rm -rf x", "unquoted ';'"},
      {"sign {in} > log", "unquoted '>'"},
      {"sign $KEY {in}", "unquoted '$'"},
      {"sign `cat key` {in}", "unquoted '`'"},
      {"sign \"$KEY\" {in}", "unescaped '$' inside double quotes"},
      {"sign {in} &", "unquoted '&'"},
      {"(sign {in})", "unquoted '('"},
      {"sign {in} #comment", "unquoted '#'"},
      {"sign ~/key {in}", "unquoted '~'"},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.command);
    try {
      ombrix::split_sign_command(c.command);
      ADD_FAILURE() << "accepted";
    } catch (const ombrix::PackError &error) {
      EXPECT_NE(std::string(error.what()).find(c.why), std::string::npos) << error.what();
    }
  }
  EXPECT_EQ(ombrix::sign_command_words({"s", "-in={in}", "{out}{in}"}, "a b", "c'd"),
            (std::vector<std::string>{"s", "-in=a b", "c'da b"}));
}

// Every file's bytes below a folder, by relative path.
std::map<std::string, std::string> folder_bytes(const fs::path &folder) {
  std::map<std::string, std::string> bytes;
  for (const auto &entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) bytes[fs::relative(entry.path(), folder).string()] = read_file(entry.path());
  }
  return bytes;
}

class Signing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempDir("signer");
    signer_ = new ThrowAwaySigner(folder_->path());
    const RunResult made = run_program(signer_->make_command());
    ASSERT_EQ(made.status, 0) << made.err;
  }
  static void TearDownTestSuite() {
    delete signer_;
    delete folder_;
  }

  // An application of five code files and a data file: the main library; a plugin in a
  // subfolder whose name a shell would need quoted; a PE file under a data file's name; one signed
  // already; the data file.
  void SetUp() override {
    fs::create_directories(app_ / "plugins");
    fs::create_directories(app_ / "bin");
    fs::copy_file(fixture(Fixture::RunCode), app_ / "main.dll");
    fs::copy_file(fixture(Fixture::Other), app_ / "plugins" / plugin_name);
    fs::copy_file(fixture(Fixture::NoExport), app_ / "bin" / "helper.dat");
    const RunResult presigned =
        run_program({"osslsigncode", "sign", "-certs", signer_->certificate.string(), "-key", signer_->key.string(),
                     "-h", "sha256", "-in", fixture(Fixture::Other).string(), "-out", (app_ / "presigned.dll").string()});
    ASSERT_EQ(presigned.status, 0) << presigned.out << presigned.err;
    write_file(app_ / "notes.txt", "MZ, said the notes; but they are no PE file\n");
    before_ = folder_bytes(app_);
    fs::create_directories(out_);
  }

  // The signer through sh: it logs the name of each file it gets, then signs it.
  std::string logging_signer() const {
    return "sh -c " +
           shell_word("printf '%s\\n' \"${1##*/}\" >> " + shell_word(log_.string()) + " && exec " +
                      "osslsigncode sign -certs " + shell_word(signer_->certificate.string()) + " -key " +
                      shell_word(signer_->key.string()) + " -h sha256 -time 1700000000 -in \"$1\" -out \"$2\"") +
           " sh {in} {out}";
  }
  std::vector<std::string> signed_names() const {
    std::vector<std::string> names;
    if (!fs::exists(log_)) return names;
    const std::string text = read_file(log_);
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      names.push_back(text.substr(at, end - at));
    return names;
  }
  RunResult pack(const std::vector<std::string> &options, const fs::path &exe) const {
    std::vector<std::string> arguments = {"--level", "3"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.insert(arguments.end(), {"-o", exe.string(), app_.string()});
    return run_packer(arguments);
  }
  RunResult verify(const fs::path &file) const { return run_program(signer_->verify_command(file)); }
  // Nothing beside what the test put in the output folder: no exe, no copy, no folder.
  void expect_output_folder(const std::vector<std::string> &names) const {
    std::vector<std::string> found;
    for (const auto &entry : fs::directory_iterator(out_)) found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, names);
  }

  static inline TempDir *folder_ = nullptr;
  static inline ThrowAwaySigner *signer_ = nullptr;
  static inline const std::string plugin_name = "it's odd $name.dll";
  TempDir work_{"signing"};
  fs::path app_ = work_ / "app", out_ = work_ / "out", log_ = work_ / "signed.log";
  std::map<std::string, std::string> before_;
};

TEST_F(Signing, SignsEveryUnsignedPeByContentOnCopiesThenTheExe) {
  const fs::path exe = out_ / "app.exe";
  const RunResult run = pack({"--sign-command", logging_signer()}, exe);
  ASSERT_EQ(run.status, 0) << run.err;
  // Payload order, then the exe; not the signed library, not the data file.
  EXPECT_EQ(signed_names(), (std::vector<std::string>{"main.dll", "helper.dat", plugin_name, "app.exe"}));
  const RunResult verified = verify(exe);
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_NE(verified.out.find("Signature verification: ok"), std::string::npos) << verified.out;
  EXPECT_EQ(folder_bytes(app_), before_) << "the application folder changed";
  expect_output_folder({"app.exe"});
  EXPECT_NE(run.out.find("ombrix-pack: 0 of 5 code files unsigned (0 of 4 in the payload, the exe signed)\n"),
            std::string::npos)
      << run.out;

  // The same inputs and signer give the same bytes.
  const fs::path again = work_ / "again" / "app.exe";
  fs::create_directories(again.parent_path());
  ASSERT_EQ(pack({"--quiet", "--sign-command", logging_signer()}, again).status, 0);
  EXPECT_TRUE(read_file(again) == read_file(exe)) << "two packs of the same folder differ";

  // --sign-all signs the signed library too.
  fs::remove(log_);
  const fs::path all = work_ / "all" / "app.exe";
  fs::create_directories(all.parent_path());
  ASSERT_EQ(pack({"--quiet", "--sign-all", "--sign-command", logging_signer()}, all).status, 0);
  EXPECT_EQ(signed_names(),
            (std::vector<std::string>{"main.dll", "presigned.dll", "helper.dat", plugin_name, "app.exe"}));
  EXPECT_EQ(folder_bytes(app_), before_);
}

// Without signing: one line counts the unsigned code files (the signed library is not among
// them, the data file is no code file); --quiet prints nothing.
TEST_F(Signing, TheUnsignedCountLine) {
  const RunResult run = pack({}, out_ / "app.exe");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("ombrix-pack: 4 of 5 code files unsigned (3 of 4 in the payload, the exe unsigned); "
                         "Windows' app control may block unsigned code (see --sign-command)\n"),
            std::string::npos)
      << run.out;
  const RunResult quiet = pack({"--quiet"}, out_ / "quiet.exe");
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "");
}

TEST_F(Signing, RequireSignedRefusesUnsignedCodeAndNamesEveryFile) {
  const RunResult run = pack({"--require-signed"}, out_ / "app.exe");
  EXPECT_EQ(run.status, 1);
  for (const std::string &name : {std::string("main.dll"), "plugins/" + plugin_name, std::string("bin/helper.dat"),
                                  (out_ / "app.exe").string() + " (the exe"}) {
    EXPECT_NE(run.err.find("\n  " + name), std::string::npos) << name << "\n" << run.err;
  }
  EXPECT_EQ(run.err.find("presigned.dll"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("notes.txt"), std::string::npos) << run.err;
  expect_output_folder({});

  // Signed by the command, it passes.
  const RunResult signed_run = pack({"--require-signed", "--sign-command", logging_signer()}, out_ / "app.exe");
  EXPECT_EQ(signed_run.status, 0) << signed_run.err;
  expect_output_folder({"app.exe"});
}

// A signer that fails in any way ends the pack with status 1, its words and its output in the
// message; no exe (an older one stays as it was), no copy, and the application folder as it was.
TEST_F(Signing, AFailingSignerLeavesNothing) {
  const std::string sign_exe_only_fails =
      "sh -c " +
      shell_word("case \"$1\" in *.exe) echo no signing of exes today >&2; exit 4;; esac; exec osslsigncode sign "
                 "-certs " +
                 shell_word(signer_->certificate.string()) + " -key " + shell_word(signer_->key.string()) +
                 " -in \"$1\" -out \"$2\"") +
      " sh {in} {out}";
  const struct {
    const char *label;
    std::string command, message, output;
  } cases[] = {
      {"status", "false {in}", "signing 'main.dll' failed: it ended with status 1", "(the command printed nothing)"},
      {"status and output", "sh -c 'echo the key is locked >&2; echo on stdout; exit 3' sh {in}",
       "signing 'main.dll' failed: it ended with status 3", "the key is locked"},
      {"writes nothing", "true {in} {out}", "signing 'main.dll' failed: it wrote nothing to {out}", ""},
      {"not a PE", "sh -c 'echo text > \"$2\"' sh {in} {out}",
       "signing 'main.dll' failed: it wrote a file that is not a PE image", ""},
      {"unsigned PE", "cp {in} {out}", "signing 'main.dll' failed: it wrote a PE image without an Authenticode", ""},
      {"in place, unchanged", "touch {in}", "signing 'main.dll' failed: it wrote a PE image without an Authenticode",
       ""},
      {"in place, removed", "rm {in}", "signing 'main.dll' failed: it left no file at {in}", ""},
      {"no such program", "/nonexistent/ombrix-signer {in}", "signing 'main.dll' failed: it could not be started",
       ""},
      {"killed", "sh -c 'kill -KILL $$' sh {in}", "signing 'main.dll' failed: it was ended by signal 9", ""},
      {"the exe", sign_exe_only_fails, "signing '" + (out_ / "app.exe").string() + "' failed: it ended with status 4",
       "no signing of exes today"},
  };
  write_file(out_ / "app.exe", "the exe of an earlier pack");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    const RunResult run = pack({"--sign-command", c.command}, out_ / "app.exe");
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("ombrix-pack: error: " + c.message), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("\n  command: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.output), std::string::npos) << run.err;
    EXPECT_EQ(read_file(out_ / "app.exe"), "the exe of an earlier pack");
    expect_output_folder({"app.exe"});
    EXPECT_EQ(folder_bytes(app_), before_);
  }
  // With a relative output, {in} and {out} are still absolute: a signer that changes its folder
  // finds the copy (and fails only for not signing it).
  const RunResult relative = run_packer({"--level", "3", "--sign-command", "sh -c 'cd / && cp \"$1\" \"$2\"' sh {in} {out}",
                                         "-o", "app.exe", app_.string()},
                                        {}, out_);
  EXPECT_EQ(relative.status, 1);
  EXPECT_NE(relative.err.find("signing 'main.dll' failed: it wrote a PE image without an Authenticode"),
            std::string::npos)
      << relative.err;
  expect_output_folder({"app.exe"});
}

// A file of the folder replaced after it was checked, while an earlier file is being signed (by
// the signer itself here, so the timing is certain): by a link or by another file. Its copy is
// refused, never signed or packed.
TEST_F(Signing, AFileReplacedBeforeItsCopyIsRefused) {
  const fs::path plugin = app_ / "plugins" / plugin_name;
  const struct {
    const char *label;
    std::string replace, message;
  } cases[] = {
      {"a link", "ln -s /etc/hostname " + shell_word(plugin.string()), "is a symbolic link"},
      {"another file", "printf other > " + shell_word(plugin.string() + ".new") + " && mv " +
                           shell_word(plugin.string() + ".new") + " " + shell_word(plugin.string()),
       "changed after it was checked"},
  };
  const std::string original = read_file(plugin);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(log_);
    const std::string signer =
        "sh -c " +
        shell_word("case \"${1##*/}\" in main.dll) rm -f " + shell_word(plugin.string()) + " && " + c.replace +
                   ";; esac; exec osslsigncode sign -certs " + shell_word(signer_->certificate.string()) + " -key " +
                   shell_word(signer_->key.string()) + " -in \"$1\" -out \"$2\"") +
        " sh {in} {out}";
    const RunResult run = pack({"--sign-command", signer}, out_ / "app.exe");
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("ombrix-pack: error: 'plugins/" + plugin_name + "' " + c.message), std::string::npos)
        << run.err;
    expect_output_folder({});
    fs::remove(plugin);
    write_file(plugin, original);
  }
}

TEST_F(Signing, MalformedSigningOptionsAreUsageErrors) {
  const struct {
    std::vector<std::string> options;
    const char *message;
  } cases[] = {
      {{"--sign-command", "osslsigncode sign"}, "has no {in}"},
      {{"--sign-command", "sign {in} | tee"}, "unquoted '|'"},
      {{"--sign-all"}, "--sign-all needs --sign-command"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    const RunResult run = pack(c.options, out_ / "app.exe");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    expect_output_folder({});
  }
}

}  // namespace
