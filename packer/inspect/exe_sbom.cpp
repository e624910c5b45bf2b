// --sbom: the document the exe carries, as stored.
#include "packer/inspect/inspect.h"

#include "packer/inspect/packed_exe.h"
#include "packer/pe/pe_layout.h"
#include "packer/sbom/sbom.h"

namespace ombrix {

using namespace inspection;

// Opens the exe only for the checks that throw, then returns its SBOM resource's bytes unchanged.
std::string exe_sbom(const fs::path &path) {
  open_packed_exe(path);
  std::string why;
  const std::string sbom = resource_bytes(path, pe::rt_rcdata, sbom_resource_id, max_sbom_size, why);
  // Tested before emptiness, so that a damaged resource is not reported as a missing SBOM.
  if (!why.empty()) throw PackError(shown(path) + " is damaged: " + why);
  if (sbom.empty()) throw PackError(shown(path) + " carries no SBOM (it was packed with --no-sbom)");
  return sbom;
}

}  // namespace ombrix
