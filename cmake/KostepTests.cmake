# One test program per *_test.cc file in the calling folder, linked against
# the given libraries, so a file being edited never stops the others. The
# folder's *_support.cc files form <prefix>_test_support, linked into each.
# Test code includes its own helpers as "tests/<folder>/<file>.h" (from the
# repository root) and the layers' headers through the libraries it links.
function(kostep_add_tests prefix)
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  file(GLOB support_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_support.cc)
  if(NOT test_sources)
    message(FATAL_ERROR "tests/${prefix} has no *_test.cc")
  endif()
  set(support)
  if(support_sources)
    add_library(${prefix}_test_support STATIC ${support_sources})
    target_include_directories(${prefix}_test_support PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${prefix}_test_support PUBLIC ${ARGN} GTest::gtest)
    target_compile_definitions(${prefix}_test_support PRIVATE
      KOSTEP_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KOSTEP_BINARY_DIR="${CMAKE_BINARY_DIR}")
    set(support ${prefix}_test_support)
  endif()
  foreach(src ${test_sources})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${prefix}_${name} ${src})
    target_include_directories(${prefix}_${name} PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${prefix}_${name} PRIVATE ${support} ${ARGN} GTest::gtest GTest::gtest_main)
    target_compile_definitions(${prefix}_${name} PRIVATE
      KOSTEP_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KOSTEP_BINARY_DIR="${CMAKE_BINARY_DIR}")
    gtest_discover_tests(${prefix}_${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endforeach()
endfunction()

# kostep_test_needs(TARGET...): every test program of the calling folder
# runs these built programs, so they are built first.
function(kostep_test_needs)
  get_directory_property(targets BUILDSYSTEM_TARGETS)
  list(FILTER targets INCLUDE REGEX "_test$")
  foreach(test ${targets})
    add_dependencies(${test} ${ARGN})
  endforeach()
endfunction()
