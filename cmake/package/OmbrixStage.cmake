# Stages the application folder of one ombrix_add_onefile() target:
#   cmake -DOMBRIX_INPUTS=<record written by ombrix_add_onefile> -P OmbrixStage.cmake
# The folder is made anew each time, so a file dropped from the inputs does not linger in it
# and go into the exe. Files are copied by content (a link's target, not the link); folders
# are copied whole, links and all, and the packer judges the links.
cmake_minimum_required(VERSION 3.21)
if(NOT OMBRIX_INPUTS)
  message(FATAL_ERROR "usage: cmake -DOMBRIX_INPUTS=<record> -P OmbrixStage.cmake")
endif()
include("${OMBRIX_INPUTS}")

file(REMOVE_RECURSE "${OMBRIX_APP_DIR}")
file(MAKE_DIRECTORY "${OMBRIX_APP_DIR}")

# One name, one entry: Windows compares names without case, and a second copy would silently
# replace the first. The same file listed twice (a DLL that is both in FILES and needed by the
# main library) is one entry.
set(files ${OMBRIX_FILES} ${OMBRIX_RUNTIME_DLLS})
list(REMOVE_DUPLICATES files)
set(taken_keys)
set(taken_sources)
macro(_ombrix_claim name source)
  string(TOLOWER "${name}" key)
  list(FIND taken_keys "${key}" at)
  if(NOT at EQUAL -1)
    list(GET taken_sources ${at} first)
    message(FATAL_ERROR "ombrix: two entries named '${name}' for the top of ${OMBRIX_APP_DIR}:\n  ${first}\n  ${source}")
  endif()
  list(APPEND taken_keys "${key}")
  list(APPEND taken_sources "${source}")
endmacro()

foreach(file IN LISTS files)
  get_filename_component(name "${file}" NAME)
  _ombrix_claim("${name}" "${file}")
  file(COPY_FILE "${file}" "${OMBRIX_APP_DIR}/${name}" RESULT failed)
  if(failed)
    message(FATAL_ERROR "ombrix: cannot copy ${file} into ${OMBRIX_APP_DIR}: ${failed}")
  endif()
endforeach()
foreach(dir IN LISTS OMBRIX_DIRECTORIES)
  get_filename_component(name "${dir}" NAME)
  _ombrix_claim("${name}" "${dir}")
  file(COPY "${dir}" DESTINATION "${OMBRIX_APP_DIR}")
endforeach()
