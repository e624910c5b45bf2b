# The layer check: the build proves that a folder's library calls nothing above it.
#
# ombrix_layer_check(LIBRARY) links every object of the static library LIBRARY, together with
# only what LIBRARY itself links (the folders below it and the system libraries), into a shared
# library of its own, part of the default build, that may keep no undefined symbol
# (-Wl,--no-undefined; a MinGW DLL never may). A call from the folder into one that lies above
# it, or beside it without a link, then fails the build. The link runs through layer-link.sh,
# which turns the linker's undefined references into one line per call: which source of which
# folder calls what, and which folder defines it.
set(OMBRIX_LAYER_LINK ${CMAKE_CURRENT_LIST_DIR}/layer-link.sh)
set(OMBRIX_LAYER_SOURCE ${CMAKE_CURRENT_LIST_DIR}/layer_check.cpp)

# The checks run in the Windows build, which builds the packer too: a host shared library would
# need position-independent objects, which the host's static zstd is not.
function(ombrix_layer_check library)
  if(NOT CMAKE_SYSTEM_NAME STREQUAL "Windows")
    return()
  endif()
  get_target_property(folder ${library} SOURCE_DIR)
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${folder})
  set(check ${library}_layer_check)
  add_library(${check} SHARED ${OMBRIX_LAYER_SOURCE})
  target_link_libraries(${check} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${library}>")
  target_link_options(${check} PRIVATE -Wl,--no-undefined)
  find_program(OMBRIX_NM NAMES ${CMAKE_NM} nm REQUIRED)
  set_target_properties(${check} PROPERTIES
    RULE_LAUNCH_LINK "${OMBRIX_LAYER_LINK} ${library} ${folder} ${CMAKE_BINARY_DIR} ${OMBRIX_NM} --"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/layer_checks
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/layer_checks
    ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/layer_checks)
endfunction()
