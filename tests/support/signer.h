#pragma once
// A throw-away code-signing certificate for the signing tests: the commands that make it
// (openssl), sign with it and verify with it (Debian's osslsigncode). Each test runs them with its
// own process runner.
#include <filesystem>
#include <string>
#include <vector>

namespace ombrix::test {

namespace fs = std::filesystem;

struct ThrowAwaySigner {
  fs::path key, certificate;

  // The key and the certificate go into folder (made by make_command's run).
  explicit ThrowAwaySigner(const fs::path &folder);
  // openssl: a self-signed RSA certificate for code signing, valid for two days.
  std::vector<std::string> make_command() const;
  // The packer's --sign-command text for osslsigncode with a fixed signing time (so the same
  // file always gets the same signature), {in} to {out}.
  std::string sign_command() const;
  // osslsigncode verify against the certificate: status 0 and "Signature verification: ok" for a
  // file it signed.
  std::vector<std::string> verify_command(const fs::path &file) const;
};

// text as one word of a POSIX shell command: in single quotes, a quote in it as '\''.
std::string shell_word(const std::string &text);

}  // namespace ombrix::test
