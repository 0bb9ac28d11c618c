# Build helpers shared by every layer, test, benchmark and fuzz target.
include_guard(GLOBAL)

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

set(TAVRO_WARNINGS -Wall -Wextra -Wpedantic)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND TAVRO_WARNINGS -Werror)
else()
  # clang builds only the fuzz targets; its libstdc++ <expected> needs the concepts level it
  # implements but does not advertise.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-builtin-macro-redefined>
                      $<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts>
                      $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
endif()

if(TAVRO_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(TAVRO_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  # g++ 12 warns that ThreadSanitizer does not model the fences inside Asio's handler dispatch;
  # Asio's scheduler synchronises with mutexes, which TSan does see.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-tsan>)
  endif()
  add_link_options(-fsanitize=thread)
endif()
if(TAVRO_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

set_property(GLOBAL PROPERTY TAVRO_TEST_TARGETS "")
set_property(GLOBAL PROPERTY TAVRO_FUZZ_TARGETS "")

# tavro_library(<layer> SOURCES ... [DEPS ...] [SYSTEM_DEPS ...])
# Makes the static library tavro_<layer>; headers are included as "<layer>/file.hpp".
function(tavro_library layer)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT A_SOURCES)
    # A layer still being written has no sources yet; keep the tree configurable.
    add_library(tavro_${layer} INTERFACE)
    target_include_directories(tavro_${layer} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(tavro_${layer} INTERFACE ${A_DEPS} Threads::Threads)
    return()
  endif()
  add_library(tavro_${layer} STATIC ${A_SOURCES})
  target_include_directories(tavro_${layer} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_compile_options(tavro_${layer} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${TAVRO_WARNINGS}>)
  target_link_libraries(tavro_${layer} PUBLIC ${A_DEPS} Threads::Threads)
endfunction()

# tavro_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s] [ENV k=v ...])
# One CTest entry per test executable. With TAVRO_TEST_LABEL set, only tests carrying that label
# are built and registered.
function(tavro_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS;ENV;ARGS" ${ARGN})
  if(TAVRO_FUZZ)
    return()
  endif()
  if(TAVRO_TEST_LABEL AND NOT TAVRO_TEST_LABEL IN_LIST A_LABELS)
    return()
  endif()
  find_package(GTest REQUIRED)
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${TAVRO_WARNINGS}>)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/tests")
  add_test(NAME ${name} COMMAND ${name} ${A_ARGS})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT})
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
  if(A_ENV)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${A_ENV}")
  endif()
  set_property(GLOBAL APPEND PROPERTY TAVRO_TEST_TARGETS ${name})
endfunction()

# tavro_fuzz(<name> SOURCES ... [DEPS ...]): a libFuzzer target, built only with TAVRO_FUZZ.
function(tavro_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT TAVRO_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/tests")
  set_property(GLOBAL APPEND PROPERTY TAVRO_FUZZ_TARGETS ${name})
endfunction()

# tavro_bench(<name> SOURCES ... [DEPS ...]): a Google Benchmark program (printed figures only).
# Figures taken under a sanitizer mean nothing, so sanitizer builds leave the benchmarks out; the
# Release build of scripts/test builds them.
function(tavro_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(TAVRO_SANITIZE)
    return()
  endif()
  find_package(benchmark REQUIRED)
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${TAVRO_WARNINGS}>)
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark Threads::Threads)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/tests")
  set_property(GLOBAL APPEND PROPERTY TAVRO_BENCH_TARGETS ${name})
endfunction()

# Aggregate targets: build-tests (every registered test), build-fuzz (every fuzz target) and
# build-optimised (the agent and the benchmarks: what only an optimised build checks, since the
# sanitizer builds compile and run every test already).
function(tavro_finish)
  get_property(tests GLOBAL PROPERTY TAVRO_TEST_TARGETS)
  get_property(fuzz GLOBAL PROPERTY TAVRO_FUZZ_TARGETS)
  add_custom_target(build-tests)
  if(tests)
    add_dependencies(build-tests ${tests})
  endif()
  add_custom_target(build-fuzz)
  if(fuzz)
    add_dependencies(build-fuzz ${fuzz})
  endif()
  get_property(bench GLOBAL PROPERTY TAVRO_BENCH_TARGETS)
  add_custom_target(build-optimised)
  if(TARGET tavro-sign)
    add_dependencies(build-optimised tavro-sign)
  endif()
  if(bench)
    add_dependencies(build-optimised ${bench})
  endif()
  file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/fuzz-targets.txt" CONTENT "$<JOIN:${fuzz},\n>\n")
endfunction()
