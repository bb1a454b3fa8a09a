# Shared build rules: every project target gets the same language level and warnings,
# and tests are plain GoogleTest executables registered with CTest.
include_guard(GLOBAL)

# Warnings are errors in the gcc builds; the clang fuzz build only reports them.
function(voxt_apply_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow)
  if(NOT VOXT_FUZZ)
    # g++ 12 reports false positives from inlined libstdc++ code at -O2 under these three
    # (GCC bugs 105329, 105651, 106199): they stay warnings; the sanitizer build checks bounds.
    target_compile_options(${target} PRIVATE -Werror -Wno-error=stringop-overflow
                                             -Wno-error=restrict -Wno-error=array-bounds)
  endif()
endfunction()

# voxt_library(NAME SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
function(voxt_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  voxt_apply_warnings(${name})
endfunction()

# voxt_test(NAME SOURCES ... LIBS ... [LABELS ...])
# Label "unit" tests run each in a fresh private network namespace with only loopback;
# "lab" tests build their own namespaces and run from the root namespace.
function(voxt_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT BUILD_TESTING)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  voxt_apply_warnings(${name})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if("unit" IN_LIST ARG_LABELS)
    add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/tests/with_loopback.sh $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 300)
endfunction()

# voxt_python_test(NAME SCRIPT): a unit test written in Python (unittest), run as a script.
function(voxt_python_test name script)
  if(NOT BUILD_TESTING)
    return()
  endif()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME ${name} COMMAND ${Python3_EXECUTABLE} ${script})
  set_tests_properties(${name} PROPERTIES LABELS unit)
endfunction()
