# The Windows side: the launcher library that the packer links into every exe, its two
# entry points, the example application and the Windows test programs.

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

# The launcher: plain procedural code, no exceptions, no run-time type information.
file(GLOB launcher_sources CONFIGURE_DEPENDS
  ${OMBRIX_ROOT}/launcher/*.cpp ${OMBRIX_ROOT}/payload/*.cpp ${OMBRIX_ROOT}/paths/*.cpp)
add_library(ombrix_launcher STATIC ${launcher_sources})
target_include_directories(ombrix_launcher PUBLIC ${OMBRIX_ROOT})
target_compile_options(ombrix_launcher PRIVATE -O2 -Wall -Wextra -fno-exceptions -fno-rtti)
target_link_libraries(ombrix_launcher PUBLIC zstd_static shell32 advapi32 kernel32)

# The two entry points; the packer picks one by subsystem.
add_library(ombrix_entry_gui STATIC ${OMBRIX_ROOT}/build/entry_gui.cpp)
add_library(ombrix_entry_console STATIC ${OMBRIX_ROOT}/build/entry_console.cpp)
foreach(entry ombrix_entry_gui ombrix_entry_console)
  target_include_directories(${entry} PRIVATE ${OMBRIX_ROOT})
  target_compile_options(${entry} PRIVATE -O2 -Wall -Wextra -fno-exceptions -fno-rtti)
endforeach()

# The kit the packer links against: out/lib/ombrix.
install(TARGETS ombrix_launcher ombrix_entry_gui ombrix_entry_console ARCHIVE DESTINATION lib/ombrix)
install(FILES ${ZSTD_WIN64}/lib/libzstd.a DESTINATION lib/ombrix)

if(EXISTS ${OMBRIX_ROOT}/examples/hello/CMakeLists.txt)
  add_subdirectory(${OMBRIX_ROOT}/examples/hello ${CMAKE_BINARY_DIR}/examples/hello)
endif()
