#pragma once
// How ombrix-pack links a launcher exe. Read by the packer at its own compile time.
//
// Every exe is linked the same way, apart from the subsystem:
//   - the runtime is linked statically, so the exe imports nothing beyond system DLLs;
//   - the wide entry point (-municode): wWinMain for the GUI subsystem (default), wmain for
//     the console subsystem (--console);
//   - a stack reserve of 9,863,168 bytes: the extraction run keeps 4096-unit path buffers on
//     the stack at every directory level;
//   - no time stamp and no symbols, so the same input always gives the same bytes.
// The entry library is linked whole: its entry point is referenced only from the runtime's
// start-up code, which the linker meets after the user libraries.

namespace ombrix_link {

inline constexpr const char *default_cxx = "x86_64-w64-mingw32-g++-posix";
inline constexpr const char *default_windres = "x86_64-w64-mingw32-windres";

// Passed as -Wl,--stack,<bytes>.
inline constexpr unsigned long long stack_reserve = 9863168;

inline constexpr const char *common_flags[] = {
    "-municode",
    "-static",
    "-static-libgcc",
    "-static-libstdc++",
    "-s",
    "-Wl,--no-insert-timestamp",
};

inline constexpr const char *gui_subsystem_flag = "-mwindows";
inline constexpr const char *console_subsystem_flag = "-mconsole";

// The kit's files (out/lib/ombrix).
inline constexpr const char *gui_entry_library = "libombrix_entry_gui.a";
inline constexpr const char *console_entry_library = "libombrix_entry_console.a";
inline constexpr const char *launcher_library = "libombrix_launcher.a";
inline constexpr const char *zstd_library = "libzstd.a";

// What the launcher calls: the process, file and library services, the shell's command-line
// split, delete and folder query, and the token and security descriptor services (advapi32).
inline constexpr const char *system_libraries[] = {"-lshell32", "-ladvapi32", "-lkernel32"};

}  // namespace ombrix_link
