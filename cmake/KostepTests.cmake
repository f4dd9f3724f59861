# One test program per *_test.cc file in the calling folder, linked against
# the given libraries, so a file being edited never stops the others.
function(kostep_add_tests prefix)
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  file(GLOB support_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_support.cc)
  if(support_sources)
    add_library(${prefix}_test_support STATIC ${support_sources})
    target_link_libraries(${prefix}_test_support PUBLIC ${ARGN} GTest::gtest)
    set(support ${prefix}_test_support)
  endif()
  foreach(src ${test_sources})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${prefix}_${name} ${src})
    target_link_libraries(${prefix}_${name} PRIVATE ${support} ${ARGN} GTest::gtest GTest::gtest_main)
    target_compile_definitions(${prefix}_${name} PRIVATE
      KOSTEP_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KOSTEP_BINARY_DIR="${CMAKE_BINARY_DIR}")
    gtest_discover_tests(${prefix}_${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endforeach()
endfunction()
