/*
 * Finds the certificate table of an exe and words what it says about a signature, without checking
 * any cryptography. signature_state bounds the table against the file, reads it into memory and
 * passes the first entry's content to signer_subject_of. That walks the nested DER with one
 * DerReader per level, takes issuer and serial number from the first SignerInfo, and looks for the
 * certificate carrying both. name_text then turns that certificate's subject into text. Elements
 * are views into the caller's bytes, so these must outlive the walk; the results are strings of
 * their own.
 */
#include "packer/signature.h"

#include <cstdio>
#include <fstream>
#include <optional>
#include <vector>

#include "packer/bytes.h"
#include "packer/names.h"

namespace ombrix {

namespace {

// One DER element: its tag, its content and the whole encoding (tag and length included).
struct Element {
  unsigned char tag = 0;
  std::string_view content, whole;
};

// Reads DER elements one after another from bytes; every read checks the bounds.
class DerReader {
 public:
  explicit DerReader(std::string_view bytes) : bytes_(bytes) {}
  bool done() const { return bytes_.empty(); }
  // Nothing is consumed on failure, so done() stays false: a loop over done() must leave when this
  // returns nothing, or it would never end.
  std::optional<Element> next() {
    if (bytes_.size() < 2) return std::nullopt;
    const unsigned char tag = static_cast<unsigned char>(bytes_[0]);
    if ((tag & 0x1F) == 0x1F) return std::nullopt;  // multi-byte tags: none in these structures
    std::size_t length = static_cast<unsigned char>(bytes_[1]), header = 2;
    // Long form: the low seven bits count the length bytes that follow. 82 01 0A gives count 2,
    // length 266 and header 4. A count of 0 (indefinite length, not DER) and one above 4 are
    // refused.
    if (length & 0x80) {
      const std::size_t count = length & 0x7F;
      if (count == 0 || count > 4 || bytes_.size() < 2 + count) return std::nullopt;
      length = 0;
      for (std::size_t i = 0; i < count; ++i) length = length << 8 | static_cast<unsigned char>(bytes_[2 + i]);
      header += count;
    }
    // The subtraction cannot wrap, because at least header bytes are known to be there; adding
    // header to length instead would need its own overflow check.
    if (length > bytes_.size() - header) return std::nullopt;
    Element element{tag, bytes_.substr(header, length), bytes_.substr(0, header + length)};
    bytes_.remove_prefix(header + length);
    return element;
  }
  // The next element when it has this tag, else nothing (and nothing is consumed).
  std::optional<Element> next_if(unsigned char tag) {
    if (bytes_.empty() || static_cast<unsigned char>(bytes_[0]) != tag) return std::nullopt;
    return next();
  }

