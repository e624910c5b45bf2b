#include "packer/sbom/sbom.h"

#include <cstdio>
#include <cstdlib>

#include "packer/tree/names.h"
#include "packer/base/pack_error.h"

namespace ombrix {

namespace {

// A JSON string: quotes, backslashes and control characters escaped, everything else (UTF-8)
// as it is.
std::string quoted(const std::string &text) {
  std::string out = "\"";
  for (const char c : text) {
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

std::string hex(const std::array<unsigned char, 32> &digest) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char b : digest) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string field(const VersionInfo &info, const char *key) {
  const auto it = info.strings.find(key);
  return it == info.strings.end() ? std::string() : utf16_to_utf8(it->second);
}

// "YYYY-MM-DDTHH:MM:SSZ" for seconds since 1970 (the proleptic Gregorian calendar, UTC), from
// the day count alone so that both hosts give the same text.
std::string utc_text(std::int64_t seconds) {
  const std::int64_t days = seconds / 86400, rest = seconds % 86400;
  // Days to a civil date, counted in 400-year eras from 0000-03-01.
  const std::int64_t z = days + 719468, era = z / 146097, doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1, month = mp < 10 ? mp + 3 : mp - 9;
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
  void open(const char *key, char bracket) {
    member(key);
    out_ += bracket;
    first_ = true;
    ++depth_;
  }
  void close(char bracket) {
    --depth_;
    if (!first_) newline();
    out_ += bracket;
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
  std::string finish() { return out_ + "\n"; }

 private:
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

bool is_licence_file(const std::u16string &name) {
  const std::size_t slash = name.find_last_of(u'\\');
  const std::u16string last = slash == std::u16string::npos ? name : name.substr(slash + 1);
  for (const char *prefix : {"LICENSE", "LICENCE", "COPYING", "NOTICE"}) {
    if (starts_with_folded(last, prefix)) return true;
  }
  return false;
}

std::string sbom_json(const SbomApplication &application, const std::vector<SbomFile> &files,
                      std::optional<std::int64_t> timestamp) {
  Json json;
  json.open(nullptr, '{');
  json.value("$schema", "http://cyclonedx.org/schema/bom-1.6.schema.json");
  json.value("bomFormat", "CycloneDX");
  json.value("specVersion", "1.6");
  json.number("version", 1);
  json.open("metadata", '{');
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
  json.value("bom-ref", "application");
  json.value("name", application.name);
  if (!application.version.empty()) json.value("version", application.version);
  if (!application.publisher.empty()) json.value("publisher", application.publisher);
  if (!application.copyright.empty()) json.value("copyright", application.copyright);
  bool any_licence = false;
  for (const SbomFile &file : files) {
    if (!is_licence_file(file.name)) continue;
    if (!any_licence) json.open("properties", '[');
    any_licence = true;
    json.property("ombrix:licenseFile", utf16_to_utf8(file.name));
  }
  if (any_licence) json.close(']');
  json.close('}');
  json.close('}');

  json.open("components", '[');
  for (std::size_t i = 0; i < files.size(); ++i) {
    const SbomFile &file = files[i];
    const std::string name = utf16_to_utf8(file.name);
    json.open(nullptr, '{');
    json.value("type", "file");
    json.value("bom-ref", "file:" + name);
    json.value("name", name);
    std::string product_name, product_version;
    if (file.version) {
      std::string version = field(*file.version, "FileVersion");
      if (version.empty()) version = version_text(file.version->file_version);
      json.value("version", version);
      const std::string company = field(*file.version, "CompanyName");
      if (!company.empty()) json.value("publisher", company);
      product_name = field(*file.version, "ProductName");
      product_version = field(*file.version, "ProductVersion");
    }
    json.open("hashes", '[');
    json.open(nullptr, '{');
    json.value("alg", "SHA-256");
    json.value("content", hex(file.sha256));
    json.close('}');
    json.close(']');
    json.open("properties", '[');
    json.property("ombrix:size", std::to_string(file.size));
    if (i == 0) json.property("ombrix:mainLibrary", "true");
    if (!product_name.empty()) json.property("ombrix:productName", product_name);
    if (!product_version.empty()) json.property("ombrix:productVersion", product_version);
    if (file.version) json.property("ombrix:fileVersionNumber", version_text(file.version->file_version));
    if (is_licence_file(file.name)) json.property("ombrix:licenseFile", "true");
    json.close(']');
    json.close('}');
  }
  json.close(']');
  json.close('}');
  return json.finish();
}

std::optional<std::int64_t> source_date_epoch() {
  const char *text = std::getenv("SOURCE_DATE_EPOCH");
  if (!text) return std::nullopt;
  constexpr std::int64_t year_10000 = 253402300800;  // 10000-01-01T00:00:00Z
  std::int64_t value = 0;
  bool any = false;
  for (const char *c = text; *c; ++c) {
    if (*c < '0' || *c > '9' || value > year_10000) {
      any = false;
      break;
    }
    value = value * 10 + (*c - '0');
    any = true;
  }
  if (!any || value >= year_10000) {
    throw PackError(std::string("SOURCE_DATE_EPOCH '") + text + "' is not a whole number of seconds since 1970");
  }
  return value;
}

}  // namespace ombrix
