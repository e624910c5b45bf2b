// Signing at pack time: the signing command's words and program (no batch file, no cmd.exe),
// which files it is run on (by content, on copies; a signature that no longer matches its file
// counts as none), what a signer must give back (the same code, signed), what a failing, hung or
// interrupted signer leaves (nothing), --require-signed and the unsigned count. The signer is
// Debian's osslsigncode with a throw-away certificate, behind a small sh script that logs each
// file it is given; the packer itself never runs a shell.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <map>
#include <thread>

#include "packer/base/pack_error.h"
#include "packer/sign/signing.h"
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
  for (const std::string &name : {std::string("main.dll"), "plugins\\" + plugin_name, std::string("bin\\helper.dat"),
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
      {"much output", "sh -c 'head -c 30000000 /dev/zero | tr \"\\000\" x; echo; echo the last line; exit 2' sh {in}",
       "signing 'main.dll' failed: it ended with status 2", "...\n"},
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
    // Only the last part of what a signer prints is read: the message stays short.
    EXPECT_LT(run.err.size(), 12000u) << c.label;
    if (std::string(c.label) == "much output") EXPECT_NE(run.err.find("x\n  the last line"), std::string::npos);
    EXPECT_EQ(read_file(out_ / "app.exe"), "the exe of an earlier pack");
    expect_output_folder({"app.exe"});
    EXPECT_EQ(folder_bytes(app_), before_);
  }
  // The message quotes every word, so a path the splitter cut at a space (an unquoted
  // C:/Program Files/...) shows as two words, and a quote inside a word reads back as one.
  const RunResult split = pack({"--sign-command", "sh -c 'exit 3' /opt/Program Files/signer \"it's\" {in}"},
                               out_ / "app.exe");
  EXPECT_EQ(split.status, 1) << split.err;
  EXPECT_NE(split.err.find("\n  command: 'sh' '-c' 'exit 3' '/opt/Program' 'Files/signer' 'it'\\''s' '/"),
            std::string::npos)
      << split.err;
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
    EXPECT_NE(run.err.find("ombrix-pack: error: 'plugins\\" + plugin_name + "' " + c.message), std::string::npos)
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

// Where cmd.exe would read the command line: a batch file by its name (trailing dots and blanks
// are dropped by Windows) and cmd.exe itself. The same words get the same verdict on both packers.
TEST(SignProgram, BatchFilesAndCmdAreRefusedByName) {
  for (const char *program : {"sign.cmd", "SIGN.BAT", "C:\\tools\\Sign.CmD", "/opt/tools/sign.bat", "sign.cmd.",
                              "sign.bat . .", "cmd", "CMD.EXE", "C:\\Windows\\System32\\cmd.exe", "cmd.exe. "}) {
    const std::string why = ombrix::batch_program_problem(program);
    EXPECT_NE(why.find("name a real executable"), std::string::npos) << program << ": " << why;
  }
  for (const char *program : {"signtool.exe", "osslsigncode", "C:\\tools\\sign.cmdx", "batch", "mycmd.exe",
                              "cmd.exe.sig", "/opt/cmd/sign", "C:\\cmd.exe\\sign.exe"}) {
    EXPECT_EQ(ombrix::batch_program_problem(program), "") << program;
  }
}

// A batch file as the signer (that would run on Linux: a script under a .cmd name) is refused
// before anything is done: it never runs, no exe, no signing folder, the folder untouched.
TEST_F(Signing, ABatchFileOrCmdSignerIsRefusedAndNeverRuns) {
  const fs::path marker = work_ / "the signer ran";
  for (const char *name : {"sign.cmd", "Sign.Bat", "cmd.exe"}) {
    SCOPED_TRACE(name);
    const fs::path script = work_ / name;
    write_file(script, "#!/bin/sh\ntouch " + shell_word(marker.string()) + "\n");
    fs::permissions(script, fs::perms::owner_all);
    const RunResult run = pack({"--sign-command", shell_word(script.string()) + " {in}"}, out_ / "app.exe");
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("ombrix-pack: error: --sign-command: '" + script.string() + "' is "), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("name a real executable"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(marker));
    expect_output_folder({});
    EXPECT_EQ(folder_bytes(app_), before_);
  }
}

// A signer that gives back other code, signed: another library for a payload file, an older exe
// for the exe. Its signature matches what it gave, but that is not the file it was given:
// status 1 naming the file, no exe (an earlier one stays as it was).
TEST_F(Signing, ASignerThatGivesBackOtherCodeEndsThePack) {
  const fs::path older = work_ / "older" / "app.exe";
  fs::create_directories(older.parent_path());
  ASSERT_EQ(pack({"--quiet", "--sign-command", logging_signer()}, older).status, 0);
  const std::string sign = "osslsigncode sign -certs " + shell_word(signer_->certificate.string()) + " -key " +
                           shell_word(signer_->key.string()) + " -h sha256";
  const struct {
    const char *label;
    std::string swap, display;
  } cases[] = {
      {"a payload file", "main.dll) exec " + sign + " -in " + shell_word(fixture(Fixture::Other).string()) +
                             " -out \"$2\";;",
       "main.dll"},
      {"the exe", "*.exe) cp " + shell_word(older.string()) + " \"$2\"; exit;;", (out_ / "app.exe").string()},
  };
  write_file(out_ / "app.exe", "the exe of an earlier pack");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    const std::string signer = "sh -c " +
                               shell_word("case \"${1##*/}\" in " + c.swap + " esac; exec " + sign +
                                          " -in \"$1\" -out \"$2\"") +
                               " sh {in} {out}";
    const RunResult run = pack({"--sign-command", signer}, out_ / "app.exe");
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("ombrix-pack: error: signing '" + c.display +
                           "' failed: it wrote a file that is not the code it was given"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(read_file(out_ / "app.exe"), "the exe of an earlier pack");
    expect_output_folder({"app.exe"});
  }
}

// One byte of a signed library changed after signing: its signature no longer matches it, so it
// counts as unsigned: --require-signed names it, --sign-command signs it again (and every PE of
// the result verifies), and --list says so of an exe in that state.
TEST_F(Signing, ASignatureThatNoLongerMatchesItsFileCountsAsUnsigned) {
  const fs::path broken = app_ / "presigned.dll";
  std::string bytes = read_file(broken);
  bytes[bytes.size() / 3] ^= 0x01;
  write_file(broken, bytes);
  ASSERT_NE(verify(broken).status, 0) << "the flipped byte left the signature valid";

  const RunResult required = pack({"--require-signed"}, out_ / "app.exe");
  EXPECT_EQ(required.status, 1);
  EXPECT_NE(required.err.find("\n  presigned.dll"), std::string::npos) << required.err;
  expect_output_folder({});

  const fs::path exe = out_ / "app.exe";
  const RunResult run = pack({"--require-signed", "--sign-command", logging_signer()}, exe);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(signed_names(),
            (std::vector<std::string>{"main.dll", "presigned.dll", "helper.dat", plugin_name, "app.exe"}));
  EXPECT_NE(run.out.find("ombrix-pack: 0 of 5 code files unsigned"), std::string::npos) << run.out;
  const fs::path extracted = work_ / "extracted";
  const RunResult extract = run_packer({"--extract", exe.string(), "-o", extracted.string()});
  ASSERT_EQ(extract.status, 0) << extract.err;
  int code_files = 0;
  for (const fs::path &file : {exe, extracted / "main.dll", extracted / "presigned.dll", extracted / "bin" / "helper.dat",
                               extracted / "plugins" / plugin_name}) {
    SCOPED_TRACE(file.string());
    const RunResult verified = verify(file);
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    EXPECT_NE(verified.out.find("Signature verification: ok"), std::string::npos) << verified.out;
    ++code_files;
  }
  EXPECT_EQ(code_files, 5);

  const RunResult listed = run_packer({"--list", exe.string()});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("\nsignature: signed, its digest matches the file (the certificates are not verified "
                            "here), signer: CN=Ombrix throw-away signer\n"),
            std::string::npos)
      << listed.out;
  std::string exe_bytes = read_file(exe);
  exe_bytes[exe_bytes.size() / 2] ^= 0x01;
  const fs::path tampered = work_ / "tampered.exe";
  write_file(tampered, exe_bytes);
  const RunResult tampered_list = run_packer({"--list", tampered.string()});
  EXPECT_NE(tampered_list.out.find("\nsignature: signed, but its digest does not match the file (it counts as "
                                   "unsigned), signer: CN=Ombrix throw-away signer\n"),
            std::string::npos)
      << tampered_list.out << tampered_list.err;
}

