# Warnings for the project's own code only; third-party headers come in as system includes.
add_library(ostrel_warnings INTERFACE)
target_compile_options(ostrel_warnings INTERFACE -Wall -Wextra)

# ostrel_add_sources(<target> <dir>...): every .cpp/.c directly in the given folders, so that a new
# class is one new file pair and nobody edits a list.
function(ostrel_add_sources target)
  foreach(dir IN LISTS ARGN)
    file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    target_sources(${target} PRIVATE ${_srcs})
  endforeach()
endfunction()

# ostrel_add_test_dir(<dir> <libs>...): one test executable per *Test.cpp in <dir>, so a broken
# test file only stops its own executable; every test is registered as Suite.Test.
function(ostrel_add_test_dir dir)
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*Test.cpp)
  file(GLOB _helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/support/*.cpp)
  foreach(src IN LISTS _tests)
    get_filename_component(name ${src} NAME_WE)
    set(target ${name})
    add_executable(${target} ${src} ${_helpers})
    target_link_libraries(${target} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main GTest::gmock ostrel_warnings)
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${dir})
  endforeach()
endfunction()
