# The only DLLs the launcher images import, one list per image. Each is one of Windows' known
# DLLs (KnownDLLs), which the loader maps from the system directory and never looks for beside
# the exe, where code with lower rights may have put a DLL of the same name. Any other system
# DLL is loaded where it is used, from the system directory only (LoadLibraryExW with
# LOAD_LIBRARY_SEARCH_SYSTEM32: bcrypt and userenv, paths/path_spec.cpp).
# The images link these and nothing else of the system (OmbrixTarget.cmake); the planting tests
# (tests/e2e/images_test.cpp) and the packer's exe tests (tests/packer/exe_test.cpp) check
# the import tables against them.
set(OMBRIX_LAUNCHER_IMPORTS_CONSOLE kernel32 advapi32 msvcrt)
set(OMBRIX_LAUNCHER_IMPORTS_GUI ${OMBRIX_LAUNCHER_IMPORTS_CONSOLE} user32 gdi32)
