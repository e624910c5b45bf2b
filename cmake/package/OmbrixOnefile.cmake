# ombrix_add_onefile(): an application packed into one exe at build time. Included by
# OmbrixConfig.cmake, which defines Ombrix::pack first.
#
# ombrix_add_onefile(<name> MAIN <library target>
#                    [FILES <target or file>...] [DIRECTORIES <folder>...]
#                    [CONSOLE] [LEVEL <1-22>] [NAME <app name>] [OUTPUT <file.exe>]
#                    [ICON <file.ico>] [VERSION <A.B.C.D>] [EXECUTION_LEVEL <level>]
#                    [SIGN_COMMAND <command>] [REQUIRE_SIGNED]
#                    [SBOM_OUT <file.json>] [LICENSE <SPDX expression>]
#                    [SECURITY_CONTACT <URL or e-mail>] [PACK_OPTIONS <option>...])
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
# (--file-version and --product-version), EXECUTION_LEVEL (--execution-level), SIGN_COMMAND (--sign-command, one
# argument: the whole command line, with {in} and {out}; it cannot hold a ';', which CMake takes
# as a list separator), REQUIRE_SIGNED (--require-signed), SBOM_OUT (--sbom-out: the SBOM the
# exe carries, also written to this file, relative to the current binary folder; made with the
# exe), LICENSE (--license), SECURITY_CONTACT (--security-contact), and PACK_OPTIONS, passed to
# ombrix-pack as given, for every other option. SOURCE_DATE_EPOCH, the SBOM's time stamp, is
# taken from the environment when CMake configures: set then, it is a pack input (a new value at
# the next configure repacks) and the packer gets that value whatever the build's environment
# holds; unset then, the packer reads the build's environment.
#
# The pack runs again when an input changes: the main library, a file or a target of FILES, a
# target placed by ombrix_onefile_targets(), a runtime DLL, a file below DIRECTORIES (files
# added or removed there are seen at the next configure, which the build runs by itself), the
# icon, the packer, or the arguments given here.
# Otherwise it does not run. Names are taken as they are, whatever characters they hold
# ("assets[1]", "a$<b>", "x[[]==]y", "$x{y}"); a name below DIRECTORIES with a ';', an
# unbalanced '[' or ']' ("x]==]y"), a "${" or a line break, which CMake cannot carry in a list
# or a build file, stops the configure with its path.
#
# Target properties of <name>: OMBRIX_ONEFILE_EXE (the exe's path), OMBRIX_ONEFILE_APP_DIR
# (the staged application folder) and, with SBOM_OUT, OMBRIX_ONEFILE_SBOM (the SBOM's path).
#
# ombrix_onefile_targets(<name> DESTINATION <folder> TARGETS <target>...)
#
# Places built targets (executables, SHARED or MODULE libraries, imported ones included) below
# <folder> of the application folder of <name>, an ombrix_add_onefile() target: each target's
# file, and beside it the DLLs of the project's targets it needs at run time
# ($<TARGET_RUNTIME_DLLS>), so that a library loaded from there by its full path finds them
# (LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR). <folder> is relative to the application folder, with '/'
# between its parts ("plugins", "plugins/audio"); it may be the folder of a DIRECTORIES entry,
# whose files it then joins. Building <name> builds the targets first, and a change to one of
# their files packs again. It may be called any number of times, from any folder of the
# project, before the end of the configure. Two entries of one path stop the build.
include_guard(GLOBAL)

# A path as a glob pattern that matches it alone: each of [ ] * ? as a class of itself.
function(_ombrix_glob_literal out text)
  set(pattern "")
  string(LENGTH "${text}" length)
  set(at 0)
  while(at LESS length)
    string(SUBSTRING "${text}" ${at} 1 char)
    if(char MATCHES "^[][*?]$")
      string(APPEND pattern "[${char}]")
    else()
      string(APPEND pattern "${char}")
    endif()
    math(EXPR at "${at} + 1")
  endwhile()
  set(${out} "${pattern}" PARENT_SCOPE)
endfunction()

