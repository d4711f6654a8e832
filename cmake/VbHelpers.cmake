# Helpers shared by every folder's CMake files.

include_guard(GLOBAL)

# Include every *.cmake fragment of the calling directory, in name order. A folder whose parts
# are built by separate pieces of work keeps one fragment per piece, so no two edit one file.
macro(vb_include_fragments)
  file(GLOB _vb_frags LIST_DIRECTORIES false CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_LIST_DIR}/*.cmake)
  list(SORT _vb_frags)
  foreach(_vb_frag IN LISTS _vb_frags)
    include(${_vb_frag})
  endforeach()
endmacro()

set(VB_TEST_HOMES ${CMAKE_BINARY_DIR}/test-homes)
set(VB_LSAN_SUPP ${CMAKE_SOURCE_DIR}/tests/lsan.supp)
set(VB_TSAN_SUPP ${CMAKE_SOURCE_DIR}/tests/tsan.supp)

# Environment of every test: a private HOME (no test touches the real one), the offscreen Qt
# platform, and sanitizer options that make a finding fail the test.
function(_vb_test_env test_name out)
  file(MAKE_DIRECTORY ${VB_TEST_HOMES}/${test_name})
  set(${out}
      "HOME=${VB_TEST_HOMES}/${test_name}"
      "XDG_CONFIG_HOME=${VB_TEST_HOMES}/${test_name}/.config"
      "XDG_DATA_HOME=${VB_TEST_HOMES}/${test_name}/.local/share"
      "XDG_CACHE_HOME=${VB_TEST_HOMES}/${test_name}/.cache"
      "QT_QPA_PLATFORM=offscreen"
      "ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
      "LSAN_OPTIONS=suppressions=${VB_LSAN_SUPP}:print_suppressions=0"
      "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
      "TSAN_OPTIONS=suppressions=${VB_TSAN_SUPP}:second_deadlock_stack=1:history_size=4"
      PARENT_SCOPE)
endfunction()

# vb_add_gtest(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s])
# Builds a GoogleTest executable and registers its CTest tests:
#   <name>       every test except suites whose name contains "Slow";
#   <name>_slow  only those suites, labelled "slow" (not run by scripts/test by default);
#                registered only when a source mentions "Slow".
# Both run through cmake/vb-run-gtest, which fails an entry whose filter selects no test. Each
# entry is also labelled with its folder under tests/ (platform, m2m, netc, ...).
# In the fuzzing build the program is only declared (left out of "all", nothing linked, no test
# registered), so that fragments may still refer to the target.
function(vb_add_gtest name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(VB_FUZZ)
    add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCES})
    return()
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 900)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main
                                        Threads::Threads)
  # Every suite may use tests/support (relay, child processes, byte helpers).
  if(TARGET vb_test_support)
    target_link_libraries(${name} PRIVATE vb_test_support)
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  _vb_test_env(${name} env)
  set(labels unit ${A_LABELS})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT rel MATCHES "^\\.\\." AND NOT rel STREQUAL "")
    string(REGEX REPLACE "/.*" "" folder "${rel}")
    list(APPEND labels ${folder})
  endif()
  list(REMOVE_DUPLICATES labels)
  set(has_slow 0)
  foreach(src IN LISTS A_SOURCES)
    get_filename_component(src "${src}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(EXISTS "${src}")
      file(STRINGS "${src}" slow_lines REGEX "Slow" LIMIT_COUNT 1)
      if(slow_lines)
        set(has_slow 1)
      endif()
    endif()
  endforeach()
  set(run ${CMAKE_SOURCE_DIR}/cmake/vb-run-gtest)
  add_test(NAME ${name} COMMAND ${run} $<TARGET_FILE:${name}> -*Slow* ${has_slow})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT} ENVIRONMENT "${env}"
                                          LABELS "${labels}")
  if(has_slow)
    list(TRANSFORM labels REPLACE "^unit$" slow)
    add_test(NAME ${name}_slow COMMAND ${run} $<TARGET_FILE:${name}> *Slow* 1)
    set_tests_properties(${name}_slow PROPERTIES TIMEOUT 7200 ENVIRONMENT "${env}"
                                                 LABELS "${labels}")
  endif()
endfunction()

# vb_xvfb_test(<test>): for a screen test on a private Xvfb. libxkbcommon-x11 (the X keyboard
# map Qt reads at connection) hands strndup a length past its buffer's end though the text ends
# earlier; strict string checks would stop there, so the test runs without them.
function(vb_xvfb_test test_name)
  if(TEST ${test_name})
    get_test_property(${test_name} ENVIRONMENT env)
    list(TRANSFORM env REPLACE "strict_string_checks=1:" "")
    set_tests_properties(${test_name} PROPERTIES ENVIRONMENT "${env}")
  endif()
endfunction()

# vb_add_fuzzer(<name> SOURCES ... [LIBS ...] [SECONDS s] [CORPUS dir] [MALLOC_CONTEXT n])
# Builds a libFuzzer target (fuzzing build only) and a CTest test labelled "fuzz" that runs
# it for SECONDS (60 by default; at most VB_FUZZ_SECONDS when that is set) with a fresh working
# corpus seeded from CORPUS. One input may allocate at most 64 MB at once; a crash is saved
# under <build>/fuzz-artifacts/<name>/.
# MALLOC_CONTEXT keeps n frames of each allocation's stack (for targets whose deep recursion
# would otherwise grow the sanitizer's stack store with every input).
# Saved crash inputs replay as the test <name>_replay: copy a fixed crash into
# fuzz-crashes/<name>/ beside the target's first source.
function(vb_add_fuzzer name)
  if(NOT VB_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "SECONDS;CORPUS;MALLOC_CONTEXT" "SOURCES;LIBS" ${ARGN})
  if(NOT A_SECONDS)
    set(A_SECONDS 60)
  endif()
  # VB_FUZZ_SECONDS caps every target's run (scripts/test shortens the runs on machines with few
  # cores, so that all targets together keep to about four minutes).
  if(VB_FUZZ_SECONDS AND A_SECONDS GREATER VB_FUZZ_SECONDS)
    set(A_SECONDS ${VB_FUZZ_SECONDS})
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(work ${CMAKE_BINARY_DIR}/fuzz-corpus/${name})
  set(artifacts ${CMAKE_BINARY_DIR}/fuzz-artifacts/${name}/)
  file(MAKE_DIRECTORY ${work} ${artifacts})
  set(seed "")
  if(A_CORPUS)
    set(seed ${A_CORPUS})
  endif()
  add_test(NAME ${name}
           COMMAND ${name} -max_total_time=${A_SECONDS} -timeout=10 -rss_limit_mb=2048
                   -malloc_limit_mb=64 -artifact_prefix=${artifacts} -print_final_stats=1
                   ${work} ${seed})
  _vb_test_env(${name} env)
  if(A_MALLOC_CONTEXT)
    list(TRANSFORM env REPLACE "^(ASAN_OPTIONS=.*)$" "\\1:malloc_context_size=${A_MALLOC_CONTEXT}")
  endif()
  math(EXPR limit "${A_SECONDS} * 3 + 60")
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT ${limit} ENVIRONMENT "${env}")

  list(GET A_SOURCES 0 first)
  get_filename_component(first "${first}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  get_filename_component(first_dir "${first}" DIRECTORY)
  file(GLOB crashes LIST_DIRECTORIES false CONFIGURE_DEPENDS
       ${first_dir}/fuzz-crashes/${name}/*)
  if(crashes)
    list(SORT crashes)
    add_test(NAME ${name}_replay COMMAND ${name} -malloc_limit_mb=64 ${crashes})
    set_tests_properties(${name}_replay PROPERTIES LABELS fuzz TIMEOUT 300
                                                   ENVIRONMENT "${env}")
  endif()
endfunction()
