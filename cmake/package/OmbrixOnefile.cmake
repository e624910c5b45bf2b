# ombrix_add_onefile(): an application packed into one exe at build time. Included by
# OmbrixConfig.cmake, which defines Ombrix::pack first.
#
# ombrix_add_onefile(<name> MAIN <library target>
#                    [FILES <target or file>...] [DIRECTORIES <folder>...]
#                    [CONSOLE] [LEVEL <1-22>] [NAME <app name>] [OUTPUT <file.exe>]
#                    [ICON <file.ico>] [VERSION <A.B.C.D>] [EXECUTION_LEVEL <level>]
#                    [SBOM_OUT <file.json>] [PACK_OPTIONS <option>...])
#
# Adds the target <name> (built by default) that stages the application folder and packs it
# into <name>.exe in the current binary folder (or OUTPUT, relative to that folder). The
# application folder is made anew from these, each time it is staged:
#   MAIN         the main library (a SHARED or MODULE library target; exports run_code), at the
#                top; the packer gets it as --main
#   FILES        targets (their files) and files (relative to the current source folder), at
#                the top
#   the DLLs of CMake targets the main library and the FILES targets need at run time
#                ($<TARGET_RUNTIME_DLLS>; not for imported targets), at the top
#   DIRECTORIES  folders (relative to the current source folder), each copied whole as a folder
#                of the same name
# Two entries of one name (ASCII case ignored, as Windows does) stop the build.
#
# Packer options: CONSOLE (--console), LEVEL (--level), NAME (--name), ICON (--icon), VERSION
# (--file-version), EXECUTION_LEVEL (--execution-level), SBOM_OUT (--sbom-out: the SBOM the
# exe carries, also written to this file, relative to the current binary folder; made with the
# exe), and PACK_OPTIONS, passed to ombrix-pack as given, for every other option.
#
# The pack runs again when an input changes: the main library, a file or a target of FILES, a
# runtime DLL, a file below DIRECTORIES (files added or removed there are seen at the next
# configure, which the build runs by itself), the icon, the packer, or the arguments given here.
# Otherwise it does not run.
#
# Target properties of <name>: OMBRIX_ONEFILE_EXE (the exe's path), OMBRIX_ONEFILE_APP_DIR
# (the staged application folder) and, with SBOM_OUT, OMBRIX_ONEFILE_SBOM (the SBOM's path).
include_guard(GLOBAL)