# A path as it must be written where generator expressions are read (file(GENERATE),
# DEPENDS): a literal "$<" would start one.
function(_ombrix_genex_literal out text)
  string(REPLACE "$<" "$<1:$><" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# True when every ']' of text closes a '[' before it and every '[' is closed: CMake keeps a
# list item whole only then (a ';' inside brackets does not separate items).
function(_ombrix_brackets_balanced out text)
  string(REGEX REPLACE "[^][]" "" brackets "${text}")
  set(previous "")
  while(NOT brackets STREQUAL previous)
    set(previous "${brackets}")
    string(REPLACE "[]" "" brackets "${brackets}")
  endwhile()
  if(brackets STREQUAL "")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# Names a CMake list or a build file cannot carry stop the configure, named: a ';' splits a
# name in two list items (neither of which exists), an unbalanced '[' or ']' joins it with
# its neighbours, a line break ends the build file's line, and "${" (or "$ENV{", "$x{") is
# read as a variable where the build checks the folder's glob again, which then never
# matches. found: the folder's files as globbed.
function(_ombrix_refuse_uncarried here what dir found)
  set(bad "")
  _ombrix_brackets_balanced(balanced "${dir}")
  if(dir MATCHES "[\n\r;]" OR NOT balanced)
    string(APPEND bad "\n    ${dir}")
  endif()
  foreach(file IN LISTS found)
    _ombrix_brackets_balanced(balanced "${file}")
    if(file MATCHES "[\n\r]" OR file MATCHES "\\$[A-Za-z0-9_]*{" OR NOT EXISTS "${file}" OR NOT balanced)
      string(APPEND bad "\n    ${file}")
    endif()
  endforeach()
  if(NOT bad STREQUAL "")
    # A name with ';' shown whole where the glob finds it by its own name.
    _ombrix_glob_literal(pattern "${dir}")
    file(GLOB_RECURSE whole LIST_DIRECTORIES false "${pattern}/*[;]*")
    if(NOT "${whole}" STREQUAL "")
      string(APPEND bad "\n  that is:\n    ${whole}")
    endif()
    message(FATAL_ERROR "${here}: ${what} holds a name with a ';', an unbalanced '[' or ']', a "
      "'\${' or a line break, which CMake cannot carry in a list or a build file; rename it:${bad}")
  endif()
endfunction()

function(ombrix_add_onefile name)
  set(stage_script "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/OmbrixStage.cmake")
  cmake_parse_arguments(PARSE_ARGV 1 arg "CONSOLE;REQUIRE_SIGNED"
    "MAIN;LEVEL;NAME;OUTPUT;ICON;VERSION;EXECUTION_LEVEL;SIGN_COMMAND;SBOM_OUT;LICENSE;SECURITY_CONTACT"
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
      if(file MATCHES "[\n\r]")
        message(FATAL_ERROR "${here}: FILES ${item} holds a line break, which a build file cannot "
          "carry; rename it")
      endif()
      _ombrix_genex_literal(file "${file}")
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
    # The folder's own name is taken literally: "assets[1]" is no pattern.
    _ombrix_glob_literal(pattern "${dir}")
    file(GLOB_RECURSE found LIST_DIRECTORIES false CONFIGURE_DEPENDS "${pattern}/*")
    _ombrix_refuse_uncarried("${here}" "DIRECTORIES ${item}" "${dir}" "${found}")
    list(SORT found)
    _ombrix_genex_literal(dir "${dir}")
    list(APPEND directories "${dir}")
    foreach(file IN LISTS found)
      _ombrix_genex_literal(file "${file}")
      list(APPEND directory_files "${file}")
    endforeach()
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
    list(APPEND pack_options --file-version "${arg_VERSION}" --product-version "${arg_VERSION}")
  endif()
  if(DEFINED arg_EXECUTION_LEVEL)
    list(APPEND pack_options --execution-level "${arg_EXECUTION_LEVEL}")
  endif()
  if(DEFINED arg_SIGN_COMMAND)
    list(APPEND pack_options --sign-command "${arg_SIGN_COMMAND}")
  endif()
  if(arg_REQUIRE_SIGNED)
    list(APPEND pack_options --require-signed)
  endif()
  set(sbom_output)
  if(DEFINED arg_SBOM_OUT)
    get_filename_component(sbom_output "${arg_SBOM_OUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
    get_filename_component(sbom_dir "${sbom_output}" DIRECTORY)
    list(APPEND pack_options --sbom-out "${sbom_output}")
  endif()
  foreach(option LICENSE SECURITY_CONTACT)
    if(DEFINED arg_${option})
      string(TOLOWER "--${option}" flag)
      string(REPLACE "_" "-" flag "${flag}")
      list(APPEND pack_options "${flag}" "${arg_${option}}")
    endif()
  endforeach()
  list(APPEND pack_options ${arg_PACK_OPTIONS})
  set(pack_command Ombrix::pack)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(pack_command "${CMAKE_COMMAND}" -E env "SOURCE_DATE_EPOCH=$ENV{SOURCE_DATE_EPOCH}"
      "$<TARGET_FILE:Ombrix::pack>")
  endif()

  # The record of this pack's inputs, read by the staging script. file(GENERATE) rewrites it
  # only when its text changes, so a changed list or option (which the build tool may not see
  # in the command) reruns the pack, and an unchanged one does not.
  # Each value in a bracket argument whose closing bracket none of them holds ("]==]" may be
  # part of a file name), nor the build folder, below which the files of targets placed later
  # lie. Those are appended from a property of the target, which ombrix_onefile_targets() fills.
  set(inputs "${work}/inputs-$<CONFIG>.cmake")
  set(eq "==")
  string(CONCAT values "${app_dir}${top_files}${runtime_dlls}${directories}${directory_files}"
    "${pack_options}${output}${CMAKE_BINARY_DIR}$ENV{SOURCE_DATE_EPOCH}")
  string(FIND "${values}" "]${eq}]" clash)
  while(NOT clash EQUAL -1)
    string(APPEND eq "=")
    string(FIND "${values}" "]${eq}]" clash)
  endwhile()
  set(open "[${eq}[")
  set(close "]${eq}]")
  string(JOIN "\n" record
    "# ${here}: written by CMake, read by OmbrixStage.cmake"
    "set(OMBRIX_APP_DIR ${open}${app_dir}${close})"
    "set(OMBRIX_FILES ${open}${top_files}${close})"
    "set(OMBRIX_RUNTIME_DLLS ${open}${runtime_dlls}${close})"
    "set(OMBRIX_DIRECTORIES ${open}${directories}${close})"
    "set(OMBRIX_DIRECTORY_FILES ${open}${directory_files}${close})"
    "set(OMBRIX_PACK_OPTIONS ${open}${pack_options}${close})"
    "set(OMBRIX_OUTPUT ${open}${output}${close})"
    "set(OMBRIX_SOURCE_DATE_EPOCH ${open}$ENV{SOURCE_DATE_EPOCH}${close})"
    "$<GENEX_EVAL:$<TARGET_PROPERTY:${name},_OMBRIX_ONEFILE_PLACED_RECORD>>"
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
    COMMAND ${pack_command} ${pack_options} -o "${output}" "${app_dir}"
    DEPENDS ${target_depends} ${top_files} ${runtime_dlls} ${directory_files} ${icon_depends}
      "$<GENEX_EVAL:$<TARGET_PROPERTY:${name},_OMBRIX_ONEFILE_PLACED_DEPENDS>>"
      "${inputs}" "${stage_script}" "$<TARGET_FILE:Ombrix::pack>"
    COMMENT "Packing ${name}: ${output}"
    COMMAND_EXPAND_LISTS
    VERBATIM)
  add_custom_target("${name}" ALL DEPENDS "${output}")
  set_target_properties("${name}" PROPERTIES
    OMBRIX_ONEFILE_EXE "${output}"
    OMBRIX_ONEFILE_APP_DIR "${app_dir}"
    _OMBRIX_ONEFILE_RECORD_EQ "${eq}"
    _OMBRIX_ONEFILE_PLACED_COUNT 0
    _OMBRIX_ONEFILE_PLACED_RECORD ""
    _OMBRIX_ONEFILE_PLACED_DEPENDS "")
  if(sbom_output)
    set_target_properties("${name}" PROPERTIES OMBRIX_ONEFILE_SBOM "${sbom_output}")
  endif()
endfunction()

function(ombrix_onefile_targets name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DESTINATION" "TARGETS")
  set(here "ombrix_onefile_targets(${name})")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "${here}: unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(arg_KEYWORDS_MISSING_VALUES)
    message(FATAL_ERROR "${here}: no value given for ${arg_KEYWORDS_MISSING_VALUES}")
  endif()
  if(NOT TARGET "${name}")
    message(FATAL_ERROR "${here}: ${name} is not a target: call ombrix_add_onefile(${name} ...) first")
  endif()
  get_target_property(eq "${name}" _OMBRIX_ONEFILE_RECORD_EQ)
  if(NOT eq)
    message(FATAL_ERROR "${here}: ${name} is not a target of ombrix_add_onefile()")
  endif()
  if(NOT DEFINED arg_DESTINATION)
    message(FATAL_ERROR "${here}: DESTINATION <folder> is required")
  endif()
  if(NOT arg_TARGETS)
    message(FATAL_ERROR "${here}: TARGETS <target>... is required")
  endif()

  # The folder below the application folder, as the staging script joins it to that folder.
  set(destination "${arg_DESTINATION}")
  string(REGEX REPLACE "/+$" "" destination "${destination}")
  string(FIND "${destination}" "\\" backslash)
  if(NOT backslash EQUAL -1)
    message(FATAL_ERROR "${here}: DESTINATION ${arg_DESTINATION}: separate its parts with '/', not '\\'")
  endif()
  if(destination MATCHES "[\n\r;]")
    message(FATAL_ERROR "${here}: DESTINATION holds a ';' or a line break, which CMake cannot carry in a "
      "list or a build file")
  endif()
  if(destination STREQUAL "" OR destination MATCHES "^/" OR destination MATCHES "^[A-Za-z]:"
     OR destination MATCHES "(^|/)\\.\\.?(/|$)" OR destination MATCHES "//")
    message(FATAL_ERROR "${here}: DESTINATION '${arg_DESTINATION}' is not a folder below the application "
      "folder (a relative path such as plugins or plugins/audio, without '.' or '..')")
  endif()
  foreach(target IN LISTS arg_TARGETS)
    if(NOT TARGET "${target}")
      message(FATAL_ERROR "${here}: TARGETS ${target} is not a target")
    endif()
    get_target_property(type "${target}" TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
      message(FATAL_ERROR "${here}: TARGETS ${target} is a ${type}, not an executable or a SHARED or "
        "MODULE library")
    endif()
  endforeach()

  # Each target adds two lines to the record of the pack's inputs: its folder and its files
  # (its own, then its runtime DLLs), in bracket arguments that none of the values known here
  # closes.
  _ombrix_genex_literal(destination_text "${destination}")
  string(FIND "${destination}" "]${eq}]" clash)
  while(NOT clash EQUAL -1)
    string(APPEND eq "=")
    string(FIND "${destination}" "]${eq}]" clash)
  endwhile()
  set(open "[${eq}[")
  set(close "]${eq}]")
  get_target_property(index "${name}" _OMBRIX_ONEFILE_PLACED_COUNT)
  set(record "")
  set(depends "")
  foreach(target IN LISTS arg_TARGETS)
    set(files "$<TARGET_FILE:${target}>")
    get_target_property(imported "${target}" IMPORTED)
    if(NOT imported)
      string(APPEND files ";$<TARGET_RUNTIME_DLLS:${target}>")
      # Building the exe's target builds this one first (a file dependency alone does not,
      # with Makefiles).
      add_dependencies("${name}" "${target}")
    endif()
    string(APPEND record "\nset(OMBRIX_PLACED_${index}_DESTINATION ${open}${destination_text}${close})"
      "\nset(OMBRIX_PLACED_${index}_FILES ${open}${files}${close})")
    list(APPEND depends ${files})
    math(EXPR index "${index} + 1")
  endforeach()
  set_property(TARGET "${name}" APPEND_STRING PROPERTY _OMBRIX_ONEFILE_PLACED_RECORD "${record}")
  set_property(TARGET "${name}" APPEND PROPERTY _OMBRIX_ONEFILE_PLACED_DEPENDS ${depends})
  set_property(TARGET "${name}" PROPERTY _OMBRIX_ONEFILE_PLACED_COUNT ${index})
endfunction()
