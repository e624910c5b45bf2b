#pragma once
// Code signing at pack time: the author's signing command, run on copies of the payload's PE
// files and on the exe, and the count of what stays unsigned.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "packer/tree/app_tree.h"

namespace ombrix {

// Splits a signing command into words as a POSIX shell splits a simple command, without a shell:
// blanks (space, tab, line feed) separate words; a backslash keeps the next character as it is
// (a backslash before a line feed joins the lines); '...' keeps everything up to the next quote;
// "..." keeps everything but a backslash before $ ` " \ or a line feed. Nothing is expanded,
// so what a shell would expand or treat as an operator is refused when it stands unquoted:
// $ ` ; & | < > ( ), and # or ~ at the start of a word (a comment, a home folder). Also refused: an empty command, an unterminated quote, a final lone
// backslash, and a command whose words hold no {in}. Throws PackError naming the problem.
std::vector<std::string> split_sign_command(const std::string &command);

// The words of the command for one file: every {in} in a word becomes in, every {out} out.
std::vector<std::string> sign_command_words(const std::vector<std::string> &command, const std::string &in,
                                            const std::string &out);

// True when some word of the command holds {out}: the signer writes a new file there, else it
// signs {in} in place.
bool sign_command_writes_out(const std::vector<std::string> &command);

// Why program, the first word of a signing command, would run through Windows' command
// interpreter, or "": a name ending in .bat or .cmd (any case, trailing dots and blanks left out,
// as Windows leaves them out) or cmd.exe itself (also "cmd"). cmd.exe reads the whole command
// line by rules of its own, so a payload file's name such as "x&ver&.dll" or "y%OS%z.dll" would
// run or expand as a command whatever the quoting. Both packers apply it to the same words.
std::string batch_program_problem(const std::string &program);

// A signing command ready to run: its words, the program they run, and its time limit.
struct SignCommand {
  std::vector<std::string> words;
  // On Windows the program's full path, found once as CreateProcessW finds a program (".exe"
  // added to a name without an extension; a name without a folder looked for in the packer's
  // folder, the current folder, the system folders and PATH), and then run by that path; on
  // Linux the first word, which posix_spawnp looks for in PATH.
  std::filesystem::path program;
  std::chrono::seconds timeout{600};
};

// The signing command for words (split_sign_command's) with a time limit. Throws PackError when
// the program is a batch file or cmd.exe (batch_program_problem, by the word on both packers and
// on Windows by what it is found as: "sign" that exists only as sign.cmd, say), or on Windows
// cannot be found; the message says to name a real executable.
SignCommand prepare_sign_command(const std::vector<std::string> &words, std::chrono::seconds timeout);

// A private folder beside the output for the copies being signed, made exclusively under a
// fresh name (".<output name>.<random>.sign.tmp"); the destructor removes it with everything in
// it, whatever the pack's outcome and however deep a signer left it (a warning on stderr names
// it when something stays). While it exists, SIGINT, SIGTERM and SIGHUP (Ctrl-C and Ctrl-Break
// on Windows) do not end the packer at once: a signer running is ended, the pack stops with a
// PackError at its next check (check_interrupted), and the folder goes; signal_that_interrupted
// then names the signal. Throws PackError when it cannot be made.
class SigningFolder {
 public:
  explicit SigningFolder(const std::filesystem::path &output);
  ~SigningFolder();
  SigningFolder(const SigningFolder &) = delete;
  SigningFolder &operator=(const SigningFolder &) = delete;

  // A new empty subfolder of the folder.
  std::filesystem::path make_place();

  // Runs command on a copy of source (a file of file_name, in a new subfolder of its own) and
  // returns the signed file, which the folder holds. source is read through an InputFile whose
  // identity must equal identity when one is given (a payload file that was checked), so a
  // file replaced since is refused. display names the file in messages. Throws PackError, with
  // the command's output (its last 8,000 bytes), when it cannot be started, ends with a status
  // other than 0 or by a signal, runs longer than its time limit (it is ended, with every process
  // it started that stayed in its process group or job), is interrupted, writes nothing, or leaves
  // a file that is not a PE image, carries no Authenticode signature, is not the same code as the
  // copy given (its image bytes, read_image_bytes, must be the copy's, followed by at most 7 zero
  // bytes that align the certificate table), or carries a signature that does not match it
  // (signature_match).
  std::filesystem::path sign(const SignCommand &command, const std::filesystem::path &source,
                             const std::string &file_name, const std::string &display,
                             const FileIdentity *identity = nullptr);

 private:
  std::filesystem::path path_;
  unsigned next_ = 0;
};

// Throws PackError when a signal (or Ctrl-C) reached the packer while a SigningFolder existed.
void check_interrupted();

// The signal that interrupted the pack (check_interrupted), or 0; on Windows 0 always.
int signal_that_interrupted();

// Whether file is a PE image whose Authenticode signature matches its bytes (signature_match).
bool carries_matching_signature(const std::filesystem::path &file);

// Signs the PE files among files (found by content: code_file_kind) without a matching
// signature (carries_matching_signature; all of them with sign_all), through folder, and points
// each signed file's source, size and identity at its signed copy; the application folder is
// never written. Files in payload order, each named in a failure's message.
void sign_payload_files(std::vector<AppFile> &files, const SignCommand &command, bool sign_all,
                        SigningFolder &folder);

// The displays of the PE files among files without a matching signature, in payload order.
std::vector<std::string> unsigned_code_files(const std::vector<AppFile> &files);

}  // namespace ombrix
