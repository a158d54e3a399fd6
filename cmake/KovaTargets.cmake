# Helpers that keep the per-folder CMake files short.

# Every third-party library the shared code uses, as one interface target.
add_library(kova_deps INTERFACE)
target_include_directories(kova_deps INTERFACE ${PROJECT_SOURCE_DIR})
target_link_libraries(kova_deps INTERFACE
  Threads::Threads CURL::libcurl OpenSSL::Crypto BZip2::BZip2
  nlohmann_json::nlohmann_json PkgConfig::CRYPTOPP PkgConfig::DIVSUFSORT)

set(KOVA_LAYERS "" CACHE INTERNAL "")

# kova_layer(NAME GLOB patterns...): an object library of the matching sources.
# New source files are picked up at the next build without editing CMake.
function(kova_layer name)
  cmake_parse_arguments(L "" "" "GLOB" ${ARGN})
  set(globs "")
  foreach(g IN LISTS L_GLOB)
    list(APPEND globs ${PROJECT_SOURCE_DIR}/${g})
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${globs})
  if(NOT sources)
    # A layer not written yet still yields a (empty) object library.
    set(sources ${PROJECT_BINARY_DIR}/empty_${name}.cpp)
    file(WRITE ${sources} "")
  endif()
  add_library(${name} OBJECT ${sources})
  target_link_libraries(${name} PUBLIC kova_deps)
  set(KOVA_LAYERS ${KOVA_LAYERS} ${name} CACHE INTERNAL "")
endfunction()

# kova_test(NAME LAYERS l1 l2... GLOB patterns... [PROPERTIES p v...]): a
# GoogleTest program of the matching test sources, linked with the named
# layers only, each case a CTest test of its own (with the extra CTest
# properties given).
function(kova_test name)
  cmake_parse_arguments(T "" "" "LAYERS;GLOB;LIBS;PROPERTIES" ${ARGN})
  set(globs "")
  foreach(g IN LISTS T_GLOB)
    list(APPEND globs ${PROJECT_SOURCE_DIR}/${g})
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${globs})
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  foreach(layer IN LISTS T_LAYERS)
    target_sources(${name} PRIVATE $<TARGET_OBJECTS:${layer}>)
  endforeach()
  target_link_libraries(${name} PRIVATE kova_deps GTest::gtest GTest::gtest_main GTest::gmock ${T_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
                       PROPERTIES ENVIRONMENT "KOVA_BUILD_DIR=${PROJECT_BINARY_DIR}" ${T_PROPERTIES})
endfunction()
