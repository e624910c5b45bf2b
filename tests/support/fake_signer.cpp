// A deterministic stand-in for a signing tool, for the packers' signing runs under Wine (where
// no Windows signer runs): "fake_signer <in> <out>" copies the PE image <in> to <out> with a
// certificate table appended that holds one WIN_CERTIFICATE of type PKCS_SIGNED_DATA: a PKCS#7
// SignedData whose SpcIndirectDataContent holds the SHA-256 Authenticode digest of <out> (so the
// packer takes it as a signature that matches), with no certificate and no signature value
// (nothing could verify who signed), and says so on standard output. "fake_signer --fail <in>"
// says why not on standard error and exits with 5. A path starting with '/' is a Unix path (the
// Linux packer's), taken as below Wine's Z: drive.
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/sha256.h"
#include "tests/support/windows_files.h"

static bool read_all(const std::wstring &path, std::vector<unsigned char> &bytes) {
  FILE *file = _wfopen(path.c_str(), L"rb");
  if (file == NULL) return false;
  unsigned char buffer[65536];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) bytes.insert(bytes.end(), buffer, buffer + got);
  fclose(file);
  return true;
}

static unsigned u32(const std::vector<unsigned char> &b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | (unsigned)b[at + 3] << 24;
}

static void put_u32(std::vector<unsigned char> &b, size_t at, unsigned value) {
  for (int i = 0; i < 4; i++) b[at + i] = (unsigned char)(value >> (8 * i));
}

// One DER element: tag, length, content.
static std::string der(unsigned char tag, const std::string &content) {
  std::string element(1, (char)tag);
  const size_t n = content.size();
  if (n < 0x80) {
    element += (char)n;
  } else if (n < 0x100) {
    element += "\x81";
    element += (char)n;
  } else {
    element += "\x82";
    element += (char)(n >> 8);
    element += (char)(n & 0xFF);
  }
  return element + content;
}

// The SignedData of an Authenticode signature over digest (SHA-256), with one SignerInfo that
// names no certificate the table carries.
static std::string signed_data(const unsigned char *digest) {
  const std::string sha256 = der(0x30, der(0x06, std::string("\x60\x86\x48\x01\x65\x03\x04\x02\x01", 9)) +
                                           std::string("\x05\x00", 2));
  const std::string image_data = der(0x30, der(0x06, "\x2B\x06\x01\x04\x01\x82\x37\x02\x01\x0F") + der(0x30, ""));
  const std::string indirect =
      der(0x30, image_data + der(0x30, sha256 + der(0x04, std::string((const char *)digest, SHA256_DIGEST_SIZE))));
  const std::string content = der(0x30, der(0x06, "\x2B\x06\x01\x04\x01\x82\x37\x02\x01\x04") + der(0xA0, indirect));
  const std::string issuer = der(0x30, der(0x31, der(0x30, der(0x06, "\x55\x04\x03") + der(0x0C, "fake_signer"))));
  const std::string signer = der(0x30, der(0x02, "\x01") + der(0x30, issuer + der(0x02, "\x01")) + sha256 +
                                           der(0x30, der(0x06, std::string("\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01", 9))) +
                                           der(0x04, "no signature value"));
  const std::string body = der(0x30, der(0x02, "\x01") + der(0x31, sha256) + content + der(0x31, signer));
  return der(0x30, der(0x06, std::string("\x2A\x86\x48\x86\xF7\x0D\x01\x07\x02", 9)) + der(0xA0, body));
}

int wmain(int argc, wchar_t **argv) {
  if (argc == 3 && wcscmp(argv[1], L"--fail") == 0) {
    fprintf(stderr, "fake_signer: the token is not present\n");
    return 5;
  }
  if (argc != 3) {
    fprintf(stderr, "usage: fake_signer <in> <out> | --fail <in>\n");
    return 2;
  }
  std::vector<unsigned char> image;
  if (!read_all(wine_path_of_unix_path(argv[1]), image) || image.size() < 0x40 || image[0] != 'M' || image[1] != 'Z') {
    fprintf(stderr, "fake_signer: %ls is not a PE image\n", argv[1]);
    return 3;
  }
  const size_t pe = u32(image, 0x3C);
  const size_t optional = pe + 24;
  const bool plus = image[optional] == 0x0B && image[optional + 1] == 0x02;
  const size_t security_entry = optional + (plus ? 112 : 96) + 8 * 4;
  if (security_entry + 8 > image.size() || u32(image, security_entry) != 0) {
    fprintf(stderr, "fake_signer: %ls has a certificate table already\n", argv[1]);
    return 3;
  }
  while (image.size() % 8 != 0) image.push_back(0);
  const size_t table = image.size();
  // The Authenticode digest: every byte before the table but the checksum and this entry.
  const size_t checksum = optional + 64;
  Sha256 sha;
  sha256_begin(&sha);
  sha256_add(&sha, image.data(), checksum);
  sha256_add(&sha, image.data() + checksum + 4, security_entry - checksum - 4);
  sha256_add(&sha, image.data() + security_entry + 8, table - security_entry - 8);
  unsigned char digest[SHA256_DIGEST_SIZE];
  sha256_end(&sha, digest);
  const std::string content = signed_data(digest);
  const unsigned length = 8 + (unsigned)content.size();
  const unsigned padded = (length + 7) & ~7u;
  image.resize(table + padded, 0);
  put_u32(image, table, length);
  image[table + 4] = 0x00;  // wRevision WIN_CERT_REVISION_2_0
  image[table + 5] = 0x02;
  image[table + 6] = 0x02;  // wCertificateType WIN_CERT_TYPE_PKCS_SIGNED_DATA
  image[table + 7] = 0x00;
  memcpy(&image[table + 8], content.data(), content.size());
  put_u32(image, security_entry, (unsigned)table);
  put_u32(image, security_entry + 4, padded);
  FILE *out = _wfopen(wine_path_of_unix_path(argv[2]).c_str(), L"wb");
  if (out == NULL || fwrite(image.data(), 1, image.size(), out) != image.size() || fclose(out) != 0) {
    fprintf(stderr, "fake_signer: cannot write %ls\n", argv[2]);
    return 4;
  }
  printf("fake_signer: signed %ls\n", argv[2]);
  return 0;
}
