# Warnings for the project's own code only; third-party headers come in as system includes.
add_library(ostrel_warnings INTERFACE)
target_compile_options(ostrel_warnings INTERFACE -Wall -Wextra)
# g++ 12 at -O2 reports overlaps, out-of-bounds copies and over-reads inside libstdc++'s own
# string and vector code once it is inlined into ours (string concatenation, vector::insert after a
# braced list): known false positives of that compiler, fixed in 13. The sanitizer build checks our
# bounds at run time instead.
target_compile_options(ostrel_warnings INTERFACE
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-restrict -Wno-array-bounds -Wno-stringop-overread>)

# ostrel_add_sources(<target> <dir>...): every .cpp/.c directly in the given folders, so that a new
# class is one new file pair and nobody edits a list.
function(ostrel_add_sources target)
  foreach(dir IN LISTS ARGN)
    file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    target_sources(${target} PRIVATE ${_srcs})
  endforeach()
endfunction()

# ostrel_add_test_tree(<root> <libs>...): one test executable per folder under <root> that holds
# *Test.cpp files (tests/shared/tasks -> shared_tasks_tests), so a new test is one new file and the
# link count stays at one per folder. Every test is still registered on its own as Suite.Test and
# runs in its own process. Helpers shared by all tests live in tests/shared/support.
function(ostrel_add_test_tree root)
  file(GLOB_RECURSE _all_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${root}/*Test.cpp)
  file(GLOB _helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/shared/support/*.cpp)
  set(_dirs)
  foreach(src IN LISTS _all_tests)
    get_filename_component(dir ${src} DIRECTORY)
    list(APPEND _dirs ${dir})
  endforeach()
  list(REMOVE_DUPLICATES _dirs)
  foreach(dir IN LISTS _dirs)
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${dir})
    string(REPLACE "/" "_" target "${rel}_tests")
    file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*Test.cpp)
    add_executable(${target} ${_srcs} ${_helpers})
    target_link_libraries(${target} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main GTest::gmock ostrel_warnings)
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    set(_properties LABELS ${rel})
    if(OSTREL_SANITIZE_THREAD)
      # Races inside the uninstrumented third-party libraries are listed with the tests.
      list(APPEND _properties ENVIRONMENT "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp second_deadlock_stack=1")
    endif()
    # Listing runs when the tests run, not at build time: a build never waits on a sanitized binary.
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES ${_properties})
  endforeach()
endfunction()
