#include "packer/pack/pack.h"

#include <cstdio>

#include <zstd.h>

#include "payload/payload_placement.h"
#include "packer/tree/app_tree.h"
#include "packer/identity/icon.h"
#include "packer/tree/names.h"
#include "packer/base/pack_error.h"
#include "packer/pe/pe_image.h"
#include "packer/pe/pe_imports.h"
#include "packer/pe/pe_layout.h"
#include "packer/payload/progress.h"
#include "packer/sign/signing.h"
#include "packer/sbom/licence_text.h"
#include "packer/sbom/sbom.h"

namespace fs = std::filesystem;

namespace ombrix {

namespace {

void check_output_place(const fs::path &output) {
  std::error_code ec;
  if (output.filename().empty()) throw PackError("output '" + output.u8string() + "' names no file");
  if (fs::is_directory(output, ec)) throw PackError("output '" + output.u8string() + "' is a folder");
  const fs::path directory = output.parent_path().empty() ? fs::path(".") : output.parent_path();
  if (!fs::is_directory(directory, ec)) {
    throw PackError("output folder '" + directory.u8string() + "' does not exist");
  }
}

// The exe may not land inside the folder it is made from: a second run would pack the
// first run's exe, and the same folder would no longer give the same bytes.
void check_output_outside(const fs::path &output, const fs::path &app_dir) {
  std::error_code ec;
  const fs::path directory = output.parent_path().empty() ? fs::path(".") : output.parent_path();
  const fs::path place = fs::canonical(directory, ec);
  const fs::path root = fs::canonical(app_dir, ec);
  if (!ec && !place.empty() && is_within(root, place)) {
    throw PackError("output '" + output.u8string() + "' lies inside APP_DIR '" + app_dir.u8string() +
                    "'; write the exe somewhere else");
  }
}

// The main library's version information when it has a sound version resource; a damaged
// one is reported and left aside.
std::optional<VersionInfo> library_version(const AppFile &library) {
  std::string why;
  const std::string bytes = version_resource(library.source, why);
  VersionInfo info;
  if (why.empty() && bytes.empty()) return std::nullopt;
  if (why.empty() && read_version_info(bytes, info, why)) return info;
  std::fprintf(stderr,
               "ombrix-pack: warning: the version resource of '%s' is ignored (%s); the exe's version "
               "information comes from the options and the name\n",
               library.display.c_str(), why.c_str());
  return std::nullopt;
}

// Copies the signed exe to output through OutputFile: a failed copy leaves output untouched.
void publish(const fs::path &signed_exe, const fs::path &output) {
  InputFile in;
  std::string why;
  if (!in.open(signed_exe, why)) throw PackError("the signed exe " + why);
  OutputFile out(output);
  std::vector<char> buffer(1 << 20);
  std::uint64_t offset = 0;
  for (;;) {
    const long long got = in.read(buffer.data(), buffer.size());
    if (got < 0) throw PackError("the signed exe cannot be read");
    if (got == 0) break;
    out.write_at(offset, buffer.data(), static_cast<std::size_t>(got));
    offset += static_cast<std::uint64_t>(got);
  }
  out.commit();
}

// One line per unsigned file, for --require-signed's message.
std::string unsigned_list(const std::vector<std::string> &names, const fs::path &output, bool exe_unsigned) {
  std::string text;
  for (const std::string &name : names) text += "\n" + name;
  if (exe_unsigned) text += "\n" + output.u8string() + " (the exe; --sign-command signs it)";
  return text;
}

// The SBOM's entries before the payload is written: names, sizes and each PE file's own
// version information; the digests come from the payload writer.
std::vector<SbomFile> sbom_files(const AppTree &tree) {
  std::vector<SbomFile> files;
  for (const AppFile &file : tree.files) {
    SbomFile entry;
    entry.name = file.name;
    entry.size = file.size;
    std::string why;
    InputFile in;
    char mz[2] = {};
    if (file.size >= 64 && in.open(file.source, why) && in.read(mz, 2) == 2 && mz[0] == 'M' && mz[1] == 'Z') {
      const std::string bytes = version_resource(file.source, why);
      VersionInfo info;
      if (why.empty() && !bytes.empty() && read_version_info(bytes, info, why)) entry.version = info;
      entry.imports = imported_dll_names(file.source, why);
    }
    if (is_licence_file(file.name)) entry.licence_id = spdx_licence_of_file(file.source);
    files.push_back(std::move(entry));
  }
  return files;
}

SbomApplication sbom_application(const VersionInfo &version, const std::string &app_name, const PackRequest &request) {
  const auto text = [&version](const char *key) {
    const auto it = version.strings.find(key);
    return it == version.strings.end() ? std::string() : utf16_to_utf8(it->second);
  };
  SbomApplication application;
  application.name = text("ProductName").empty() ? app_name : text("ProductName");
  application.version = text("ProductVersion").empty() ? version_text(version.product_version) : text("ProductVersion");
  application.publisher = text("CompanyName");
  application.copyright = text("LegalCopyright");
  application.licence = request.licence;
  application.security_contact = request.security_contact;
  return application;
}

}  // namespace

void pack(const PackRequest &request) {
  if (request.level < 1 || request.level > ZSTD_maxCLevel()) {
    throw PackError("--level must be between 1 and " + std::to_string(ZSTD_maxCLevel()));
  }
  std::string app_name = request.app_name;
  if (app_name.empty()) {
    app_name = default_app_name(request.output);
  } else if (const std::string why = app_name_problem(app_name); !why.empty()) {
    throw PackError("--name '" + app_name + "' " + why);
  }
  std::string cache_spec = request.cache_spec;
  if (!request.cache && (!cache_spec.empty() || request.cache_check != CacheCheck::full)) {
    throw PackError("--cache-dir and --cache-check need --cache");
  }
  if (request.cache) {
    if (cache_spec.empty()) cache_spec = default_cache_spec(app_name);
    if (const std::string why = cache_spec_problem(cache_spec); !why.empty()) {
      throw PackError("--cache-dir '" + cache_spec + "' " + why);
    }
  }
  check_output_place(request.output);
  check_output_outside(request.output, request.app_dir);
  if (!request.sbom_out.empty()) {
    check_output_place(request.sbom_out);
    check_output_outside(request.sbom_out, request.app_dir);
    std::error_code ec;
    if (fs::weakly_canonical(request.sbom_out, ec) == fs::weakly_canonical(request.output, ec)) {
      throw PackError("--sbom-out '" + request.sbom_out.u8string() + "' is the output exe itself");
    }
  }
  const bool signing = !request.sign_command.empty();
  std::optional<SignCommand> sign_command;
  if (signing) sign_command = prepare_sign_command(request.sign_command, request.sign_timeout);
  if (!request.sbom && !request.sbom_out.empty()) throw PackError("--sbom-out needs the SBOM (leave out --no-sbom)");
  // The SBOM file is made now, so that a place it cannot be written ends the pack before any
  // work; it is written once its digests are known, before the exe is put in place.
  std::optional<OutputFile> sbom_file;
  if (!request.sbom_out.empty()) sbom_file.emplace(request.sbom_out);
  std::vector<Resource> resources;
  if (!request.icon.empty()) resources = icon_resources(load_icon(request.icon));
  AppTree tree = collect_app_tree(request.app_dir, request.main_name);
  std::optional<SigningFolder> signing_folder;
  if (signing) {
    signing_folder.emplace(request.output);
    sign_payload_files(tree.files, *sign_command, request.sign_all, *signing_folder);
    // A signer must leave the main library a library the launcher can start.
    if (const std::string why = main_library_problem(tree.files.front().source); !why.empty()) {
      throw PackError("signing '" + tree.files.front().display + "' failed: the signed main library " + why);
    }
  }
  std::size_t code_files = 0;
  for (const AppFile &file : tree.files) code_files += code_file_kind(file.source).pe ? 1 : 0;
  const std::vector<std::string> unsigned_files = unsigned_code_files(tree.files);
  if (request.require_signed && (!unsigned_files.empty() || !signing)) {
    throw PackError("--require-signed: " + std::to_string(unsigned_files.size() + (signing ? 0 : 1)) +
                    " code files carry no Authenticode signature:" +
                    unsigned_list(unsigned_files, request.output, !signing));
  }
  const VersionInfo version = resolve_version_info(request.version, library_version(tree.files.front()), app_name,
                                                   request.output.filename().u8string());
  resources.push_back({pe::rt_version, 1, resource_language, version_resource_bytes(version)});
  resources.push_back({pe::rt_manifest, 1, resource_language, manifest_text(app_name, request.manifest)});
  std::vector<SbomFile> sbom_entries;
  SbomApplication application;
  std::optional<std::int64_t> sbom_time;
  std::string sbom_text;
  if (request.sbom) {
    sbom_entries = sbom_files(tree);
    application = sbom_application(version, app_name, request);
    sbom_time = source_date_epoch();
    // The digests are not known yet; they have a fixed length, so a document with zeros in
    // their place has the size of the final one.
    resources.push_back({pe::rt_rcdata, sbom_resource_id, resource_language, sbom_json(application, sbom_entries, sbom_time)});
  }
  for (const std::string &directory : tree.empty_directories) {
    std::fprintf(stderr, "ombrix-pack: warning: empty folder '%s' is left out (the exe carries files only)\n",
                 directory.c_str());
  }

  ProgressBar bar(!request.quiet && stderr_is_terminal());
  PayloadOptions options;
  options.level = request.level;
  options.max_block_size = request.max_payload_size;
  options.progress = [&bar, signing](const PackProgress &p) {
    if (signing) check_interrupted();
    bar.update(p);
  };
  PayloadStats stats;
  ExeOptions exe_options;
  if (!request.progress_window) exe_options.options |= OMBRIX_OPTION_NO_PROGRESS_WINDOW;
  exe_options.options |= static_cast<std::uint32_t>(request.level) << OMBRIX_OPTION_LEVEL_SHIFT;
  if (request.sbom) {
    exe_options.complete_resources = [&](std::vector<Resource> &list) {
      for (std::size_t i = 0; i < sbom_entries.size(); ++i) sbom_entries[i].sha256 = stats.checks.at(i).sha256;
      sbom_text = sbom_json(application, sbom_entries, sbom_time);
      for (Resource &resource : list) {
        if (resource.type == pe::rt_rcdata && resource.id == sbom_resource_id) resource.data = sbom_text;
      }
      if (sbom_file) sbom_file->write_at(0, sbom_text.data(), sbom_text.size());
    };
  }
  if (request.cache) {
    exe_options.options |= OMBRIX_OPTION_CACHE;
    exe_options.cache_table = [&] {
      return cache_table_bytes(tree.files, stats.checks, request.cache_check, cache_spec);
    };
  }
  // A signed exe is written into the signing folder first, signed there, then published.
  const fs::path unsigned_exe = signing ? signing_folder->make_place() / request.output.filename() : request.output;
  write_exe(launcher_image(request.console), resources, unsigned_exe,
            [&](std::ostream &out) {
              stats = write_payload(tree.files, out, options);
              bar.finish();
              return stats.block_size;
            },
            exe_options);
  if (signing) {
    publish(signing_folder->sign(*sign_command, unsigned_exe, request.output.filename().u8string(),
                                 request.output.u8string()),
            request.output);
  }
  if (sbom_file) sbom_file->commit();
  if (!request.quiet) {
    std::printf("ombrix-pack: %s: %zu files, %.1f MiB packed into %.1f MiB (level %d, main library %s)\n",
                 request.output.u8string().c_str(), tree.files.size(),
                 static_cast<double>(stats.stream_size) / (1024.0 * 1024.0),
                 static_cast<double>(stats.block_size) / (1024.0 * 1024.0), request.level,
                 tree.files.front().display.c_str());
    const std::size_t unsigned_count = unsigned_files.size() + (signing ? 0 : 1);
    std::printf("ombrix-pack: %zu of %zu code files unsigned (%zu of %zu in the payload, %s)%s\n", unsigned_count,
                code_files + 1, unsigned_files.size(), code_files, signing ? "the exe signed" : "the exe unsigned",
                unsigned_count == 0 ? "" : "; Windows' app control may block unsigned code (see --sign-command)");
    // The default asks for administrator rights at every start, which few authors expect.
    if (!request.execution_level_chosen && request.manifest.level == ExecutionLevel::require_administrator) {
      std::printf("ombrix-pack: the exe asks for administrator rights at every start (requireAdministrator, the "
                  "default); choose another with --execution-level asInvoker|highestAvailable (CMake: "
                  "EXECUTION_LEVEL)\n");
    }
  }
}

}  // namespace ombrix
