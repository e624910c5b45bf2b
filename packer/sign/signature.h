#pragma once
// What an exe's certificate table (Authenticode) says, read without verifying anything: a
// signature is reported, never judged (osslsigncode verify or signtool does that).
#include <cstdint>
#include <filesystem>
#include <istream>
#include <string>
#include <string_view>

#include "packer/pe/pe_image.h"

namespace ombrix {

// Whether the Authenticode signature a PE image carries was made for its bytes. Chain trust is
// the signer's and Windows' business; this is integrity alone: the first certificate-table entry
// must be a PKCS#7 SignedData whose encapsulated SpcIndirectDataContent holds a SHA-256 or SHA-1
// digest equal to that digest of the file's image bytes (read_image_bytes), and the table must
// end the file.
//   none          no certificate table (or not a PE image with a certificate directory)
//   damaged       a table outside the file, a first entry that is not a PKCS#7 SignedData, or
//                 one that cannot be walked
//   other_digest  a SignedData without an SpcIndirectDataContent of SHA-256 or SHA-1: not
//                 checked here, and so never taken as matching
//   differs       a digest that is not the file's (a byte changed after signing)
//   matches       the digest is the file's
enum class SignatureMatch { none, damaged, other_digest, differs, matches };
SignatureMatch signature_match(const std::filesystem::path &file);

// What --list says of an exe's signature: "none"; "damaged (...)"; otherwise its match, in
// words ("signed, its digest matches the file (the certificates are not verified here)",
// "signed, but its digest does not match the file (it counts as unsigned)" or "signed with a
// digest other than SHA-256 or SHA-1, not checked here (it counts as unsigned)") and ", signer: <subject>",
// the subject of the certificate that the first SignerInfo names by issuer and serial number, as
// "CN=..., O=..." in the order the certificate holds them ("signer: not named" when the table
// carries no such certificate).
std::string signature_state(const std::filesystem::path &exe);
// The same of an image held in a stream (a payload file --list has decoded).
std::string signature_state(std::istream &image);

// The signer of the bytes of one certificate table entry's content (the DER SignedData):
// "signed (not verified here), signer: <subject>", or "damaged (...)" when it cannot be walked.
std::string signer_subject_of(std::string_view der);

}  // namespace ombrix
