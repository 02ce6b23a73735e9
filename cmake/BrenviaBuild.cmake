# Build-wide settings: environment identity, cloud base URL, warnings, sanitizers,
# and the helpers every library uses to declare itself and its tests.

set(BRENVIA_ENVIRONMENT "production" CACHE STRING "Environment of this build: production, development or test")
set_property(CACHE BRENVIA_ENVIRONMENT PROPERTY STRINGS production development test)
set(BRENVIA_API_BASE_URL "https://cloud.brenvia.invalid/api/v1" CACHE STRING "Cloud API base URL, fixed at build time")
set(BRENVIA_TEST_CA_FILE "" CACHE FILEPATH "Extra trusted CA file (not allowed in production builds)")
set(BRENVIA_TEST_ELEVATOR "" CACHE FILEPATH
    "Program run in pkexec's place to start the setup program (not allowed in production builds)")
option(BRENVIA_WERROR "Treat warnings as errors" OFF)
option(BRENVIA_SANITIZE "Build with address and undefined-behaviour sanitizers" OFF)
option(BRENVIA_FUZZ "Build the libFuzzer targets (clang only)" OFF)

if(NOT BRENVIA_ENVIRONMENT MATCHES "^(production|development|test)$")
  message(FATAL_ERROR "BRENVIA_ENVIRONMENT must be production, development or test, not '${BRENVIA_ENVIRONMENT}'")
endif()
if(BRENVIA_ENVIRONMENT STREQUAL "production" AND NOT BRENVIA_TEST_CA_FILE STREQUAL "")
  message(FATAL_ERROR "BRENVIA_TEST_CA_FILE is not accepted in a production build")
endif()
if(BRENVIA_ENVIRONMENT STREQUAL "production" AND NOT BRENVIA_TEST_ELEVATOR STREQUAL "")
  message(FATAL_ERROR "BRENVIA_TEST_ELEVATOR is not accepted in a production build")
endif()
# The test build's updater elevates through the tests' scripted elevator unless told otherwise.
if(BRENVIA_ENVIRONMENT STREQUAL "test" AND BRENVIA_TEST_ELEVATOR STREQUAL "")
  set(BRENVIA_TEST_ELEVATOR ${PROJECT_SOURCE_DIR}/tests/peers/update_elevator.sh)
endif()

add_compile_options(-Wall -Wextra -Wpedantic)
if(BRENVIA_WERROR)
  add_compile_options(-Werror)
endif()
# The sanitizer builds are what CI compiles and runs on two cores, so they are kept lean where it costs no
# finding: line tables only (stack traces keep files and lines), no alignment or null checks (a null access
# faults under the address sanitizer anyway; the two checks alone made objects three times larger), position-
# dependent programs (a position-independent test program spent a second on relocations at each of its
# thousand starts) and lld where installed.
set(BRENVIA_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize=alignment,null -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined -g1)
if(BRENVIA_SANITIZE OR BRENVIA_FUZZ)
  find_program(BRENVIA_LLD ld.lld)
  if(BRENVIA_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
if(BRENVIA_SANITIZE)
  add_compile_options(${BRENVIA_SANITIZER_FLAGS})
  add_link_options(-fsanitize=address,undefined -no-pie)
endif()
# The fuzz build compiles only the fuzz targets and what they link, each library once, instrumented for
# coverage; the targets themselves add libFuzzer's driver at link time.
if(BRENVIA_FUZZ)
  add_compile_options(${BRENVIA_SANITIZER_FLAGS} -fsanitize=fuzzer-no-link)
  add_link_options(-fsanitize=address,undefined)
endif()

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
include(GoogleTest)

# The layers, lowest first. A library may link only libraries of a lower layer, so an include of a library
# above (or beside) it finds no header and the build fails; the check below turns a wrong link into a
# configure error that names the rule.
set(BRENVIA_LAYER_agent-core 0)
set(BRENVIA_LAYER_agent-json 1)
set(BRENVIA_LAYER_agent-platform 1)
set(BRENVIA_LAYER_agent-instance 2)
set(BRENVIA_LAYER_agent-protocol 2)
set(BRENVIA_LAYER_agent-storage 3)
set(BRENVIA_LAYER_agent-cloud 3)
set(BRENVIA_LAYER_agent-windows 4)
set(BRENVIA_LAYER_agent-sync 5)
set(BRENVIA_LAYER_agent-render 5)
set(BRENVIA_LAYER_agent-shipping 5)

function(brenvia_check_layers name)
  set(own "${BRENVIA_LAYER_${name}}")
  if(own STREQUAL "")
    message(FATAL_ERROR "${name} has no layer in cmake/BrenviaBuild.cmake")
  endif()
  foreach(dep IN LISTS ARGN)
    if(dep MATCHES "^agent-")
      set(theirs "${BRENVIA_LAYER_${dep}}")
      if(theirs STREQUAL "" OR NOT theirs LESS own)
        message(FATAL_ERROR "${name} (layer ${own}) may not link ${dep} (layer ${theirs}): dependencies point down only")
      endif()
    endif()
  endforeach()
endfunction()

# brenvia_library(<name> [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
# A library lives in libs/<name>: public headers in include/, sources in src/ (all *.cpp),
# tests in tests/ (each *_test.cpp, linked into one test program labelled <name>).
function(brenvia_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  brenvia_check_layers(${name} ${ARG_DEPS} ${ARG_PRIVATE_DEPS})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# brenvia_tests(<library> [DEPS <targets...>] [LABELS <extra labels>])
function(brenvia_tests lib)
  cmake_parse_arguments(ARG "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB_RECURSE tsrcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  if(NOT tsrcs)
    return()
  endif()
  add_executable(${lib}-tests ${tsrcs})
  target_include_directories(${lib}-tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_link_libraries(${lib}-tests PRIVATE ${lib} ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${lib}-tests PRIVATE
    BRENVIA_SOURCE_DIR="${PROJECT_SOURCE_DIR}" BRENVIA_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set_target_properties(${lib}-tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  brenvia_test_precompile(${lib}-tests)
  gtest_discover_tests(${lib}-tests
    PROPERTIES LABELS "${lib};${ARG_LABELS}"
    DISCOVERY_TIMEOUT 60)
endfunction()

# brenvia_fuzz_target(<name> <sources...> [INCLUDES <folders...>] [LIBS <targets...>])
# A libFuzzer target (clang only; with another compiler a warning says it is not built), which finds the helpers
# the targets share as "peers/fuzz_target.hpp" and gets libFuzzer's driver at link time.
function(brenvia_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "INCLUDES;LIBS" ${ARGN})
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(WARNING "${name} needs clang; not built")
    return()
  endif()
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${ARG_INCLUDES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()

# Test programs all parse GoogleTest and the same standard headers; precompiling them once per program
# keeps the build within CI's budget on two cores.
function(brenvia_test_precompile target)
  if(BRENVIA_FUZZ)
    return()
  endif()
  target_precompile_headers(${target} PRIVATE
    <gtest/gtest.h> <gmock/gmock.h>
    <algorithm> <chrono> <cstdint> <functional> <map> <memory> <optional> <string> <string_view>
    <thread> <utility> <vector>)
endfunction()
