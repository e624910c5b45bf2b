// ombrix-pack's usage text and error lines.
#include "packer/cli/usage.h"

#include <cstdlib>

#include "packer/pack/pack.h"

namespace ombrix::cli {

namespace {

// A printf format: %d is the default level.
const char usage[] =
    "usage: ombrix-pack [--main NAME] [--name APP_NAME] [--level N] [--console]\n"
    "                   [--no-progress-window] [--quiet]\n"
    "                   [--cache [--cache-check full|light] [--cache-dir SPEC]]\n"
    "                   [--sign-command CMD [--sign-all] [--sign-timeout SECONDS]]\n"
    "                   [--require-signed]\n"
    "                   [identity options] -o OUTPUT.exe APP_DIR\n"
    "       ombrix-pack --list EXE | --extract EXE -o DIR | --sbom EXE\n"
    "       ombrix-pack --version | --help\n"
    "\n"
    "Packs the application folder APP_DIR into one Windows exe.\n"
    "  -o, --output FILE  the exe to write (replaced only when packing succeeds)\n"
    "  --main NAME        the main library, a file at the top of APP_DIR (default: the one\n"
    "                     top-level .dll that exports run_code)\n"
    "  --name APP_NAME    the name in the exe's manifest (default: the output's stem)\n"
    "  --level N          zstd level, 1 to 22 (default %d)\n"
    "  --console          console subsystem, for command-line applications (default: GUI)\n"
    "  --no-progress-window\n"
    "                     the GUI exe shows no window while it unpacks (the console exe\n"
    "                     never does)\n"
    "  --quiet            no progress bar and no summary\n"
    "  --cache            unpack once into a per-user cache, checked at every start, and run\n"
    "                     the application in the exe's own process\n"
    "  --cache-check full|light\n"
    "                     what every start checks: every file's content (full, the default),\n"
    "                     or names and sizes with only code files' content (light)\n"
    "  --cache-dir SPEC   the cache folder (default {CACHE_DIR}\\Ombrix\\APP_NAME); it starts\n"
    "                     with {CACHE_DIR}, {HOME} or {TEMP}\n"
    "  --sign-command CMD run CMD to sign every PE file of the payload that carries no\n"
    "                     Authenticode signature (on copies), then the exe; {in} is the file\n"
    "                     to sign, {out} where to write the signed file (without {out}, {in}\n"
    "                     is signed in place); split into words as a POSIX shell would (so\n"
    "                     quote Windows paths: 'C:\\keys\\a.pfx'), but run without a shell;\n"
    "                     CMD names a real executable (a .bat or .cmd file and cmd.exe are\n"
    "                     refused: cmd.exe would read the files' names as commands). A file\n"
    "                     counts as signed when its signature's SHA-256 digest matches it\n"
    "  --sign-all         with --sign-command, sign the files already signed too\n"
    "  --sign-timeout SECONDS\n"
    "                     with --sign-command, end a signing run that takes longer, and the\n"
    "                     pack with it (default 600)\n"
    "  --require-signed   refuse to write an exe when a PE file of the payload or the exe\n"
    "                     itself carries no Authenticode signature that matches it\n"
    "  --no-sbom          the exe carries no SBOM (by default it carries a CycloneDX 1.6\n"
    "                     JSON document of its files among its resources)\n"
    "  --sbom-out FILE    also write that SBOM to FILE\n"
    "  --license SPDX-EXPRESSION\n"
    "                     the application's licence in the SBOM (default: the licence files\n"
    "                     at the top of APP_DIR, known licences by their SPDX identifiers)\n"
    "  --security-contact URL|EMAIL\n"
    "                     where to report vulnerabilities, in the SBOM\n"
    "  --version          print the version and exit\n"
    "  -h, --help         print this text and exit\n"
    "\n"
    "Looking inside an exe ombrix-pack wrote, without running it (status 1 and a message\n"
    "when it is not one, or is damaged or truncated):\n"
    "  --list EXE         its mode (and for a cache exe the entry folder a start uses),\n"
    "                     subsystem, level, identity (manifest, icon, version fields), SBOM,\n"
    "                     the signature state of the exe and of each PE file it carries, then\n"
    "                     a line per payload file: SHA-256, size in bytes, name\n"
    "  --extract EXE -o DIR\n"
    "                     writes the payload's files below DIR (new or empty), byte for byte;\n"
    "                     nothing is left when the payload is damaged\n"
    "  --sbom EXE         prints the SBOM the exe carries\n"
    "\n"
    "The exe's identity (the version fields default to the main library's own version\n"
    "resource, else to APP_NAME and 1.0.0.0; an empty TEXT leaves a field out):\n"
    "  --icon FILE                the icon: a .ico (any sizes up to 256 px, PNG images\n"
    "                             included) or a .png of at most 256x256\n"
    "  --file-version A.B.C.D     file version, four numbers 0 to 65535\n"
    "  --product-version A.B.C.D  product version (default: the file version)\n"
    "  --file-version-text TEXT   the FileVersion text shown (default: A.B.C.D)\n"
    "  --product-version-text TEXT  the ProductVersion text shown\n"
    "  --product-name TEXT        ProductName\n"
    "  --description TEXT         FileDescription (Task Manager shows it)\n"
    "  --company TEXT             CompanyName (and the SBOM's manufacturer)\n"
    "  --copyright TEXT           LegalCopyright\n"
    "  --original-filename TEXT   OriginalFilename (default: the output's file name)\n"
    "  --internal-name TEXT       InternalName (default: APP_NAME)\n"
    "  --execution-level LEVEL    asInvoker, highestAvailable or requireAdministrator\n"
    "                             (default requireAdministrator)\n"
    "  --dpi-awareness MODE       unaware, system or per-monitor-v2 (default: none\n"
    "                             declared, which Windows treats as unaware)\n"
    "  --utf8-code-page           UTF-8 as the process's active code page\n"
    "\n"
    "The exe is written by this program alone: no compiler or other tool is needed.\n";

}  // namespace

void print_usage(std::FILE *out) { std::fprintf(out, usage, default_level); }

void usage_error(const std::string &message) {
  std::fprintf(stderr, "ombrix-pack: error: %s\n", message.c_str());
  print_usage(stderr);
  std::exit(exit_failure);
}

void report(const std::string &message) {
  std::string text = "ombrix-pack: error: ";
  for (char c : message) {
    text.push_back(c);
    if (c == '\n') text += "  ";
  }
  std::fprintf(stderr, "%s\n", text.c_str());
}

}  // namespace ombrix::cli
