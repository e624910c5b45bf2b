# find_package(Ombrix): the Ombrix onefile package of a release archive (or of out/ in the
# source tree), laid out as an install prefix:
#   bin/ombrix-pack (Linux) or bin/ombrix-pack.exe (Windows)
#   include/ombrix/onefile.h
#   lib/cmake/Ombrix/ (this file, the version file, OmbrixOnefile.cmake, OmbrixStage.cmake, and
#                      mingw-w64-x86_64.cmake, a tool chain file for authors on Linux)
#
# It gives
#   Ombrix::pack      imported executable: the packer for the host CMake runs on
#   Ombrix::onefile   interface library: the include folder of ombrix/onefile.h; link the main
#                     library to it
#   ombrix_add_onefile()  (OmbrixOnefile.cmake) packs an application at build time
#   ombrix_onefile_targets()  places built targets below a folder of its payload
#   Ombrix_PACK_EXECUTABLE, Ombrix_INCLUDE_DIR, Ombrix_VERSION
if(CMAKE_VERSION VERSION_LESS 3.21)
  set(Ombrix_FOUND FALSE)
  set(Ombrix_NOT_FOUND_MESSAGE "Ombrix needs CMake 3.21 or later (this is ${CMAKE_VERSION})")
  return()
endif()

get_filename_component(_ombrix_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
# The packer runs on the build machine, whatever the target: the host decides which one.
if(CMAKE_HOST_WIN32)
  set(_ombrix_pack "${_ombrix_prefix}/bin/ombrix-pack.exe")
else()
  set(_ombrix_pack "${_ombrix_prefix}/bin/ombrix-pack")
endif()

if(NOT EXISTS "${_ombrix_pack}")
  set(Ombrix_FOUND FALSE)
  set(Ombrix_NOT_FOUND_MESSAGE
    "${_ombrix_pack} is missing: this package holds no packer for this host (the Linux archive has bin/ombrix-pack, the Windows one bin/ombrix-pack.exe)")
  unset(_ombrix_pack)
  unset(_ombrix_prefix)
  return()
endif()

set(Ombrix_PACK_EXECUTABLE "${_ombrix_pack}")
set(Ombrix_INCLUDE_DIR "${_ombrix_prefix}/include")

if(NOT TARGET Ombrix::pack)
  add_executable(Ombrix::pack IMPORTED)
  set_target_properties(Ombrix::pack PROPERTIES IMPORTED_LOCATION "${Ombrix_PACK_EXECUTABLE}")
endif()
if(NOT TARGET Ombrix::onefile)
  add_library(Ombrix::onefile INTERFACE IMPORTED)
  set_target_properties(Ombrix::onefile PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${Ombrix_INCLUDE_DIR}")
endif()

include("${CMAKE_CURRENT_LIST_DIR}/OmbrixOnefile.cmake")
unset(_ombrix_pack)
unset(_ombrix_prefix)
