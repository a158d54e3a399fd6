# Included by tests/CMakeLists.txt: builds the fuzz targets (tests/fuzz/) with
# clang's libFuzzer as an external project inside this build tree, and gives
# each target two CTest tests:
#   fuzz_NAME_corpus   every seed input of tests/fuzz/corpus/NAME/ once
#   fuzz_NAME_short    a bounded run (KOVA_FUZZ_SECONDS) from those seeds
# Without clang or its libFuzzer runtime, nothing is built and nothing is
# registered; the configure says so once.
include(ExternalProject)

option(KOVA_BUILD_FUZZ "Build and test the fuzz targets when clang's libFuzzer is present" ON)
set(KOVA_FUZZ_SECONDS 3 CACHE STRING "length of each fuzz target's bounded CTest run")
set(KOVA_FUZZ_JOBS 3 CACHE STRING "parallel compile jobs of the fuzz sub-build")

set(kova_fuzz_dir ${PROJECT_SOURCE_DIR}/tests/fuzz)
set(kova_fuzz_ready OFF)
if(KOVA_BUILD_FUZZ)
  find_program(KOVA_FUZZ_CLANGXX NAMES clang++-14 clang++)
  find_program(KOVA_FUZZ_CLANG NAMES clang-14 clang)
  if(KOVA_FUZZ_CLANGXX AND KOVA_FUZZ_CLANG)
    execute_process(COMMAND ${KOVA_FUZZ_CLANGXX} -print-file-name=libclang_rt.fuzzer-x86_64.a
                    OUTPUT_VARIABLE kova_fuzz_runtime OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET)
    if(kova_fuzz_runtime AND EXISTS "${kova_fuzz_runtime}")
      set(kova_fuzz_ready ON)
    endif()
  endif()
  if(NOT kova_fuzz_ready)
    message(STATUS "Fuzz targets skipped: clang with libFuzzer (clang, libclang-rt-dev) not found")
  endif()
endif()

if(kova_fuzz_ready)
  set(kova_fuzz_binary_dir ${PROJECT_BINARY_DIR}/fuzz)
  ExternalProject_Add(kova_fuzz
    SOURCE_DIR ${kova_fuzz_dir}
    BINARY_DIR ${kova_fuzz_binary_dir}
    CMAKE_ARGS -G Ninja
               -DCMAKE_BUILD_TYPE=RelWithDebInfo
               -DCMAKE_C_COMPILER=${KOVA_FUZZ_CLANG}
               -DCMAKE_CXX_COMPILER=${KOVA_FUZZ_CLANGXX}
               -DKOVA_SOURCE_DIR=${PROJECT_SOURCE_DIR}
    BUILD_COMMAND ${CMAKE_COMMAND} --build ${kova_fuzz_binary_dir} -j ${KOVA_FUZZ_JOBS}
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    USES_TERMINAL_BUILD ON)

  file(GLOB kova_fuzz_sources CONFIGURE_DEPENDS ${kova_fuzz_dir}/*_fuzz.cpp)
  foreach(source IN LISTS kova_fuzz_sources)
    get_filename_component(program ${source} NAME_WE)   # NAME_fuzz
    string(REGEX REPLACE "_fuzz$" "" name ${program})
    set(seeds ${kova_fuzz_dir}/corpus/${name})
    # New inputs go to a folder of the build tree; the seeds are only read.
    set(found ${kova_fuzz_binary_dir}/found/${name})
    file(MAKE_DIRECTORY ${found})
    file(MAKE_DIRECTORY ${kova_fuzz_binary_dir}/crashes)
    set(limits -rss_limit_mb=2048 -timeout=20 -max_len=65536
               -artifact_prefix=${kova_fuzz_binary_dir}/crashes/${name}-)
    add_test(NAME fuzz_${name}_corpus
             COMMAND ${kova_fuzz_binary_dir}/${program} ${limits} -runs=0 ${seeds})
    add_test(NAME fuzz_${name}_short
             COMMAND ${kova_fuzz_binary_dir}/${program} ${limits}
                     -max_total_time=${KOVA_FUZZ_SECONDS} -print_final_stats=1 ${found} ${seeds})
    set_tests_properties(fuzz_${name}_corpus fuzz_${name}_short PROPERTIES
                         LABELS fuzz
                         ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1")
  endforeach()
endif()
