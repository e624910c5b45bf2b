#pragma once
// Turns a payload block into a launcher exe with the cross tool chain, in a private work
// folder, and puts the result at its final place.
#include <cstdint>
#include <filesystem>
#include <string>

namespace ombrix {

struct LinkOptions {
  std::filesystem::path kit_dir;  // libombrix_launcher.a, the entry libraries, libzstd.a
  std::string cxx;                // cross g++ driver: assembles and links
  std::string windres;            // cross windres: .res to COFF object
  bool console = false;           // console subsystem and wmain instead of GUI and wWinMain
};

// Throws PackError naming the first kit file that is missing.
void check_kit(const LinkOptions &options);

// A fresh folder below the system's temporary folder, removed with everything in it when
// the object goes away. Tools run inside it and see only fixed relative names, so neither
// the folder's name nor the user's paths can reach the exe's bytes.
class WorkDirectory {
 public:
  WorkDirectory();
  ~WorkDirectory();
  WorkDirectory(const WorkDirectory &) = delete;
  WorkDirectory &operator=(const WorkDirectory &) = delete;
  const std::filesystem::path &path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Name of the payload block inside the work folder; the caller writes it before linking.
inline constexpr const char *payload_file_name = "payload.bin";

// Assembles the payload object (payload_data, payload_size in .rdata), makes the manifest
// resource object, links the exe and returns its path inside the work folder. A tool that
// fails or cannot be started gives a PackError with its output.
std::filesystem::path link_exe(const WorkDirectory &work, const LinkOptions &options,
                               const std::string &manifest, std::uint64_t payload_size);

// Copies built to a temporary file beside output and renames it over output, so output is
// either the complete new exe or left as it was. Throws PackError; removes the temporary
// file on every failure.
void publish_output(const std::filesystem::path &built, const std::filesystem::path &output);

}  // namespace ombrix
