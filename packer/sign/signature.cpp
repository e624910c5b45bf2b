/*
 * Tells whether a signed executable's embedded signature still fits its bytes, and names the
 * signer. The certificate table located by the layout gives a DER blob; bounded readers walk it to
 * the signer's certificate and to the signed digest, which is then compared with a hash computed
 * over the file's image bytes. Both signature_match and signature_state go through
 * signature_verdict, while signer_subject_of does only the DER part. No certificate chain or
 * signature value is checked. The parsed elements are views into the DER bytes, so those bytes
 * must outlive them.
 */
#include "packer/sign/signature.h"

#include <cstdio>
#include <fstream>
#include <optional>
#include <vector>

#include "common/sha256.h"
#include "packer/base/sha1.h"
#include "packer/base/bytes.h"
#include "packer/tree/names.h"

namespace ombrix {

namespace {

// One DER element: its tag, its content and the whole encoding (tag and length included).
struct Element {
  unsigned char tag = 0;
  // Both are views into the reader's input and copy nothing.
  std::string_view content, whole;
};

// Reads DER elements one after another from bytes; every read checks the bounds.
class DerReader {
 public:
  explicit DerReader(std::string_view bytes) : bytes_(bytes) {}
  bool done() const { return bytes_.empty(); }
  // Nothing is consumed when this fails, so done() stays false: a loop on done() has to stop on an
  // empty result or it would never end.
  std::optional<Element> next() {
    if (bytes_.size() < 2) return std::nullopt;
    const unsigned char tag = static_cast<unsigned char>(bytes_[0]);
    if ((tag & 0x1F) == 0x1F) return std::nullopt;  // multi-byte tags: none in these structures
    std::size_t length = static_cast<unsigned char>(bytes_[1]), header = 2;
    // Long form: the low seven bits count the length bytes that follow. 82 01 0A gives count 2,
    // length 0x010A = 266 and header 4. A count of 0 is the indefinite form, which DER forbids,
    // and at most 4 bytes keep length from overflowing.
    if (length & 0x80) {
      const std::size_t count = length & 0x7F;
      if (count == 0 || count > 4 || bytes_.size() < 2 + count) return std::nullopt;
      length = 0;
      for (std::size_t i = 0; i < count; ++i) length = length << 8 | static_cast<unsigned char>(bytes_[2 + i]);
      header += count;
    }
    // The subtraction cannot wrap, as the checks above have shown that the whole header is
    // present.
    if (length > bytes_.size() - header) return std::nullopt;
    Element element{tag, bytes_.substr(header, length), bytes_.substr(0, header + length)};
    bytes_.remove_prefix(header + length);
    return element;
  }
  // The next element when it has this tag, else nothing (and nothing is consumed).
  std::optional<Element> next_if(unsigned char tag) {
    // An absent optional field leaves the reader in place for the next one. An empty result can
    // also mean that the tag fits but the element is damaged, so required fields must be tested by
    // the caller.
    if (bytes_.empty() || static_cast<unsigned char>(bytes_[0]) != tag) return std::nullopt;
    return next();
  }

 private:
  // The part not yet read; next() shortens it from the front.
  std::string_view bytes_;
};

constexpr unsigned char der_integer = 0x02, der_octet_string = 0x04, der_oid = 0x06, der_sequence = 0x30, der_set = 0x31;
constexpr unsigned char der_context0 = 0xA0, der_context1 = 0xA1;

// Gives the short name of a known attribute type, else the dotted number, so an unknown type still
// shows up in the signer's text. The argument is the OID's content without tag and length.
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
  for (const auto &k : known) {
    if (oid == std::string_view(k.der)) return k.name;
  }
  std::string text;
  unsigned long long value = 0;
  for (std::size_t i = 0; i < oid.size(); ++i) {
    const unsigned char b = static_cast<unsigned char>(oid[i]);
    // Each byte carries seven bits of a number, and a set high bit says that more follow: 86 48
    // gives 6 * 128 + 72 = 840.
    value = value << 7 | (b & 0x7F);
    if (b & 0x80) continue;
    if (text.empty()) {
      // The first two numbers share one value, 40 * first + second, where first is at most 2. So
      // 0x2A = 42 gives 1.2 and 0x55 = 85 gives 2.5; from 80 on, first stays 2 because its second
      // number may exceed 39.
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
    // Takes two bytes per unit, so 00 41 becomes 'A'; an odd last byte is left out.
    for (std::size_t i = 0; i + 1 < value.content.size(); i += 2) {
      units.push_back(static_cast<char16_t>(static_cast<unsigned char>(value.content[i]) << 8 |
                                            static_cast<unsigned char>(value.content[i + 1])));
    }
    text = utf16_to_utf8(units);
  } else {
    text = std::string(value.content);
  }
  // Runs after the conversion and keeps line breaks out of the text. Going byte by byte is fine
  // for UTF-8, as the bytes of its multi-byte characters are all 0x80 or higher.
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
      const auto value = fields.next();
      if (!type || !value) return std::nullopt;
      if (!text.empty()) text += ", ";
      text += oid_text(type->content) + "=" + string_text(*value);
    }
  }
  return text;
}

}  // namespace

