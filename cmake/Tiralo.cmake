# tiralo_test(NAME name SOURCES ... LIBS ... [LABELS ...] [PROPERTIES key value ...])
# One gtest executable per unit, discovered test by test; PROPERTIES go to every
# discovered test (e.g. RESOURCE_LOCK for tests sharing a machine-wide name).
function(tiralo_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${T_NAME} PRIVATE
    TIRALO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TIRALO_BIN_DIR="${TIRALO_BIN_DIR}"
    TIRALO_SIM_DIR="${TIRALO_SIM_DIR}")
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 30 PROPERTIES LABELS "${T_LABELS}" ${T_PROPERTIES})
endfunction()

# tiralo_tsan_library(lib): lib's own sources compiled again with ThreadSanitizer, as the
# OBJECT library lib_tsan, with lib's include directories, definitions and options. Made once.
function(tiralo_tsan_library lib)
  if(TARGET ${lib}_tsan)
    return()
  endif()
  get_target_property(_sources ${lib} SOURCES)
  get_target_property(_dir ${lib} SOURCE_DIR)
  set(_abs)
  foreach(src IN LISTS _sources)
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${_dir} OUTPUT_VARIABLE src)
    list(APPEND _abs ${src})
  endforeach()
  add_library(${lib}_tsan OBJECT ${_abs})
  target_include_directories(${lib}_tsan PRIVATE $<TARGET_PROPERTY:${lib},INCLUDE_DIRECTORIES>)
  target_compile_definitions(${lib}_tsan PRIVATE $<TARGET_PROPERTY:${lib},COMPILE_DEFINITIONS>)
  target_compile_options(${lib}_tsan PRIVATE $<TARGET_PROPERTY:${lib},COMPILE_OPTIONS>
    -fsanitize=thread -g -O1)
  # For the usage requirements (include directories) of what lib builds on.
  target_link_libraries(${lib}_tsan PRIVATE $<TARGET_PROPERTY:${lib},LINK_LIBRARIES>)
endfunction()

# tiralo_tsan_test(NAME name SOURCES ... [TSAN_LIBS lib...] [INCLUDES ...] [LIBS ...])
# Compiles the given sources (the test, and any code under test not in a library) with
# ThreadSanitizer; each TSAN_LIBS library comes in compiled again with ThreadSanitizer too
# (tiralo_tsan_library), so lock-free code is checked without a second build tree. LIBS are
# linked as they are.
function(tiralo_tsan_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;INCLUDES;LIBS;TSAN_LIBS" ${ARGN})
  if(TIRALO_SANITIZE OR TIRALO_FUZZ)
    # ThreadSanitizer does not mix with the other sanitizers: the target exists (folders may
    # set its options) but is neither built nor run in a sanitizer tree.
    add_executable(${T_NAME} EXCLUDE_FROM_ALL ${T_SOURCES})
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  foreach(lib IN LISTS T_TSAN_LIBS)
    tiralo_tsan_library(${lib})
    target_sources(${T_NAME} PRIVATE $<TARGET_OBJECTS:${lib}_tsan>)
    target_link_libraries(${T_NAME} PRIVATE $<TARGET_PROPERTY:${lib},LINK_LIBRARIES>)
  endforeach()
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR} ${T_INCLUDES})
  target_compile_options(${T_NAME} PRIVATE -fsanitize=thread -g -O1)
  target_link_options(${T_NAME} PRIVATE -fsanitize=thread)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 30
    PROPERTIES LABELS tsan ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")
endfunction()

# tiralo_program(NAME name SOURCES ... LIBS ... [SIM])
# A shipped program goes to bin/, its stand-in build (same file name) to sim/.
function(tiralo_program)
  cmake_parse_arguments(P "SIM" "NAME;TARGET" "SOURCES;LIBS" ${ARGN})
  if(NOT P_TARGET)
    set(P_TARGET ${P_NAME})
  endif()
  add_executable(${P_TARGET} ${P_SOURCES})
  # Every program reserves its standard descriptors first (common/StdFds.h).
  target_link_libraries(${P_TARGET} PRIVATE ${P_LIBS} tiralo_common Threads::Threads)
  set_target_properties(${P_TARGET} PROPERTIES OUTPUT_NAME ${P_NAME})
  if(P_SIM)
    set_target_properties(${P_TARGET} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TIRALO_SIM_DIR})
  else()
    set_target_properties(${P_TARGET} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TIRALO_BIN_DIR})
  endif()
endfunction()

# tiralo_fuzz_target(NAME name SOURCES ... LIBS ...)
# A libFuzzer target (fuzz and sanitizer trees) over the product libraries themselves. Its
# seed corpus is fuzz/corpus/<name>/; the regression test runs the target once over that corpus.
function(tiralo_fuzz_target)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS} Threads::Threads)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${F_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_test(NAME fuzz.${F_NAME}
    COMMAND ${F_NAME} -runs=0 -close_fd_mask=3 ${PROJECT_SOURCE_DIR}/fuzz/corpus/${F_NAME})
  set_tests_properties(fuzz.${F_NAME} PROPERTIES LABELS fuzz)
endfunction()
