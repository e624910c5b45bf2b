/*
 * Recognises a licence by its wording. The text is folded to lower-case words with single spaces,
 * each row of a fixed table is tested against it, and an identifier is returned only when exactly
 * one row fits. The file variant loads a bounded piece of the file and passes it to the text
 * variant.
 */
#include "packer/sbom/licence_text.h"

#include <vector>

#include "packer/base/file_io.h"

namespace ombrix {

namespace {

// Phrases are compared with folded text, so they must be written folded too: "version 2.0" has to
// be "version 2 0", or the row can never match.
struct KnownLicence {
  const char *id;
  std::vector<const char *> phrases;  // all of them, normalised
  const char *unless = nullptr;       // a phrase that makes it another licence
};

// The BSD-3-Clause text also holds both BSD-2-Clause phrases. Without the unless phrase on the
// shorter licence both rows would match, and the result would be "".
const std::vector<KnownLicence> &known_licences() {
  static const std::vector<KnownLicence> table = {
      {"MIT",
       {"permission is hereby granted free of charge to any person obtaining a copy",
        "the above copyright notice and this permission notice shall be included"}},
      {"ISC",
       {"permission to use copy modify and or distribute this software for any purpose with or without fee is "
        "hereby granted"}},
      {"BSD-3-Clause",
       {"redistribution and use in source and binary forms with or without modification are permitted",
        "endorse or promote products derived from this software"},
       "all advertising materials mentioning features"},
      {"BSD-2-Clause",
       {"redistribution and use in source and binary forms with or without modification are permitted",
        "redistributions in binary form must reproduce the above copyright notice"},
       "endorse or promote products derived from this software"},
      {"Apache-2.0", {"apache license version 2 0 january 2004"}},
      {"MPL-2.0", {"mozilla public license version 2 0"}},
      {"Zlib",
       {"altered source versions must be plainly marked as such and must not be misrepresented as being the "
        "original software"}},
      {"BSL-1.0", {"boost software license version 1 0"}},
      {"GPL-2.0-only", {"gnu general public license version 2 june 1991"}},
      {"GPL-3.0-only", {"gnu general public license version 3 29 june 2007"}},
      {"LGPL-2.1-only", {"gnu lesser general public license version 2 1 february 1999"}},
      {"LGPL-3.0-only", {"gnu lesser general public license version 3 29 june 2007"}},
  };
  return table;
}

std::string normalised(std::string_view text) {
  // The leading space lets holds() find a phrase at the very start and keeps out.back() valid on
  // empty input. "Version 2.0" becomes " version 2 0 ".
  std::string out = " ";
  for (const char c : text) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (letter) {
      out += c;
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (out.back() != ' ') {
      out += ' ';
    }
  }
  if (out.back() != ' ') out += ' ';
  return out;
}

// A whole-word match: the phrase with a space on either side.
bool holds(const std::string &text, const char *phrase) {
  // The spaces stop a phrase ending in "1 0" from matching "1 05".
  return text.find(std::string(" ") + phrase + " ") != std::string::npos;
}

}  // namespace

std::string spdx_licence_of_text(std::string_view text) {
  const std::string folded = normalised(text);
  std::string found;
  for (const KnownLicence &licence : known_licences()) {
    bool all = !licence.unless || !holds(folded, licence.unless);
    for (const char *phrase : licence.phrases) all = all && holds(folded, phrase);
    if (!all) continue;
    // A second match, as in a file that joins the MIT and Zlib texts, leaves no single answer.
    if (!found.empty()) return "";
    found = licence.id;
  }
  return found;
}

std::string spdx_licence_of_file(const std::filesystem::path &file) {
  constexpr std::size_t max_text = 1u << 20;
  InputFile in;
  std::string why;
  if (!in.open(file, why)) return "";
  std::string text(max_text, '\0');
  std::size_t size = 0;
  // A read may give fewer bytes than asked for, so this repeats until the buffer is full or a read
  // returns zero or less; the bytes gathered by then are still examined.
  for (long long got; size < max_text && (got = in.read(&text[size], max_text - size)) > 0;) {
    size += static_cast<std::size_t>(got);
  }
  text.resize(size);
  return spdx_licence_of_text(text);
}

}  // namespace ombrix