 private:
  std::string_view bytes_;
};

// A context tag means something only by its place: 0xA0 is the wrapped content in ContentInfo, the
// certificates in SignedData and the version in a certificate.
constexpr unsigned char der_integer = 0x02, der_oid = 0x06, der_sequence = 0x30, der_set = 0x31;
constexpr unsigned char der_context0 = 0xA0, der_context1 = 0xA1;

std::string oid_text(std::string_view oid) {
  static const struct {
    const char *der, *name;
  } known[] = {{"\x55\x04\x03", "CN"},
               {"\x55\x04\x06", "C"},
               {"\x55\x04\x07", "L"},
               {"\x55\x04\x08", "ST"},
               {"\x55\x04\x0A", "O"},
               {"\x55\x04\x0B", "OU"},
               {"\x55\x04\x05", "serialNumber"},
               {"\x2A\x86\x48\x86\xF7\x0D\x01\x09\x01", "emailAddress"}};
  // The table's strings end at their first zero byte, so an OID containing one could not be listed
  // here without an explicit length.
  for (const auto &k : known) {
    if (oid == std::string_view(k.der)) return k.name;
  }
  std::string text;
  unsigned long long value = 0;
  for (std::size_t i = 0; i < oid.size(); ++i) {
    const unsigned char b = static_cast<unsigned char>(oid[i]);
    // Seven bits per byte, high bit set on all but the last: 86 F7 0D gives 6 * 16384 + 119 * 128
    // + 13 = 113549.
    value = value << 7 | (b & 0x7F);
    if (b & 0x80) continue;
    if (text.empty()) {
      // The first number packs two arcs as 40 * first + second, with first at most 2: 42 becomes
      // "1.2", and 85 becomes "2.5".
      const unsigned long long first = value < 80 ? value / 40 : 2;
      text = std::to_string(first) + "." + std::to_string(value - 40 * first);
    } else {
      text += "." + std::to_string(value);
    }
    value = 0;
  }
  return text;
}

// A directory string: BMPString is UTF-16 big-endian, the others are taken as UTF-8 (ASCII
// for PrintableString and IA5String); control characters become '?'.
std::string string_text(const Element &value) {
  std::string text;
  if (value.tag == 0x1E) {
    std::u16string units;
    for (std::size_t i = 0; i + 1 < value.content.size(); i += 2) {
      units.push_back(static_cast<char16_t>(static_cast<unsigned char>(value.content[i]) << 8 |
                                            static_cast<unsigned char>(value.content[i + 1])));
    }
    text = utf16_to_utf8(units);
  } else {
    text = std::string(value.content);
  }
  // Bytes from 0x80 up stay, since they belong to UTF-8 sequences; a line break in a subject
  // cannot split the reported line.
  for (char &c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return text;
}

// A Name (SEQUENCE OF SET OF {type, value}) as "CN=..., O=...".
std::optional<std::string> name_text(std::string_view name) {
  DerReader sets(name);
  std::string text;
  while (!sets.done()) {
    const auto set = sets.next();
    if (!set || set->tag != der_set) return std::nullopt;
    DerReader pairs(set->content);
    while (!pairs.done()) {
      const auto pair = pairs.next();
      if (!pair || pair->tag != der_sequence) return std::nullopt;
      DerReader fields(pair->content);
      const auto type = fields.next_if(der_oid);
      // Any tag is accepted, because the string type varies between attributes; string_text tells
      // them apart.
      const auto value = fields.next();
      if (!type || !value) return std::nullopt;
      if (!text.empty()) text += ", ";
      text += oid_text(type->content) + "=" + string_text(*value);
    }
  }
  return text;
}

}  // namespace

std::string signer_subject_of(std::string_view der) {
  const std::string damaged = "damaged (its certificate table holds no PKCS#7 SignedData that can be read)";
  DerReader top(der);
  // Bytes after the outer SEQUENCE are ignored, so padding counted in the entry's length does no
  // harm.
  const auto content_info = top.next_if(der_sequence);
  if (!content_info) return damaged;
  DerReader info(content_info->content);
  const auto type = info.next_if(der_oid);
  const auto explicit_content = info.next_if(der_context0);
  if (!type || type->content != std::string_view("\x2A\x86\x48\x86\xF7\x0D\x01\x07\x02", 9) || !explicit_content) {
    return damaged;
  }
  DerReader outer(explicit_content->content);
  const auto signed_data = outer.next_if(der_sequence);
  if (!signed_data) return damaged;
  // These calls must keep the order of SignedData's fields. An optional field that is absent
  // consumes nothing, and the next call tries the same element; certificates may be missing, which
  // ends in "not named" rather than "damaged".
  DerReader fields(signed_data->content);
  const auto version = fields.next_if(der_integer);
  const auto digests = fields.next_if(der_set);
  const auto encapsulated = fields.next_if(der_sequence);
  const auto certificates = fields.next_if(der_context0);
  fields.next_if(der_context1);  // revocation lists, unused
  const auto signer_infos = fields.next_if(der_set);
  if (!version || !digests || !encapsulated || !signer_infos) return damaged;

  DerReader signers(signer_infos->content);
  const auto signer = signers.next_if(der_sequence);
  if (!signer) return damaged;
  DerReader signer_fields(signer->content);
  signer_fields.next_if(der_integer);
  // A signer identified in another way, such as by a key identifier, has no SEQUENCE here, so
  // issuer and serial stay empty and the result is "not named".
  const auto issuer_and_serial = signer_fields.next_if(der_sequence);
  std::optional<Element> issuer, serial;
  if (issuer_and_serial) {
    DerReader id(issuer_and_serial->content);
    issuer = id.next_if(der_sequence);
    serial = id.next_if(der_integer);
  }
  if (certificates && issuer && serial) {
    DerReader certs(certificates->content);
    while (!certs.done()) {
      const auto certificate = certs.next();
      if (!certificate) return damaged;
      // The set may also hold other certificate formats under other tags; they are passed over.
      if (certificate->tag != der_sequence) continue;
      DerReader cert(certificate->content);
      const auto tbs = cert.next_if(der_sequence);
      if (!tbs) continue;
      DerReader tbs_fields(tbs->content);
      // Left out in version 1 certificates, so its absence is no error.
      tbs_fields.next_if(der_context0);  // version
      const auto cert_serial = tbs_fields.next_if(der_integer);
      tbs_fields.next_if(der_sequence);  // signature algorithm
      const auto cert_issuer = tbs_fields.next_if(der_sequence);
      tbs_fields.next_if(der_sequence);  // validity
      const auto subject = tbs_fields.next_if(der_sequence);
      if (!cert_serial || !cert_issuer || !subject) continue;
      // Both are compared as encoded bytes: an issuer with the same text in another string type
      // does not match.
      if (cert_serial->content != serial->content || cert_issuer->whole != issuer->whole) continue;
      const auto text = name_text(subject->content);
      if (!text) return damaged;
      return "signed (not verified here), signer: " + *text;
    }
  }
  return "signed (not verified here), signer: not named";
}

std::string signature_state(const std::filesystem::path &exe, const ImageLayoutInfo &layout, std::uint64_t file_size) {
  constexpr std::uint32_t entry_header = 8;  // dwLength, wRevision, wCertificateType
  constexpr std::uint16_t pkcs_signed_data = 2;
  if (layout.certificate_offset == 0 && layout.certificate_size == 0) return "none";
  // The 64-bit sum keeps a large offset plus size from wrapping to a small number that would pass.
  // The minimum size also makes the header reads below stay inside the table.
  if (layout.certificate_size < entry_header ||
      std::uint64_t{layout.certificate_offset} + layout.certificate_size > file_size) {
    return "damaged (its certificate table lies outside the file)";
  }
  std::ifstream in(exe, std::ios::binary);
  std::string table(layout.certificate_size, '\0');
  in.seekg(layout.certificate_offset);
  in.read(table.data(), static_cast<std::streamsize>(table.size()));
  // A file that cannot be opened, or is shorter than file_size says, also ends here, since fewer
  // bytes arrive.
  if (static_cast<std::size_t>(in.gcount()) != table.size()) return "damaged (its certificate table cannot be read)";
  // The length includes the 8-byte header: an entry of 1,000 bytes passes on 992. Later entries
  // are not looked at.
  const std::uint32_t length = get32(table, 0);
  if (length < entry_header || length > table.size() || get16(table, 6) != pkcs_signed_data) {
    return "damaged (its certificate table's first entry is not a PKCS#7 signature)";
  }
  return signer_subject_of(std::string_view(table).substr(entry_header, length - entry_header));
}

}  // namespace ombrix
