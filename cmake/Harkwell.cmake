# Small helpers shared by the folders' CMakeLists.

# harkwell_library(<name> [LIBS <targets>...]): a static library of every .cpp in the
# calling folder; includes are written from the repository root ("speech_model/x.h").
function(harkwell_library name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# harkwell_test(<name> SOURCES <files>... [LIBS <targets>...] [ENV <VAR=value>...] [DEPENDS <targets>...])
# A GoogleTest executable whose cases CTest lists one by one. Tests find generated
# fixtures through HARKWELL_FIXTURES and the source tree through HARKWELL_SOURCE_DIR.
function(harkwell_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;ENV;DEPENDS" ${ARGN})
  # Without GoogleTest only the folders' fixtures are made (scripts/try runs on them).
  if(NOT TARGET GTest::gtest)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  if(ARG_DEPENDS)
    add_dependencies(${name} ${ARG_DEPENDS})
  endif()
  # ctest cannot carry several ENVIRONMENT entries through gtest_discover_tests, so the
  # executable sets its own defaults at start-up (an outer environment still wins).
  # Caches the code under test writes (optimized model graphs, tuning) stay in the build tree.
  set(env HARKWELL_FIXTURES=${HARKWELL_FIXTURES_DIR} HARKWELL_SOURCE_DIR=${PROJECT_SOURCE_DIR}
          HARKWELL_BUILD_DIR=${PROJECT_BINARY_DIR} XDG_CACHE_HOME=${PROJECT_BINARY_DIR}/test-cache ${ARG_ENV})
  list(JOIN env "|" env)
  target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/test_env.cpp)
  target_compile_definitions(${name} PRIVATE "HARKWELL_TEST_ENV=\"${env}\"")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()

# harkwell_bench(<name> SOURCES <files>... [LIBS <targets>...]): a Google Benchmark
# executable, built with everything else and run by hand (never by the tests).
function(harkwell_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT TARGET benchmark::benchmark)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()

# Generated model fixtures live here; each generator is a Python script run at build time.
set(HARKWELL_FIXTURES_DIR ${PROJECT_BINARY_DIR}/fixtures CACHE INTERNAL "")

# harkwell_fixture(<target> SCRIPT <file.py> OUTPUTS <relative paths>... [ARGS ...]):
# runs the script with the output folder as its first argument whenever it changes.
function(harkwell_fixture target)
  cmake_parse_arguments(ARG "" "SCRIPT" "OUTPUTS;ARGS;DEPENDS" ${ARGN})
  set(outs)
  foreach(o IN LISTS ARG_OUTPUTS)
    list(APPEND outs ${HARKWELL_FIXTURES_DIR}/${o})
  endforeach()
  add_custom_command(
    OUTPUT ${outs}
    COMMAND ${HARKWELL_PYTHON} ${ARG_SCRIPT} ${HARKWELL_FIXTURES_DIR} ${ARG_ARGS}
    DEPENDS ${ARG_SCRIPT} ${ARG_DEPENDS}
    COMMENT "Generating fixtures: ${target}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${outs})
endfunction()