// A library signed with SHA-1 (the digest older signing set-ups still use) is checked with its
// own algorithm: as it came from the signer it counts as signed, one byte changed it counts as
// unsigned, as a SHA-256 signature does.
TEST_F(Signing, ASha1SignatureIsCheckedWithItsOwnDigest) {
  const fs::path sha1_signed = app_ / "sha1signed.dll";
  const RunResult signing =
      run_program({"osslsigncode", "sign", "-certs", signer_->certificate.string(), "-key", signer_->key.string(),
                   "-h", "sha1", "-in", fixture(Fixture::Other).string(), "-out", sha1_signed.string()});
  ASSERT_EQ(signing.status, 0) << signing.out << signing.err;
  ASSERT_EQ(verify(sha1_signed).status, 0) << "osslsigncode does not accept its own SHA-1 signature";

  const RunResult intact = pack({"--require-signed"}, out_ / "app.exe");
  EXPECT_EQ(intact.status, 1) << "the other code files are unsigned";
  EXPECT_NE(intact.err.find("\n  main.dll"), std::string::npos) << intact.err;
  EXPECT_EQ(intact.err.find("sha1signed.dll"), std::string::npos) << intact.err;

  std::string bytes = read_file(sha1_signed);
  bytes[bytes.size() / 3] ^= 0x01;
  write_file(sha1_signed, bytes);
  const RunResult flipped = pack({"--require-signed"}, out_ / "app.exe");
  EXPECT_EQ(flipped.status, 1);
  EXPECT_NE(flipped.err.find("\n  sha1signed.dll"), std::string::npos) << flipped.err;
  expect_output_folder({});
}

