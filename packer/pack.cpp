#include "packer/pack.h"

#include <cstdio>
#include <fstream>

#include <zstd.h>

#include "packer/app_tree.h"
#include "packer/manifest.h"
#include "packer/pack_error.h"
#include "packer/progress.h"

namespace fs = std::filesystem;

namespace ombrix {

namespace {

void check_output_place(const fs::path &output) {
  std::error_code ec;
  if (output.filename().empty()) throw PackError("output '" + output.string() + "' names no file");
  if (fs::is_directory(output, ec)) throw PackError("output '" + output.string() + "' is a folder");
  const fs::path directory = output.parent_path().empty() ? fs::path(".") : output.parent_path();
  if (!fs::is_directory(directory, ec)) {
    throw PackError("output folder '" + directory.string() + "' does not exist");
  }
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
  check_output_place(request.output);
  const AppTree tree = collect_app_tree(request.app_dir, request.main_name);
  for (const std::string &directory : tree.empty_directories) {
    std::fprintf(stderr, "ombrix-pack: warning: empty folder '%s' is left out (the exe carries files only)\n",
                 directory.c_str());
  }
  check_kit(request.link);

  WorkDirectory work;
  ProgressBar bar(!request.quiet && stderr_is_terminal());
  PayloadOptions options;
  options.level = request.level;
  options.progress = [&bar](const PackProgress &p) { bar.update(p); };
  PayloadStats stats;
  {
    std::ofstream out(work.path() / payload_file_name, std::ios::binary | std::ios::trunc);
    if (!out) throw PackError("cannot write into the work folder '" + work.path().string() + "'");
    stats = write_payload(tree.files, out, options);
    bar.finish();
  }
  const fs::path built = link_exe(work, request.link, manifest_text(app_name), stats.block_size);
  publish_output(built, request.output);
  if (!request.quiet) {
    std::printf("ombrix-pack: %s: %zu files, %.1f MiB packed into %.1f MiB (level %d, main library %s)\n",
                 request.output.string().c_str(), tree.files.size(),
                 static_cast<double>(stats.stream_size) / (1024.0 * 1024.0),
                 static_cast<double>(stats.block_size) / (1024.0 * 1024.0), request.level,
                 tree.files.front().display.c_str());
  }
}

}  // namespace ombrix
