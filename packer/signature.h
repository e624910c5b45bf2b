#pragma once
// What an exe's certificate table (Authenticode) says, read without verifying anything: a
// signature is reported, never judged (osslsigncode verify or signtool does that).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "packer/pe_image.h"

namespace ombrix {

// "none" without a certificate table; "damaged (...)" when the table lies outside the file or
// its first entry is not a PKCS#7 SignedData one can walk; otherwise "signed (not verified
// here), signer: <subject>", the subject of the certificate that the first SignerInfo names
// by issuer and serial number, as "CN=..., O=..." in the order the certificate holds them
// ("signer: not named" when the table carries no such certificate).
std::string signature_state(const std::filesystem::path &exe, const ImageLayoutInfo &layout, std::uint64_t file_size);

// The same for the bytes of one certificate table entry's content (the DER SignedData).
std::string signer_subject_of(std::string_view der);

}  // namespace ombrix
