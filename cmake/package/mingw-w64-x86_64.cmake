# Cross tool chain for a Windows x64 application built on Linux with mingw-w64:
#   cmake -S . -B build -DCMAKE_TOOLCHAIN_FILE=<Ombrix folder>/lib/cmake/Ombrix/mingw-w64-x86_64.cmake \
#         -DCMAKE_PREFIX_PATH=<Ombrix folder>
# The compilers are the tool chain's posix-threads variant where it has one (Debian's and
# Ubuntu's x86_64-w64-mingw32-gcc-posix, which has std::thread), else the plain names. Headers
# and libraries come from the tool chain's own root only; programs and packages are looked up
# as usual (packages on both sides: find_package(Ombrix) finds the package through
# CMAKE_PREFIX_PATH, and its packer runs on this machine).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_ombrix_triple x86_64-w64-mingw32)
find_program(_ombrix_posix_gcc ${_ombrix_triple}-gcc-posix)
if(_ombrix_posix_gcc)
  set(CMAKE_C_COMPILER ${_ombrix_triple}-gcc-posix)
  set(CMAKE_CXX_COMPILER ${_ombrix_triple}-g++-posix)
else()
  set(CMAKE_C_COMPILER ${_ombrix_triple}-gcc)
  set(CMAKE_CXX_COMPILER ${_ombrix_triple}-g++)
endif()
set(CMAKE_RC_COMPILER ${_ombrix_triple}-windres)
set(CMAKE_AR ${_ombrix_triple}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_ombrix_triple}-ranlib CACHE FILEPATH "")
set(CMAKE_FIND_ROOT_PATH /usr/${_ombrix_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
