#pragma once
// Code signing at pack time: the author's signing command, run on copies of the payload's PE
// files and on the exe, and the count of what stays unsigned.
#include <filesystem>
#include <string>
#include <vector>

#include "packer/app_tree.h"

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

// A private folder beside the output for the copies being signed, made exclusively under a
// fresh name (".<output name>.<random>.sign.tmp"); the destructor removes it with everything in
// it, whatever the pack's outcome. Throws PackError when it cannot be made.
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
  // the command's output, when it cannot be started, ends with a status other than 0 or by a
  // signal, writes nothing, or leaves a file that is not a PE image with an Authenticode
  // signature.
  std::filesystem::path sign(const std::vector<std::string> &command, const std::filesystem::path &source,
                             const std::string &file_name, const std::string &display,
                             const FileIdentity *identity = nullptr);

 private:
  std::filesystem::path path_;
  unsigned next_ = 0;
};

// Signs the PE files among files (found by content: code_file_kind) that carry no Authenticode
// signature, all of them with sign_all, through folder, and points each signed file's source,
// size and identity at its signed copy; the application folder is never written. Files in
// payload order, each named in a failure's message.
void sign_payload_files(std::vector<AppFile> &files, const std::vector<std::string> &command, bool sign_all,
                        SigningFolder &folder);

// The displays of the PE files among files without an Authenticode signature, in payload order.
std::vector<std::string> unsigned_code_files(const std::vector<AppFile> &files);

}  // namespace ombrix