// Whether the process pid (a signer's child) is gone: no longer listed, or a zombie.
bool process_ended(const std::string &pid) {
  for (int i = 0; i < 500; ++i) {  // a killed process takes a moment to go
    const fs::path stat = "/proc/" + pid + "/stat";
    if (!fs::exists(stat)) return true;
    const std::string text = read_file(stat);
    const std::size_t close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A signer that never ends is ended at its time limit, with what it started: status 1, no exe,
// nothing left (the limit is 1 second, the signer's sleep 300).
TEST_F(Signing, AHungSignerIsEndedAtItsTimeLimit) {
  const fs::path pid_file = work_ / "sleep.pid";
  const std::string hung = "sh -c " + shell_word("sleep 300 & echo $! > " + shell_word(pid_file.string()) + "; wait") +
                           " sh {in}";
  write_file(out_ / "app.exe", "the exe of an earlier pack");
  const auto start = std::chrono::steady_clock::now();
  const RunResult run = pack({"--sign-timeout", "1", "--sign-command", hung}, out_ / "app.exe");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("signing 'main.dll' failed: it did not end within its time limit of 1 seconds "
                         "(--sign-timeout) and was ended"),
            std::string::npos)
      << run.err;
  EXPECT_LT(seconds, 120.0) << "the pack waited for the signer's sleep";
  std::printf("the hung signer's pack ended after %.2f seconds\n", seconds);
  EXPECT_EQ(read_file(out_ / "app.exe"), "the exe of an earlier pack");
  expect_output_folder({"app.exe"});
  ASSERT_TRUE(fs::exists(pid_file));
  std::string pid = read_file(pid_file);
  pid.erase(pid.find_last_not_of("\n") + 1);
  EXPECT_TRUE(process_ended(pid)) << "the signer's child " << pid << " still runs";

  for (const char *value : {"0", "-3", "ten", "31536001"}) {
    const RunResult bad = pack({"--sign-timeout", value, "--sign-command", logging_signer()}, out_ / "app.exe");
    EXPECT_EQ(bad.status, 1) << value;
    EXPECT_NE(bad.err.find("--sign-timeout must be a whole number of seconds"), std::string::npos) << bad.err;
  }
  const RunResult alone = pack({"--sign-timeout", "5"}, out_ / "app.exe");
  EXPECT_NE(alone.err.find("--sign-timeout needs --sign-command"), std::string::npos) << alone.err;
}

// SIGINT or SIGTERM while a signer runs (sent by the signer itself, so it surely arrives then):
// the signer and its child are ended, the signing folder goes, no exe; then the packer ends by
// that signal, as it would have without signing.
TEST_F(Signing, AnInterruptionWhileSigningLeavesNothing) {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    const fs::path pid_file = work_ / ("sleep-" + std::to_string(signal_number) + ".pid");
    const std::string interrupting =
        "sh -c " +
        shell_word("sleep 300 & echo $! > " + shell_word(pid_file.string()) + "; kill -" +
                   std::to_string(signal_number) + " $PPID; wait") +
        " sh {in}";
    const RunResult run = pack({"--sign-command", interrupting}, out_ / "app.exe");
    EXPECT_EQ(run.signal, signal_number) << run.status << "\n" << run.err;
    EXPECT_NE(run.err.find("the pack was interrupted (signal " + std::to_string(signal_number) + ")"),
              std::string::npos)
        << run.err;
    expect_output_folder({});
    EXPECT_EQ(folder_bytes(app_), before_);
    ASSERT_TRUE(fs::exists(pid_file));
    std::string pid = read_file(pid_file);
    pid.erase(pid.find_last_not_of("\n") + 1);
    EXPECT_TRUE(process_ended(pid)) << "the signer's child " << pid << " still runs";
  }
}

