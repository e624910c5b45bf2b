/*
 * Turns an application's description and the records of its payload files into one CycloneDX JSON
 * document, and checks the licence expression, security contact and SOURCE_DATE_EPOCH values that
 * such a document can carry. sbom_json drives a small writer whose depth and comma state is shared
 * by the helpers it is passed to, so calls must come in output order and each open needs its
 * close. The application is written first, then the components, then the dependency edges that
 * refer to them by bom-ref. The serial number comes last, because it is computed from the finished
 * text.
 */
#include "packer/sbom/sbom.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "packer/tree/names.h"
#include "packer/base/pack_error.h"
#include "packer/sbom/sbom_uuid.h"

namespace ombrix {

namespace {

// A JSON string: quotes, backslashes and control characters escaped, everything else (UTF-8)
// as it is.
std::string quoted(const std::string &text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass the test for
    // control characters; as unsigned it is copied unchanged.
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", u);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Two digits per byte, high half first, so 0x0A gives "0a" and the result has 64 characters.
std::string hex(const std::array<unsigned char, 32> &digest) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char b : digest) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// A missing key and an empty value both come back as "", so callers need one test to decide on a
// fallback.
std::string field(const VersionInfo &info, const char *key) {
  const auto it = info.strings.find(key);
  return it == info.strings.end() ? std::string() : utf16_to_utf8(it->second);
}

// "YYYY-MM-DDTHH:MM:SSZ" for seconds since 1970 (the proleptic Gregorian calendar, UTC), from
// the day count alone so that both hosts give the same text.
std::string utc_text(std::int64_t seconds) {
  // Division truncates toward zero, so the split into days and rest holds only for seconds of 0 or
  // more; source_date_epoch returns no negative value.
  const std::int64_t days = seconds / 86400, rest = seconds % 86400;
  // Days to a civil date, counted in 400-year eras from 0000-03-01.
  const std::int64_t z = days + 719468, era = z / 146097, doe = z - era * 146097;
  // Takes the leap days out of the day of the era before dividing by 365. For 1970-01-01, z is
  // 719468, era 4 and doe 135080, which gives (135080 - 92 + 3 - 0) / 365 = 369.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  // Years start in March here, which puts the leap day at the very end of a year. For the same
  // date doy is 306 and mp is 10, counting March as 0, so January.
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
  // Five months from March on span 153 days, hence the fractions. With mp 10 the month starts at
  // day 306, so the day is 306 - 306 + 1 = 1 and the month 10 - 9 = 1.
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1, month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so they need one more: 369 + 1600
  // + 1 = 1970.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char text[96];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(rest / 3600),
                static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
  return text;
}

// Writes the document with two spaces per level; each writer call adds one member or element.
class Json {
 public:
  // first_ is set after the bracket is written, so the first member inside gets no comma. The
  // bracket passed to close must be the matching one; nothing checks it.
  void open(const char *key, char bracket) {
    member(key);
    out_ += bracket;
    first_ = true;
    ++depth_;
  }
  void close(char bracket) {
    --depth_;
    // If nothing was written since open, the closing bracket stays on the same line, as in "[]".
    if (!first_) newline();
    out_ += bracket;
    // Whatever encloses this container now holds at least one member, which is why one flag can
    // serve all levels without a stack.
    first_ = false;
  }
  void value(const char *key, const std::string &text) {
    member(key);
    out_ += quoted(text);
  }
  void number(const char *key, long long n) {
    member(key);
    out_ += std::to_string(n);
  }
  // {"name": ..., "value": ...}, the form of a CycloneDX property.
  void property(const std::string &name, const std::string &text) {
    open(nullptr, '{');
    value("name", name);
    value("value", text);
    close('}');
  }
  // Adds only the final line break, so every container must have been closed before.
  std::string finish() { return out_ + "\n"; }

