# Shared compile settings and the helpers that declare packages, tests and benchmarks.

# Warnings as errors apply to our own code only; third-party headers come in as system includes.
add_library(halyx_warnings INTERFACE)
target_compile_options(halyx_warnings INTERFACE -Wall -Wextra -Wpedantic)
# The fuzzing compiler (clang) warns about other things than the one the code is kept clean for.
if(NOT HALYX_FUZZ)
  target_compile_options(halyx_warnings INTERFACE -Werror)
endif()

# Every library and executable of the test build links this, so the whole program is instrumented.
add_library(halyx_sanitizers INTERFACE)
if(HALYX_SANITIZE)
  target_compile_options(halyx_sanitizers INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -O1 -g)
  target_link_options(halyx_sanitizers INTERFACE -fsanitize=address,undefined)
endif()
if(HALYX_FUZZ)
  # Coverage feedback everywhere; only the fuzz executables link libFuzzer's main. clang 14's
  # function-type check cannot be assembled next to the coverage tables ("cannot represent a
  # difference across sections"), so that one check is left out.
  target_compile_options(halyx_sanitizers INTERFACE -fsanitize=fuzzer-no-link -fno-sanitize=function)
endif()

# halyx_package(name SOURCES ... DEPS ...): one static library per package, halyx_<name>.
function(halyx_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(halyx_${name} STATIC ${P_SOURCES})
  target_include_directories(halyx_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(halyx_${name} PUBLIC ${P_DEPS} halyx_sanitizers PRIVATE ${P_PRIVATE_DEPS} halyx_warnings)
endfunction()

# halyx_test(name SOURCES ... DEPS ...): one GoogleTest executable, its cases registered in CTest.
function(halyx_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main halyx_warnings halyx_sanitizers)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "HALYX_BINARY=$<TARGET_FILE:halyx>;HALYX_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