// A signer that leaves a tree in its folder deeper than a path can name (250 levels of 20
// characters) still signs; the signing folder goes with it.
TEST_F(Signing, WhateverASignerLeavesInTheSigningFolderGoes) {
  const std::string deep_signer =
      "sh -c " +
      shell_word("cd \"${1%/*}\" && perl -e 'for (1..250) { mkdir \"twenty_characters_x\" and chdir "
                 "\"twenty_characters_x\" or exit 9 } open(F, \">left\") or exit 9' && exec osslsigncode sign -certs " +
                 shell_word(signer_->certificate.string()) + " -key " + shell_word(signer_->key.string()) +
                 " -h sha256 -in \"$1\" -out \"$2\"") +
      " sh {in} {out}";
  const RunResult run = pack({"--sign-command", deep_signer}, out_ / "app.exe");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;
  expect_output_folder({"app.exe"});
}

// An SBOM file that cannot be made ends the pack before an exe is put in place: an earlier exe
// stays as it was, with and without signing, and nothing is left beside it.
TEST_F(Signing, AnSbomFileThatCannotBeWrittenLeavesTheEarlierExe) {
  write_file(out_ / "app.exe", "the exe of an earlier pack");
  for (const bool signing : {false, true}) {
    SCOPED_TRACE(signing ? "signing" : "not signing");
    std::vector<std::string> options = {"--sbom-out", "/proc/ombrix-test-sbom.json"};
    if (signing) options.insert(options.end(), {"--sign-command", logging_signer()});
    const RunResult run = pack(options, out_ / "app.exe");
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("/proc/"), std::string::npos) << run.err;
    EXPECT_EQ(read_file(out_ / "app.exe"), "the exe of an earlier pack");
    expect_output_folder({"app.exe"});
  }
  // Where it can be written, both files are.
  const RunResult run = pack({"--sbom-out", (out_ / "app.json").string()}, out_ / "app.exe");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(read_file(out_ / "app.json").find("CycloneDX"), std::string::npos);
  expect_output_folder({"app.exe", "app.json"});
}

}  // namespace
