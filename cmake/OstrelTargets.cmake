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

# ostrel_publish_headers(<target> <prefix> <folder>): the target's include directory becomes one
# of its own under the build tree, which holds nothing but <prefix> (shared, engine/core, ...), a
# link to <folder>. "#include "<prefix>/X.hpp"" then works in the target and in the targets that
# link it, and nowhere else: a library that includes a folder it does not link fails to build.
# Targets outside the layers (tests, bench, fuzz, tools, the recorder) are not marked and keep the
# project root (OSTREL_ROOT_FOR_UNLAYERED).
function(ostrel_publish_headers target prefix folder)
  set(_stage ${CMAKE_BINARY_DIR}/include/${target})
  get_filename_component(_parent ${_stage}/${prefix} DIRECTORY)
  file(MAKE_DIRECTORY ${_parent})
  file(CREATE_LINK ${folder} ${_stage}/${prefix} SYMBOLIC)
  target_include_directories(${target} PUBLIC ${_stage})
  set_property(TARGET ${target} PROPERTY OSTREL_LAYERED ON)
endfunction()

# The project root for the targets outside the layers, a usage requirement of every layer. It
# comes first, so such a target reaches every header by one path.
set(OSTREL_ROOT_FOR_UNLAYERED $<$<NOT:$<BOOL:$<TARGET_PROPERTY:OSTREL_LAYERED>>>:${PROJECT_SOURCE_DIR}>)

# ostrel_add_engine_layer(<folder> [PUBLIC <libs>...] [PRIVATE <libs>...]): the sources of
# engine/<folder> as the object library ostrel_engine_<folder>, which may include its own folder
# and those of the libraries it links.
function(ostrel_add_engine_layer folder)
  set(_target ostrel_engine_${folder})
  add_library(${_target} OBJECT)
  ostrel_add_sources(${_target} ${CMAKE_CURRENT_SOURCE_DIR}/${folder})
  target_link_libraries(${_target} ${ARGN})
  target_link_libraries(${_target} PRIVATE ostrel_warnings)
  target_compile_options(${_target} PRIVATE -fvisibility=hidden)
  target_include_directories(${_target} INTERFACE ${OSTREL_ROOT_FOR_UNLAYERED})
  ostrel_publish_headers(${_target} engine/${folder} ${CMAKE_CURRENT_SOURCE_DIR}/${folder})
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
    ostrel_take_plain_allocator_tests(${dir} _srcs)
    add_executable(${target} ${_srcs} ${_helpers})
    # Test files are compiled several to a unit: their time goes mostly into gtest's, the JSON
    # library's and the engine's headers, read once a unit instead of once a file, which halves the
    # test programs' build. Each test file keeps its code in a namespace named after it, so that
    # files sharing a unit cannot see each other's helpers. OSTREL_UNITY_TESTS_BATCH=0 puts a whole
    # folder in one unit, which shows every clash at once.
    set_target_properties(${target} PROPERTIES UNITY_BUILD ${OSTREL_UNITY_TESTS}
                                               UNITY_BUILD_BATCH_SIZE ${OSTREL_UNITY_TESTS_BATCH})
    target_link_libraries(${target} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main GTest::gmock ostrel_warnings
      ostrel_driver_code)
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    set(_properties LABELS ${rel})
    if(OSTREL_SANITIZE_THREAD)
      # Races inside the uninstrumented third-party libraries are listed with the tests.
      list(APPEND _properties ENVIRONMENT "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp second_deadlock_stack=1")
    endif()
    # Listing runs when the tests run, not at build time: a build never waits on a sanitized binary.
    # Suites named *Child are helpers a test runs in a child process of its own executable (with
    # --gtest_filter); run alone they would only skip, so ctest never lists them.
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 TEST_FILTER "-*Child.*"
                         PROPERTIES ${_properties})
  endforeach()
endfunction()

# Tests of what glibc's allocator reports and gives back (mallinfo2, malloc_trim). A sanitizer puts
# its own allocator in, under which they can check nothing; in a sanitized tree they are taken out of
# their folder's executable and built, with only the unit they test, into a small plain one
# (<folder>_plain_allocator_tests), so that they still run.
set(OSTREL_PLAIN_ALLOCATOR_TESTS shared/platform/FreeHeapMemoryTest.cpp)
set(OSTREL_PLAIN_ALLOCATOR_UNITS ${PROJECT_SOURCE_DIR}/shared/platform/FreeHeapMemory.cpp)

# ostrel_take_plain_allocator_tests(<dir> <list var>): in a sanitized tree, removes the plain
# allocator tests of <dir> from the list and builds them into their plain executable.
function(ostrel_take_plain_allocator_tests dir list_var)
  if(NOT (OSTREL_SANITIZE OR OSTREL_SANITIZE_THREAD))
    return()
  endif()
  set(_sources ${${list_var}})
  set(_plain)
  foreach(test IN LISTS OSTREL_PLAIN_ALLOCATOR_TESTS)
    set(_path ${CMAKE_CURRENT_SOURCE_DIR}/${test})
    get_filename_component(_test_dir ${_path} DIRECTORY)
    if(_test_dir STREQUAL dir)
      list(REMOVE_ITEM _sources ${_path})
      list(APPEND _plain ${_path})
    endif()
  endforeach()
  if(NOT _plain)
    return()
  endif()
  file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${dir})
  string(REPLACE "/" "_" target "${rel}_plain_allocator_tests")
  add_executable(${target} ${_plain} ${OSTREL_PLAIN_ALLOCATOR_UNITS})
  # The options come after the tree's -fsanitize ones and cancel them, for compiling and linking.
  target_compile_options(${target} PRIVATE -fno-sanitize=all)
  target_link_options(${target} PRIVATE -fno-sanitize=all)
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gtest_main ostrel_warnings)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES LABELS ${rel})
  set(${list_var} ${_sources} PARENT_SCOPE)
endfunction()