namespace {

const std::string damaged_signed_data = "damaged (its certificate table holds no PKCS#7 SignedData that can be read)";

// The fields of a SignedData that the walks below need; nothing when der is no ContentInfo of
// type signedData whose SignedData starts as RFC 2315 has it.
struct SignedDataFields {
  // In a returned value encapsulated and signer_infos are always set, and callers dereference them
  // unchecked; certificates may be missing.
  std::optional<Element> encapsulated, certificates, signer_infos;
};
std::optional<SignedDataFields> signed_data_fields(std::string_view der) {
  // Only the first element is read, so padding after the ContentInfo in the table entry does no
  // harm.
  DerReader top(der);
  const auto content_info = top.next_if(der_sequence);
  if (!content_info) return std::nullopt;
  DerReader info(content_info->content);
  const auto type = info.next_if(der_oid);
  const auto explicit_content = info.next_if(der_context0);
  if (!type || type->content != std::string_view("\x2A\x86\x48\x86\xF7\x0D\x01\x07\x02", 9) || !explicit_content) {
    return std::nullopt;
  }
  DerReader outer(explicit_content->content);
  const auto signed_data = outer.next_if(der_sequence);
  if (!signed_data) return std::nullopt;
  DerReader fields(signed_data->content);
  const auto version = fields.next_if(der_integer);
  const auto digests = fields.next_if(der_set);
  SignedDataFields result;
  result.encapsulated = fields.next_if(der_sequence);
  result.certificates = fields.next_if(der_context0);
  // The step is still needed: if the field is present and not consumed, the next read would meet
  // its tag and find no signer infos.
  fields.next_if(der_context1);  // revocation lists, unused
  result.signer_infos = fields.next_if(der_set);
  if (!version || !digests || !result.encapsulated || !result.signer_infos) return std::nullopt;
  return result;
}

// The digest an Authenticode SignedData signs: the encapsulated content must be a
// SpcIndirectDataContent (1.3.6.1.4.1.311.2.1.4), whose messageDigest is a DigestInfo
// { AlgorithmIdentifier, OCTET STRING }. Nothing when it is not that.
struct SignedDigest {
  std::string_view algorithm, digest;  // the algorithm's OID content, the digest's bytes
};
std::optional<SignedDigest> signed_digest(const SignedDataFields &fields) {
  DerReader encapsulated(fields.encapsulated->content);
  const auto type = encapsulated.next_if(der_oid);
  const auto explicit_content = encapsulated.next_if(der_context0);
  if (!type || type->content != std::string_view("\x2B\x06\x01\x04\x01\x82\x37\x02\x01\x04", 10) ||
      !explicit_content) {
    return std::nullopt;
  }
  DerReader outer(explicit_content->content);
  const auto indirect = outer.next_if(der_sequence);
  if (!indirect) return std::nullopt;
  DerReader indirect_fields(indirect->content);
  // Its content is not used, but it must be consumed to reach the digest info behind it.
  const auto data = indirect_fields.next_if(der_sequence);  // SpcAttributeTypeAndOptionalValue
  const auto digest_info = indirect_fields.next_if(der_sequence);
  if (!data || !digest_info) return std::nullopt;
  DerReader digest_fields(digest_info->content);
  const auto algorithm = digest_fields.next_if(der_sequence);
  const auto digest = digest_fields.next_if(der_octet_string);
  if (!algorithm || !digest) return std::nullopt;
  DerReader algorithm_fields(algorithm->content);
  const auto oid = algorithm_fields.next_if(der_oid);
  if (!oid) return std::nullopt;
  return SignedDigest{oid->content, digest->content};
}

// "signer: <subject>" as signer_subject_of describes it, or nothing when the walk meets damage.
std::optional<std::string> signer_text(const SignedDataFields &fields) {
  // Only the first signer is described; an empty set counts as damage.
  DerReader signers(fields.signer_infos->content);
  const auto signer = signers.next_if(der_sequence);
  if (!signer) return std::nullopt;
  DerReader signer_fields(signer->content);
  signer_fields.next_if(der_integer);
  const auto issuer_and_serial = signer_fields.next_if(der_sequence);
  std::optional<Element> issuer, serial;
  if (issuer_and_serial) {
    DerReader id(issuer_and_serial->content);
    issuer = id.next_if(der_sequence);
    serial = id.next_if(der_integer);
  }
  // A signer identified in another way than by issuer and serial, or one whose certificate is not
  // included, is not damage: it ends as "not named" below.
  if (fields.certificates && issuer && serial) {
    DerReader certs(fields.certificates->content);
    while (!certs.done()) {
      const auto certificate = certs.next();
      if (!certificate) return std::nullopt;
      // The set may also hold other kinds of certificate under other tags; these are passed over.
      if (certificate->tag != der_sequence) continue;
      DerReader cert(certificate->content);
      const auto tbs = cert.next_if(der_sequence);
      if (!tbs) continue;
      DerReader tbs_fields(tbs->content);
      // Version 1 certificates leave this field out, and the reader then already stands at the
      // serial number.
      tbs_fields.next_if(der_context0);  // version
      const auto cert_serial = tbs_fields.next_if(der_integer);
      tbs_fields.next_if(der_sequence);  // signature algorithm
      const auto cert_issuer = tbs_fields.next_if(der_sequence);
      tbs_fields.next_if(der_sequence);  // validity
      const auto subject = tbs_fields.next_if(der_sequence);
      if (!cert_serial || !cert_issuer || !subject) continue;
      // A serial is unique only within its issuer, so both must agree. The issuers are compared as
      // encoded bytes, tag and length included.
      if (cert_serial->content != serial->content || cert_issuer->whole != issuer->whole) continue;
      const auto text = name_text(subject->content);
      if (!text) return std::nullopt;
      return "signer: " + *text;
    }
  }
  return "signer: not named";
}

// The first certificate-table entry's content (the DER SignedData) of the file layout describes,
// or why there is none to read: "none", or a "damaged (...)" text.
bool first_certificate(std::istream &in, const AuthenticodeLayout &layout, std::string &der, std::string &why) {
  constexpr std::uint32_t entry_header = 8;  // dwLength, wRevision, wCertificateType
  constexpr std::uint16_t pkcs_signed_data = 2;
  if (layout.table_size == 0) {
    why = "none";
    return false;
  }
  // Checked before the buffer is allocated, so a size beyond the file's end never decides how much
  // memory is taken.
  if (layout.table_size < entry_header || layout.table_offset + layout.table_size > layout.file_size) {
    why = "damaged (its certificate table lies outside the file)";
    return false;
  }
  std::string table(layout.table_size, '\0');
  // Earlier reads may have left the stream in a failed state, in which seekg and read would do
  // nothing.
  in.clear();
  in.seekg(static_cast<std::streamoff>(layout.table_offset));
  in.read(table.data(), static_cast<std::streamsize>(table.size()));
  if (static_cast<std::size_t>(in.gcount()) != table.size()) {
    why = "damaged (its certificate table cannot be read)";
    return false;
  }
  // The entry's length counts its own 8-byte header: 1000 means 992 bytes of DER. The check below
  // keeps the subtraction from wrapping and the entry inside the table.
  const std::uint32_t length = get32(table, 0);
  if (length < entry_header || length > table.size() || get16(table, 6) != pkcs_signed_data) {
    why = "damaged (its certificate table's first entry is not a PKCS#7 signature)";
    return false;
  }
  der = table.substr(entry_header, length - entry_header);
  return true;
}

// The content bytes of the OIDs, without tag and length, so that they compare directly with
// SignedDigest::algorithm.
const std::string_view sha256_oid("\x60\x86\x48\x01\x65\x03\x04\x02\x01", 9);
const std::string_view sha1_oid("\x2b\x0e\x03\x02\x1a", 5);

// Whether digest is the SHA-256 or SHA-1 (as algorithm names it) of the file's image bytes; the
// table must end the file, as signers put it and as Windows expects it.
bool digest_matches(std::istream &file, const AuthenticodeLayout &layout, std::string_view algorithm,
                    std::string_view digest) {
  // A table at 1000 with 200 bytes needs a file of exactly 1200; with bytes appended after it, the
  // verdict is "differs" without hashing.
  if (layout.table_offset + layout.table_size != layout.file_size) return false;
  std::string computed;
  // Anything but SHA-256 is hashed as SHA-1 below, so the caller must first rule out other
  // algorithms. A failed read counts as no match.
  if (algorithm == sha256_oid) {
    Sha256 sha;
    sha256_begin(&sha);
    if (!read_image_bytes(file, layout, [&](const char *data, std::size_t size) { sha256_add(&sha, data, size); })) {
      return false;
    }
    unsigned char bytes[SHA256_DIGEST_SIZE];
    sha256_end(&sha, bytes);
    computed.assign(reinterpret_cast<const char *>(bytes), sizeof bytes);
  } else {
    Sha1 sha;
    if (!read_image_bytes(file, layout, [&](const char *data, std::size_t size) { sha.add(data, size); })) return false;
    const Sha1Digest bytes = sha.finish();
    computed.assign(reinterpret_cast<const char *>(bytes.data()), bytes.size());
  }
  // Lengths are compared too, so a shortened digest never matches.
  return computed == digest;
}

// The verdict on file's signature, and the signer's text when it has one.
SignatureMatch signature_verdict(std::istream &file, std::string &text) {
  AuthenticodeLayout layout;
  if (!read_authenticode_layout(file, layout)) {
    text = "none";
    return SignatureMatch::none;
  }
  // Must live to the end of the function, since fields and digest point into it.
  std::string der;
  if (!first_certificate(file, layout, der, text)) {
    return text == "none" ? SignatureMatch::none : SignatureMatch::damaged;
  }
  const auto fields = signed_data_fields(der);
  const auto signer = fields ? signer_text(*fields) : std::nullopt;
  if (!signer) {
    text = damaged_signed_data;
    return SignatureMatch::damaged;
  }
  text = *signer;
  const auto digest = signed_digest(*fields);
  // A signed content of another type lands here as well, not only an unknown algorithm.
  if (!digest || (digest->algorithm != sha256_oid && digest->algorithm != sha1_oid)) return SignatureMatch::other_digest;
  return digest_matches(file, layout, digest->algorithm, digest->digest) ? SignatureMatch::matches
                                                                         : SignatureMatch::differs;
}

}  // namespace

