# Test helpers shared by the test folders.
#
#   ombrix_windows_test(NAME n SOURCES ... [LIBS ...] [LINK_OPTIONS ...] [TIMEOUT s])
#     A GoogleTest program for the target, run under Wine by CTest (one CTest entry per program).
#   ombrix_host_test(NAME n SOURCES ... [LIBS ...] [TIMEOUT s])
#     A GoogleTest program for the host.
#
# Every test gets the label of its side, so `ctest -L windows` or `-L host` picks one.

function(ombrix_windows_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LINK_OPTIONS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE gtest gtest_main ${T_LIBS})
  target_link_options(${T_NAME} PRIVATE ${T_LINK_OPTIONS})
  target_include_directories(${T_NAME} PRIVATE ${OMBRIX_ROOT})
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS windows TIMEOUT ${T_TIMEOUT})
endfunction()

function(ombrix_host_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE gtest gtest_main ${T_LIBS})
  target_include_directories(${T_NAME} PRIVATE ${OMBRIX_ROOT})
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 1200)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS host TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "OMBRIX_ROOT=${OMBRIX_ROOT}")
endfunction()