 private:
  // Puts the comma and line break in front of a member instead of after it, so no trailing comma
  // can arise. The root, at depth 0, gets neither. A null key is for the root and for array
  // elements, which have no name.
  void member(const char *key) {
    if (depth_ > 0) {
      if (!first_) out_ += ',';
      newline();
    }
    first_ = false;
    if (key) out_ += quoted(key) + ": ";
  }
  void newline() {
    out_ += '\n';
    out_.append(2 * static_cast<std::size_t>(depth_), ' ');
  }
  std::string out_;
  int depth_ = 0;
  bool first_ = true;
};

// Only the text is folded, so the prefix must be given in upper case; a lower-case letter in it
// would never match.
bool starts_with_folded(const std::u16string &text, const char *prefix) {
  std::size_t i = 0;
  for (; prefix[i]; ++i) {
    if (i >= text.size()) return false;
    char16_t c = text[i];
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    if (c != static_cast<char16_t>(prefix[i])) return false;
  }
  return true;
}

}  // namespace

// Tests the start of the last path component alone: "LICENSE-MIT.txt" and "docs\Notice.md" count,
// "licenses\zlib.txt" does not.
bool is_licence_file(const std::u16string &name) {
  const std::size_t slash = name.find_last_of(u'\\');
  const std::u16string last = slash == std::u16string::npos ? name : name.substr(slash + 1);
  for (const char *prefix : {"LICENSE", "LICENCE", "COPYING", "NOTICE"}) {
    if (starts_with_folded(last, prefix)) return true;
  }
  return false;
}

// Splits the text into brackets and words, then checks their order. The result is "" for a
// well-formed expression, otherwise a phrase meant to follow a subject. Identifiers are not looked
// up in any list, so an unknown but well-spelled one passes. A space is the only separator: a tab
// is reported as a foreign character.
std::string licence_expression_problem(const std::string &text) {
  std::vector<std::string> tokens;
  std::string token;
  const auto flush = [&] {
    if (!token.empty()) tokens.push_back(token);
    token.clear();
  };
  for (const char c : text) {
    if (c == '(' || c == ')') {
      flush();
      tokens.emplace_back(1, c);
    } else if (c == ' ') {
      flush();
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '+' || c == ':') {
      token += c;
    } else {
      return "holds '" + std::string(1, c) + "', which no SPDX licence expression does";
    }
  }
  flush();
  // identifier (operator identifier)*, where an identifier may be a parenthesised expression.
  int depth = 0;
  // True at the start, after an operator and after '('. A closing bracket leaves it false, so a
  // whole group counts as one identifier, and "()" is refused because an identifier is still
  // wanted.
  bool want_identifier = true;
  for (const std::string &t : tokens) {
    // Operators are recognised in upper case only. In "MIT and ISC" the "and" is taken for an
    // identifier, and the error is two identifiers without an operator.
    const bool operator_ = t == "AND" || t == "OR" || t == "WITH";
    if (t == "(") {
      if (!want_identifier) return "has '(' where AND, OR or WITH belongs";
      ++depth;
    } else if (t == ")") {
      if (want_identifier || depth == 0) return "has a ')' that closes nothing or follows an operator";
      --depth;
    } else if (operator_) {
      if (want_identifier) return "has " + t + " where a licence identifier belongs";
      want_identifier = true;
    } else {
      if (!want_identifier) return "has two licence identifiers without AND, OR or WITH between them";
      want_identifier = false;
    }
  }
  // Must come before the next test: with no tokens want_identifier is still true, and an empty
  // text would be said to end with an operator.
  if (tokens.empty()) return "is empty";
  if (want_identifier) return "ends with an operator";
  if (depth != 0) return "has a '(' that is not closed";
  return "";
}

namespace {

bool is_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// "mailto:" taken off, when it is there.
std::string contact_email(const std::string &text) {
  return text.rfind("mailto:", 0) == 0 ? text.substr(7) : text;
}

bool is_url(const std::string &text) { return text.rfind("https://", 0) == 0 || text.rfind("http://", 0) == 0; }

}  // namespace

// Gives "" for a usable contact and otherwise a phrase saying what is wrong. Empty text is refused
// too, so an optional contact should be checked only when it is set.
std::string security_contact_problem(const std::string &text) {
  if (is_url(text)) {
    const std::size_t host = text.find("://") + 3;
    if (host >= text.size() || text[host] == '/') return "names no host";
    for (const char c : text) {
      const unsigned char u = static_cast<unsigned char>(c);
      if (u <= 0x20 || u >= 0x7F || std::string("\"<>\\^`{|}").find(c) != std::string::npos) {
        return "is not a URL CycloneDX can carry (spaces, quotes and non-ASCII characters must be percent-encoded)";
      }
    }
    return "";
  }
  const std::string email = contact_email(text);
  const std::size_t at = email.find('@');
  const std::string not_email = "is neither an http(s) URL nor an e-mail address (name@host.domain)";
  // Exactly one '@' is allowed, and it may not come first.
  if (at == std::string::npos || at == 0 || email.find('@', at + 1) != std::string::npos) return not_email;
  for (std::size_t i = 0; i < at; ++i) {
    if (!is_alnum(email[i]) && std::string(".!#$%&'*+/=?^_`{|}~-").find(email[i]) == std::string::npos) {
      return not_email;
    }
  }
  // The host: labels of letters, digits and '-', at least two, none starting or ending with '-'.
  std::size_t labels = 0, label_size = 0;
  for (std::size_t i = at + 1; i <= email.size(); ++i) {
    const char c = i < email.size() ? email[i] : '.';
    if (c == '.') {
      // An empty label is caught here, be it from a leading dot, two dots in a row or a trailing
      // one. A '-' just before the dot ends a label wrongly.
      if (label_size == 0 || email[i - 1] == '-') return not_email;
      ++labels, label_size = 0;
    } else if (is_alnum(c) || (c == '-' && label_size > 0)) {
      ++label_size;
    } else {
      return not_email;
    }
  }
  return labels >= 2 ? "" : not_email;
}

namespace {

// A purl's name or version: every byte but A-Z a-z 0-9 . - _ ~ percent-encoded.
std::string purl_encoded(const std::string &text) {
  // Works on bytes, so a UTF-8 letter outside ASCII becomes several escapes: "é" gives %C3%A9, and
  // a space gives %20.
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (is_alnum(c) || c == '.' || c == '-' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += digits[u >> 4];
      out += digits[u & 15];
    }
  }
  return out;
}

std::string generic_purl(const std::string &name, const std::string &version) {
  std::string purl = "pkg:generic/" + purl_encoded(name);
  if (!version.empty()) purl += "@" + purl_encoded(version);
  return purl;
}

std::u16string last_component(const std::u16string &name) {
  const std::size_t slash = name.find_last_of(u'\\');
  return slash == std::u16string::npos ? name : name.substr(slash + 1);
}

// A name without a backslash gives "", which stands for the top folder in the comparisons below.
std::u16string folder_of(const std::u16string &name) {
  const std::size_t slash = name.find_last_of(u'\\');
  return slash == std::u16string::npos ? std::u16string() : name.substr(0, slash);
}

// Bytes outside ASCII must be equal as they are; only A to Z are folded.
bool same_ascii_folded(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A licence: an SPDX identifier concluded from a file, or the file named; or the expression.
struct LicenceEntry {
  std::string id, name, file;  // id or name; file: the payload name it comes from
};
// sbom_json fills either the expression or the entries, so write_licences puts out one form or the
// other.
struct Licences {
  std::string expression;  // --license: the whole choice
  std::vector<LicenceEntry> entries;
  bool empty() const { return expression.empty() && entries.empty(); }
};

// Writes no "licenses" member at all when there is nothing to say. An expression is marked as
// declared, an identifier recognised from a file's text as concluded, and a bare name gets no such
// mark.
void write_licences(Json &json, const Licences &licences) {
  if (licences.empty()) return;
  json.open("licenses", '[');
  if (!licences.expression.empty()) {
    json.open(nullptr, '{');
    json.value("expression", licences.expression);
    json.value("acknowledgement", "declared");
    json.close('}');
  }
  for (const LicenceEntry &entry : licences.entries) {
    json.open(nullptr, '{');
    json.open("license", '{');
    if (!entry.id.empty()) {
      json.value("id", entry.id);
      json.value("acknowledgement", "concluded");
    } else {
      json.value("name", entry.name);
    }
    json.open("properties", '[');
    json.property("ombrix:licenseFile", entry.file);
    json.close(']');
    json.close('}');
    json.close('}');
  }
  json.close(']');
}

// The licence files directly in folder, as licences.
Licences folder_licences(const std::vector<SbomFile> &files, const std::u16string &folder) {
  Licences licences;
  for (const SbomFile &file : files) {
    // Folders are compared exactly, including case, and subfolders are not searched. A file whose
    // text was not recognised still gets an entry, with its payload name in place of an
    // identifier.
    if (!is_licence_file(file.name) || folder_of(file.name) != folder) continue;
    const std::string name = utf16_to_utf8(file.name);
    licences.entries.push_back({file.licence_id, file.licence_id.empty() ? name : "", name});
  }
  return licences;
}

// The organisation behind the application: its name and the security contact.
void write_organisation(Json &json, const char *key, const SbomApplication &application) {
  // Called only when a publisher or a contact is set, so the object has at least one member. A URL
  // goes into the "url" array, an address into a contact object without its "mailto:".
  json.open(key, '{');
  if (!application.publisher.empty()) json.value("name", application.publisher);
  if (is_url(application.security_contact)) {
    json.open("url", '[');
    json.value(nullptr, application.security_contact);
    json.close(']');
  } else if (!application.security_contact.empty()) {
    json.open("contact", '[');
    json.open(nullptr, '{');
    json.value("name", "security contact");
    json.value("email", contact_email(application.security_contact));
    json.close('}');
    json.close(']');
  }
  json.close('}');
}

// The payload file an import names, or npos.
std::size_t imported_file(const std::vector<SbomFile> &files, const std::u16string &importer,
                          const std::string &dll) {
  // A match in the importer's own folder wins at once, even if a top-level one came earlier; the
  // first top-level match is kept as a fallback. For "plugins\a.dll" importing "b.dll",
  // "plugins\b.dll" beats "b.dll", and "other\b.dll" is ignored.
  std::size_t top = std::string::npos;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!same_ascii_folded(utf16_to_utf8(last_component(files[i].name)), dll)) continue;
    const std::u16string folder = folder_of(files[i].name);
    if (folder == folder_of(importer)) return i;
    if (folder.empty() && top == std::string::npos) top = i;
  }
  return top;
}