// Works on the DER alone and has no file to hash, so its text makes no claim about a match.
std::string signer_subject_of(std::string_view der) {
  const auto fields = signed_data_fields(der);
  const auto signer = fields ? signer_text(*fields) : std::nullopt;
  return signer ? "signed (not verified here), " + *signer : damaged_signed_data;
}

SignatureMatch signature_match(const std::filesystem::path &file) {
  std::ifstream in(file, std::ios::binary);
  std::string text;
  return signature_verdict(in, text);
}

std::string signature_state(const std::filesystem::path &exe) {
  std::ifstream in(exe, std::ios::binary);
  return signature_state(in);
}

std::string signature_state(std::istream &image) {
  std::string text;
  // For none and damaged, text is already the whole answer; for the other verdicts it holds only
  // the signer part, which goes behind the explanation.
  switch (signature_verdict(image, text)) {
    case SignatureMatch::none:
    case SignatureMatch::damaged:
      return text;
    case SignatureMatch::matches:
      return "signed, its digest matches the file (the certificates are not verified here), " + text;
    case SignatureMatch::differs:
      return "signed, but its digest does not match the file (it counts as unsigned), " + text;
    case SignatureMatch::other_digest:
      return "signed with a digest other than SHA-256 or SHA-1, not checked here (it counts as unsigned), " + text;
  }
  return text;
}

}  // namespace ombrix
