/*
 * Runs one packing job from request to finished exe. Options, name and output place are checked
 * first, then the resources are built and the application folder is listed, and only then does the
 * slow compression start, inside write_exe. The file list feeds the version lookup, the payload
 * and the cache table. The callbacks given to write_exe share the local stats: the payload
 * callback fills it, and the cache table and the summary read it.
 */
#include "packer/pack.h"

#include <cstdio>

#include <zstd.h>

#include "payload/payload_placement.h"
#include "packer/app_tree.h"
#include "packer/icon.h"
#include "packer/pack_error.h"
#include "packer/pe_image.h"
#include "packer/pe_layout.h"
#include "packer/progress.h"

namespace fs = std::filesystem;

namespace ombrix {

namespace {

void check_output_place(const fs::path &output) {
  std::error_code ec;
  if (output.filename().empty()) throw PackError("output '" + output.u8string() + "' names no file");
  // The error_code overloads make a failed lookup count as "not a folder" instead of throwing a
  // filesystem_error, so callers see PackError only.
  if (fs::is_directory(output, ec)) throw PackError("output '" + output.u8string() + "' is a folder");
  // A bare file name such as "app.exe" has an empty parent path, which stands for the current
  // folder.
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
  // The second canonical call overwrites ec, so a failure of the first shows only as an empty
  // place. Canonical paths have their links resolved, so an output folder that is a link into
  // APP_DIR is caught too.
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
  // No resource and no error is the ordinary case and gives no warning. Past this line, a failure
  // to extract or to parse leads to the warning below.
  if (why.empty() && bytes.empty()) return std::nullopt;
  if (why.empty() && read_version_info(bytes, info, why)) return info;
  std::fprintf(stderr,
               "ombrix-pack: warning: the version resource of '%s' is ignored (%s); the exe's version "
               "information comes from the options and the name\n",
               library.display.c_str(), why.c_str());
  return std::nullopt;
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
  // CacheCheck::full is the default, so it is the one check value that passes without --cache.
  if (!request.cache && (!cache_spec.empty() || request.cache_check != CacheCheck::full)) {
    throw PackError("--cache-dir and --cache-check need --cache");
  }
  if (request.cache) {
    if (cache_spec.empty()) cache_spec = default_cache_spec(app_name);
    // The default spec goes through the same test as a given one.
    if (const std::string why = cache_spec_problem(cache_spec); !why.empty()) {
      throw PackError("--cache-dir '" + cache_spec + "' " + why);
    }
  }
  check_output_place(request.output);
  check_output_outside(request.output, request.app_dir);
  std::vector<Resource> resources;
  if (!request.icon.empty()) resources = icon_resources(load_icon(request.icon));
  const AppTree tree = collect_app_tree(request.app_dir, request.main_name);
  // Relies on collect_app_tree putting the main library first; the summary at the end does too.
  const VersionInfo version = resolve_version_info(request.version, library_version(tree.files.front()), app_name,
                                                   request.output.filename().u8string());
  resources.push_back({pe::rt_version, 1, resource_language, version_resource_bytes(version)});
  // Windows looks for the manifest of an exe under resource id 1.
  resources.push_back({pe::rt_manifest, 1, resource_language, manifest_text(app_name, request.manifest)});
  for (const std::string &directory : tree.empty_directories) {
    std::fprintf(stderr, "ombrix-pack: warning: empty folder '%s' is left out (the exe carries files only)\n",
                 directory.c_str());
  }

  ProgressBar bar(!request.quiet && stderr_is_terminal());
  PayloadOptions options;
  options.level = request.level;
  options.max_block_size = request.max_payload_size;
  options.progress = [&bar](const PackProgress &p) { bar.update(p); };
  PayloadStats stats;
  ExeOptions exe_options;
  if (!request.progress_window) exe_options.options |= OMBRIX_OPTION_NO_PROGRESS_WINDOW;
  if (request.cache) {
    exe_options.options |= OMBRIX_OPTION_CACHE;
    // Captures stats by reference and reads it when called, so it must run after the payload
    // callback. write_payload adds one check per file in list order, which keeps stats.checks in
    // step with tree.files.
    exe_options.cache_table = [&] {
      return cache_table_bytes(tree.files, stats.checks, request.cache_check, cache_spec);
    };
  }
  write_exe(launcher_image(request.console), resources, request.output,
            [&](std::ostream &out) {
              // Compresses straight into the exe's stream and returns the block's length, which is
              // known only once the frame is finished.
              stats = write_payload(tree.files, out, options);
              bar.finish();
              return stats.block_size;
            },
            exe_options);
  // Reached only when write_exe has returned without throwing. The first size counts the entry
  // stream, names and size fields included, so it is a little more than the files' own bytes.
  if (!request.quiet) {
    std::printf("ombrix-pack: %s: %zu files, %.1f MiB packed into %.1f MiB (level %d, main library %s)\n",
                 request.output.u8string().c_str(), tree.files.size(),
                 static_cast<double>(stats.stream_size) / (1024.0 * 1024.0),
                 static_cast<double>(stats.block_size) / (1024.0 * 1024.0), request.level,
                 tree.files.front().display.c_str());
  }
}

}  // namespace ombrix
