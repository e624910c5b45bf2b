# Installs the CMake package (lib/cmake/Ombrix, with the authors' tool chain file) and the
# authors' header (include/ombrix)
# beside the packer, so that an install prefix with bin/ombrix-pack (out/ in the source tree,
# or an unpacked release archive) is what find_package(Ombrix) looks for. Included by
# packer/CMakeLists.txt, which sets OMBRIX_VERSION.
include(CMakePackageConfigHelpers)
# Before 1.0, a minor version may change what the package or the packer take.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/OmbrixConfigVersion.cmake
  VERSION ${OMBRIX_VERSION} COMPATIBILITY SameMinorVersion ARCH_INDEPENDENT)
install(FILES
    ${CMAKE_CURRENT_LIST_DIR}/OmbrixConfig.cmake
    ${CMAKE_CURRENT_LIST_DIR}/OmbrixOnefile.cmake
    ${CMAKE_CURRENT_LIST_DIR}/OmbrixStage.cmake
    ${CMAKE_CURRENT_LIST_DIR}/mingw-w64-x86_64.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/OmbrixConfigVersion.cmake
  DESTINATION lib/cmake/Ombrix)
install(FILES ${OMBRIX_ROOT}/include/ombrix/onefile.h DESTINATION include/ombrix)
