#include "tests/support/signer.h"

namespace ombrix::test {

ThrowAwaySigner::ThrowAwaySigner(const fs::path &folder)
    : key(folder / "signer-key.pem"), certificate(folder / "signer-cert.pem") {}

std::vector<std::string> ThrowAwaySigner::make_command() const {
  return {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(),
          "-out", certificate.string(), "-days", "2", "-subj", "/CN=Ombrix throw-away signer",
          "-addext", "extendedKeyUsage=codeSigning"};
}

std::string ThrowAwaySigner::sign_command() const {
  return "osslsigncode sign -certs " + shell_word(certificate.string()) + " -key " + shell_word(key.string()) +
         " -h sha256 -time 1700000000 -in {in} -out {out}";
}

std::vector<std::string> ThrowAwaySigner::verify_command(const fs::path &file) const {
  return {"osslsigncode", "verify", "-CAfile", certificate.string(), "-in", file.string()};
}

std::string shell_word(const std::string &text) {
  std::string word = "'";
  for (char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

}  // namespace ombrix::test
