// A deterministic stand-in for a signing tool, for the packers' signing runs under Wine (where
// no Windows signer runs): "fake_signer <in> <out>" copies the PE image <in> to <out> with a
// certificate table appended that holds one WIN_CERTIFICATE of type PKCS_SIGNED_DATA (fixed,
// meaningless bytes: nothing verifies it), and says so on standard output. "fake_signer --fail
// <in>" says why not on standard error and exits with 5. A path starting with '/' is a Unix
// path (the Linux packer's), taken as below Wine's Z: drive.
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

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
  static const char content[] = "fake PKCS#7 signed data, the same every time";
  const unsigned length = 8 + sizeof content;
  const unsigned padded = (length + 7) & ~7u;
  image.resize(table + padded, 0);
  put_u32(image, table, length);
  image[table + 4] = 0x00;  // wRevision WIN_CERT_REVISION_2_0
  image[table + 5] = 0x02;
  image[table + 6] = 0x02;  // wCertificateType WIN_CERT_TYPE_PKCS_SIGNED_DATA
  image[table + 7] = 0x00;
  memcpy(&image[table + 8], content, sizeof content);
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
