# Cross tool chain for the Windows x64 target: Debian's mingw-w64, posix-threads variant, as
# the CMake package ships it (package/mingw-w64-x86_64.cmake), with Wine as CTest's emulator.
include(${CMAKE_CURRENT_LIST_DIR}/package/mingw-w64-x86_64.cmake)
# Windows test programs run under Wine; scripts/wine-run holds the private prefix settings.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