function(ombrix_add_onefile name)
  set(stage_script "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/OmbrixStage.cmake")
  cmake_parse_arguments(PARSE_ARGV 1 arg "CONSOLE" "MAIN;LEVEL;NAME;OUTPUT;ICON;VERSION;EXECUTION_LEVEL;SBOM_OUT"
    "FILES;DIRECTORIES;PACK_OPTIONS")
  set(here "ombrix_add_onefile(${name})")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "${here}: unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(arg_KEYWORDS_MISSING_VALUES)
    message(FATAL_ERROR "${here}: no value given for ${arg_KEYWORDS_MISSING_VALUES}")
  endif()
  if(NOT arg_MAIN)
    message(FATAL_ERROR "${here}: MAIN <library target> is required")
  endif()
  if(NOT TARGET "${arg_MAIN}")
    message(FATAL_ERROR "${here}: MAIN ${arg_MAIN} is not a target")
  endif()
  get_target_property(main_type "${arg_MAIN}" TYPE)
  if(NOT main_type MATCHES "^(SHARED_LIBRARY|MODULE_LIBRARY)$")
    message(FATAL_ERROR "${here}: MAIN ${arg_MAIN} is a ${main_type}, not a SHARED or MODULE library")
  endif()
  if(NOT TARGET Ombrix::pack)
    message(FATAL_ERROR "${here}: Ombrix::pack is not defined: call find_package(Ombrix) first")
  endif()

  set(work "${CMAKE_CURRENT_BINARY_DIR}/${name}.onefile")
  set(app_dir "${work}/app")
  if(arg_OUTPUT)
    get_filename_component(output "${arg_OUTPUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  else()
    set(output "${CMAKE_CURRENT_BINARY_DIR}/${name}.exe")
  endif()
  get_filename_component(output_dir "${output}" DIRECTORY)

  # Top-level files: the main library first, then FILES, then the runtime DLLs of the targets.
  # Those come from what the project links; an imported target links nothing here (its DLLs
  # are listed under FILES).
  set(top_files)
  set(target_depends)
  set(runtime_dlls)
  foreach(item IN ITEMS "${arg_MAIN}" LISTS arg_FILES)
    if(TARGET "${item}")
      list(APPEND top_files "$<TARGET_FILE:${item}>")
      list(APPEND target_depends "${item}")
      get_target_property(item_type "${item}" TYPE)
      get_target_property(item_imported "${item}" IMPORTED)
      if(item_type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$" AND NOT item_imported)
        list(APPEND runtime_dlls "$<TARGET_RUNTIME_DLLS:${item}>")
      endif()
    else()
      get_filename_component(file "${item}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
      get_source_file_property(generated "${file}" GENERATED)
      if(NOT EXISTS "${file}" AND NOT generated)
        message(FATAL_ERROR "${here}: FILES ${item}: no such target or file (${file})")
      endif()
      if(IS_DIRECTORY "${file}")
        message(FATAL_ERROR "${here}: FILES ${item} is a folder: list it under DIRECTORIES")
      endif()
      list(APPEND top_files "${file}")
    endif()
  endforeach()

  # Folders are copied whole; their files are inputs of the pack, and CONFIGURE_DEPENDS makes
  # the build configure again when one is added or removed.
  set(directories)
  set(directory_files)
  foreach(item IN LISTS arg_DIRECTORIES)
    get_filename_component(dir "${item}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(NOT IS_DIRECTORY "${dir}")
      message(FATAL_ERROR "${here}: DIRECTORIES ${item}: no such folder (${dir})")
    endif()
    file(GLOB_RECURSE found LIST_DIRECTORIES false CONFIGURE_DEPENDS "${dir}/*")
    list(SORT found)
    list(APPEND directories "${dir}")
    list(APPEND directory_files ${found})
  endforeach()

  set(pack_options --main "$<TARGET_FILE_NAME:${arg_MAIN}>")
  if(arg_CONSOLE)
    list(APPEND pack_options --console)
  endif()
  if(DEFINED arg_LEVEL)
    list(APPEND pack_options --level "${arg_LEVEL}")
  endif()
  if(DEFINED arg_NAME)
    list(APPEND pack_options --name "${arg_NAME}")
  endif()
  set(icon_depends)
  if(DEFINED arg_ICON)
    get_filename_component(icon "${arg_ICON}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND pack_options --icon "${icon}")
    set(icon_depends "${icon}")
  endif()
  if(DEFINED arg_VERSION)
    list(APPEND pack_options --file-version "${arg_VERSION}")
  endif()
  if(DEFINED arg_EXECUTION_LEVEL)
    list(APPEND pack_options --execution-level "${arg_EXECUTION_LEVEL}")
  endif()
  set(sbom_output)
  if(DEFINED arg_SBOM_OUT)
    get_filename_component(sbom_output "${arg_SBOM_OUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
    get_filename_component(sbom_dir "${sbom_output}" DIRECTORY)
    list(APPEND pack_options --sbom-out "${sbom_output}")
  endif()
  list(APPEND pack_options ${arg_PACK_OPTIONS})

  # The record of this pack's inputs, read by the staging script. file(GENERATE) rewrites it
  # only when its text changes, so a changed list or option (which the build tool may not see
  # in the command) reruns the pack, and an unchanged one does not.
  set(inputs "${work}/inputs-$<CONFIG>.cmake")
  string(JOIN "\n" record
    "# ${here}: written by CMake, read by OmbrixStage.cmake"
    "set(OMBRIX_APP_DIR [==[${app_dir}]==])"
    "set(OMBRIX_FILES [==[${top_files}]==])"
    "set(OMBRIX_RUNTIME_DLLS [==[${runtime_dlls}]==])"
    "set(OMBRIX_DIRECTORIES [==[${directories}]==])"
    "set(OMBRIX_DIRECTORY_FILES [==[${directory_files}]==])"
    "set(OMBRIX_PACK_OPTIONS [==[${pack_options}]==])"
    "set(OMBRIX_OUTPUT [==[${output}]==])"
    "")
  file(GENERATE OUTPUT "${inputs}" CONTENT "${record}")

  set(sbom_dir_command)
  if(sbom_output)
    set(sbom_dir_command COMMAND "${CMAKE_COMMAND}" -E make_directory "${sbom_dir}")
  endif()
  add_custom_command(OUTPUT "${output}" ${sbom_output}
    COMMAND "${CMAKE_COMMAND}" "-DOMBRIX_INPUTS=${inputs}" -P "${stage_script}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${output_dir}"
    ${sbom_dir_command}
    COMMAND Ombrix::pack ${pack_options} -o "${output}" "${app_dir}"
    DEPENDS ${target_depends} ${top_files} ${runtime_dlls} ${directory_files} ${icon_depends}
      "${inputs}" "${stage_script}" "$<TARGET_FILE:Ombrix::pack>"
    COMMENT "Packing ${name}: ${output}"
    COMMAND_EXPAND_LISTS
    VERBATIM)
  add_custom_target("${name}" ALL DEPENDS "${output}")
  set_target_properties("${name}" PROPERTIES
    OMBRIX_ONEFILE_EXE "${output}"
    OMBRIX_ONEFILE_APP_DIR "${app_dir}")
  if(sbom_output)
    set_target_properties("${name}" PROPERTIES OMBRIX_ONEFILE_SBOM "${sbom_output}")
  endif()
endfunction()