std::string zero_serial() { return "urn:uuid:00000000-0000-0000-0000-000000000000"; }

// The name space of the packer's serial numbers (a random UUID, fixed once).
constexpr std::array<unsigned char, 16> serial_name_space = {0x27, 0x95, 0x0a, 0x3f, 0x29, 0x44, 0x44, 0x26,
                                                             0x9c, 0xab, 0x9c, 0x42, 0x10, 0xa4, 0x20, 0xde};

}  // namespace

// The order of files matters: the first one is taken as the main library, and components and
// dependencies are written in the order given, so another order gives another text and serial.
// With no files the component list is empty and the application's node has no "dependsOn".
std::string sbom_json(const SbomApplication &application, const std::vector<SbomFile> &files,
                      std::optional<std::int64_t> timestamp) {
  Licences application_licences;
  // A licence set on the application replaces those found in the top folder; the licence files
  // themselves are still listed in the properties below.
  if (!application.licence.empty()) {
    application_licences.expression = application.licence;
  } else {
    application_licences = folder_licences(files, u"");
  }
  const bool organisation = !application.publisher.empty() || !application.security_contact.empty();

  Json json;
  json.open(nullptr, '{');
  json.value("$schema", "http://cyclonedx.org/schema/bom-1.6.schema.json");
  json.value("bomFormat", "CycloneDX");
  json.value("specVersion", "1.6");
  json.value("serialNumber", zero_serial());
  json.number("version", 1);
  json.open("metadata", '{');
  // Left out when no time was passed; the current time is not used in its place.
  if (timestamp) json.value("timestamp", utc_text(*timestamp));
  json.open("tools", '{');
  json.open("components", '[');
  json.open(nullptr, '{');
  json.value("type", "application");
  json.value("name", "ombrix-pack");
  json.value("version", OMBRIX_VERSION);
  json.close('}');
  json.close(']');
  json.close('}');
  json.open("component", '{');
  json.value("type", "application");
  // File references start with "file:", so none of them can equal this one.
  json.value("bom-ref", "application");
  if (!application.publisher.empty()) json.value("publisher", application.publisher);
  json.value("name", application.name);
  if (!application.version.empty()) json.value("version", application.version);
  if (!application.copyright.empty()) json.value("copyright", application.copyright);
  write_licences(json, application_licences);
  json.value("purl", generic_purl(application.name, application.version));
  if (!application.security_contact.empty()) {
    json.open("externalReferences", '[');
    json.open(nullptr, '{');
    json.value("type", "security-contact");
    json.value("url", is_url(application.security_contact)
                          ? application.security_contact
                          : "mailto:" + contact_email(application.security_contact));
    json.close('}');
    json.close(']');
  }
  bool any_licence = false;
  for (const SbomFile &file : files) {
    if (!is_licence_file(file.name)) continue;
    // The array is opened at the first licence file, so a payload without any gets no empty
    // "properties".
    if (!any_licence) json.open("properties", '[');
    any_licence = true;
    json.property("ombrix:licenseFile", utf16_to_utf8(file.name));
  }
  if (any_licence) json.close(']');
  json.close('}');
  if (organisation) {
    write_organisation(json, "manufacturer", application);
    write_organisation(json, "supplier", application);
  }
  json.close('}');

  json.open("components", '[');
  for (std::size_t i = 0; i < files.size(); ++i) {
    const SbomFile &file = files[i];
    const std::string name = utf16_to_utf8(file.name);
    json.open(nullptr, '{');
    // A version resource makes the file a library, described by its own product data; any other
    // file appears under its payload name.
    json.value("type", file.version ? "library" : "file");
    json.value("bom-ref", "file:" + name);
    if (file.version) {
      const VersionInfo &info = *file.version;
      const std::string company = field(info, "CompanyName"), copyright = field(info, "LegalCopyright");
      std::string library_name = field(info, "ProductName"), version = field(info, "ProductVersion");
      // The name falls back to the file's last path component. The version tries ProductVersion,
      // then FileVersion, then the numeric file version.
      if (library_name.empty()) library_name = utf16_to_utf8(last_component(file.name));
      if (version.empty()) version = field(info, "FileVersion");
      if (version.empty()) version = version_text(info.file_version);
      if (!company.empty()) {
        json.open("supplier", '{');
        json.value("name", company);
        json.close('}');
        json.value("publisher", company);
      }
      json.value("name", library_name);
      json.value("version", version);
      if (!copyright.empty()) json.value("copyright", copyright);
      // The application's own code shares its licence; a third party's is that of its folder.
      const bool own = i == 0 || (!company.empty() && company == application.publisher);
      // Third-party code in the top folder gets no licence, because the licence files there stand
      // for the application. An empty company name does not count as a match with an unset
      // publisher.
      write_licences(json, own ? application_licences
                               : (folder_of(file.name).empty() ? Licences() : folder_licences(files, folder_of(file.name))));
      json.value("purl", generic_purl(library_name, version));
    } else {
      json.value("name", name);
    }
    json.open("hashes", '[');
    json.open(nullptr, '{');
    json.value("alg", "SHA-256");
    json.value("content", hex(file.sha256));
    json.close('}');
    json.close(']');
    if (file.version) {
      // A library's name is its product name, so this is where its place in the payload is
      // recorded.
      json.open("evidence", '{');
      json.open("occurrences", '[');
      json.open(nullptr, '{');
      json.value("location", name);
      json.close('}');
      json.close(']');
      json.close('}');
    }
    json.open("properties", '[');
    json.property("ombrix:size", std::to_string(file.size));
    if (i == 0) json.property("ombrix:mainLibrary", "true");
    if (file.version) {
      const VersionInfo &info = *file.version;
      // These are the resource's own strings, whereas the name and version above may be fallbacks;
      // a string that is empty or missing gets no property.
      for (const auto &[property, key] : {std::pair<const char *, const char *>{"ombrix:productName", "ProductName"},
                                          {"ombrix:productVersion", "ProductVersion"},
                                          {"ombrix:fileVersion", "FileVersion"}}) {
        if (!field(info, key).empty()) json.property(property, field(info, key));
      }
      json.property("ombrix:fileVersionNumber", version_text(info.file_version));
    }
    if (is_licence_file(file.name)) json.property("ombrix:licenseFile", "true");
    json.close(']');
    json.close('}');
  }
  json.close(']');

  json.open("dependencies", '[');
  json.open(nullptr, '{');
  json.value("ref", "application");
  if (!files.empty()) {
    json.open("dependsOn", '[');
    // The application points at the main library alone; other files are reached through the import
    // edges below.
    json.value(nullptr, "file:" + utf16_to_utf8(files.front().name));
    json.close(']');
  }
  json.close('}');
  // Only images whose import table was read: a missing node means unknown, an empty one none.
  for (const SbomFile &file : files) {
    if (!file.imports) continue;
    std::vector<std::size_t> targets;
    for (const std::string &dll : *file.imports) {
      const std::size_t target = imported_file(files, file.name, dll);
      // Skips DLLs that are not in the payload, and an image that resolves to itself.
      if (target == std::string::npos || files[target].name == file.name) continue;
      // Keeps each target once, in import order, even if two imports lead to the same file.
      if (std::find(targets.begin(), targets.end(), target) == targets.end()) targets.push_back(target);
    }
    json.open(nullptr, '{');
    json.value("ref", "file:" + utf16_to_utf8(file.name));
    json.open("dependsOn", '[');
    for (const std::size_t target : targets) json.value(nullptr, "file:" + utf16_to_utf8(files[target].name));
    json.close(']');
    json.close('}');
  }
  json.close(']');
  json.close('}');

  // The serial: derived from the text with the zero serial, then put in its place (same length).
  std::string text = json.finish();
  // The first occurrence is the right one: the serial number is written before any text that comes
  // from the arguments, so a payload name holding the same string is left alone.
  const std::size_t at = text.find(zero_serial());
  // The UUID is computed while text still holds the placeholder, since the argument is evaluated
  // before replace runs. Anything that changes the text therefore has to happen above this point.
  text.replace(at, zero_serial().size(), "urn:uuid:" + name_based_uuid(serial_name_space, text));
  return text;
}

// An unset variable means no time. One that is set but empty, or holds a sign, a space or any
// other non-digit, throws.
std::optional<std::int64_t> source_date_epoch() {
  const char *text = std::getenv("SOURCE_DATE_EPOCH");
  if (!text) return std::nullopt;
  constexpr std::int64_t year_10000 = 253402300800;  // 10000-01-01T00:00:00Z
  std::int64_t value = 0;
  bool any = false;
  for (const char *c = text; *c; ++c) {
    // Testing the size before multiplying keeps value below about 2.6 * 10^12, so a long run of
    // digits cannot overflow.
    if (*c < '0' || *c > '9' || value > year_10000) {
      any = false;
      break;
    }
    value = value * 10 + (*c - '0');
    any = true;
  }
  // The loop does not test the value after the last digit, so this does. The largest accepted
  // value is 253402300799, the last second of 9999, which keeps the year in utc_text at four
  // digits.
  if (!any || value >= year_10000) {
    throw PackError(std::string("SOURCE_DATE_EPOCH '") + text + "' is not a whole number of seconds since 1970");
  }
  return value;
}

}  // namespace ombrix
