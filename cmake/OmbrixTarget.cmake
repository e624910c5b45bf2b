# The Windows side: the launcher library, the two launcher images that ombrix-pack carries,
# the Windows build of ombrix-pack and the Windows test programs.

# Version resources (ombrix-pack.exe's own, a test application's) go through windres.
enable_language(RC)

set(ZSTD_WIN64 ${OMBRIX_OUT}/deps/zstd-win64)
if(NOT EXISTS ${ZSTD_WIN64}/lib/libzstd.a)
  message(FATAL_ERROR "zstd for the target is missing: run scripts/setup.sh")
endif()
add_library(zstd_static STATIC IMPORTED GLOBAL)
set_target_properties(zstd_static PROPERTIES
  IMPORTED_LOCATION ${ZSTD_WIN64}/lib/libzstd.a
  INTERFACE_INCLUDE_DIRECTORIES ${ZSTD_WIN64}/include)

# Everything links statically: an exe needs nothing beyond the system DLLs.
set(CMAKE_EXE_LINKER_FLAGS "${CMAKE_EXE_LINKER_FLAGS} -static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS "${CMAKE_SHARED_LINKER_FLAGS} -static -static-libgcc -static-libstdc++")
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)

# The system DLLs each launcher image may import: the console image's and the GUI image's lists.
include(OmbrixLauncherImports)

# One optimisation level for everything of the Windows side: -O2 (the build type's own -O3 would
# come before it and be overridden anyway).
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG")

# The launcher: plain procedural code, no exceptions, no run-time type information; its options
# come from one interface target that each of its libraries links. One library per folder, each
# linking only the folders below it (common <- paths, payload <- launcher's folders, see
# launcher/launcher_main.h). The build proves the direction: each library is also linked alone,
# with only what it links, into a layer check that may keep no undefined symbol
# (OmbrixLayers.cmake), so a call against the layers fails the build and names the call.
add_library(ombrix_launcher_options INTERFACE)
target_compile_options(ombrix_launcher_options INTERFACE -Wall -Wextra -fno-exceptions -fno-rtti)

# ombrix_launcher_library(NAME LIBS...): a static library of the current folder's sources with
# the launcher's options, linking LIBS, and its layer check.
function(ombrix_launcher_library name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${OMBRIX_ROOT})
  target_link_libraries(${name} PRIVATE ombrix_launcher_options PUBLIC ${ARGN})
  set_property(GLOBAL APPEND PROPERTY OMBRIX_LAUNCHER_LIBRARIES ${name})
  ombrix_layer_check(${name})
endfunction()

foreach(folder common paths payload launcher)
  add_subdirectory(${OMBRIX_ROOT}/${folder} ${CMAKE_BINARY_DIR}/${folder})
endforeach()
# Every source of the launcher, for builds of it with other options (bench/).
set(OMBRIX_LAUNCHER_ALL_SOURCES)
get_property(launcher_libraries GLOBAL PROPERTY OMBRIX_LAUNCHER_LIBRARIES)
foreach(library IN LISTS launcher_libraries)
  get_target_property(sources ${library} SOURCES)
  get_target_property(folder ${library} SOURCE_DIR)
  foreach(source IN LISTS sources)
    if(NOT IS_ABSOLUTE ${source})
      set(source ${folder}/${source})
    endif()
    list(APPEND OMBRIX_LAUNCHER_ALL_SOURCES ${source})
  endforeach()
endforeach()

# The launcher images, one per subsystem: GUI (wWinMain, the default) and console (wmain,
# ombrix-pack --console). ombrix-pack carries both and turns a copy into the final exe by
# adding the payload and manifest sections, so everything that makes an exe is fixed here:
#   - the wide entry point (-municode) and the runtime linked statically; the system DLLs of
#     the image's list (OmbrixLauncherImports.cmake);
#   - a stack reserve of 9,863,168 bytes: the extraction run keeps 4096-unit path buffers on
#     the stack at every directory level;
#   - no symbols and no time stamp, and no resources (the packer adds the manifest);
#   - header room for the two section headers the packer adds (checked when it packs, and
#     by the packer tests).
set(OMBRIX_STACK_RESERVE 9863168)
set(OMBRIX_IMAGE_DIR ${CMAKE_BINARY_DIR}/images)
foreach(kind gui console)
  set(image ombrix_launcher_${kind})
  add_executable(${image} ${OMBRIX_ROOT}/launcher/entry/entry_${kind}.cpp)
  target_include_directories(${image} PRIVATE ${OMBRIX_ROOT})
  string(TOUPPER ${kind} list)
  target_link_libraries(${image} PRIVATE ombrix_launcher_options ${OMBRIX_LAUNCHER_IMPORTS_${list}})
  target_link_options(${image} PRIVATE -municode -s -Wl,--no-insert-timestamp
    -Wl,--stack,${OMBRIX_STACK_RESERVE})
  set_target_properties(${image} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${OMBRIX_IMAGE_DIR})
endforeach()
# Only the GUI image has the parent's windows.
target_link_libraries(ombrix_launcher_gui PRIVATE ombrix_launcher_windows)
target_link_libraries(ombrix_launcher_console PRIVATE ombrix_launcher)
target_link_options(ombrix_launcher_gui PRIVATE -mwindows)
target_link_options(ombrix_launcher_console PRIVATE -mconsole)
