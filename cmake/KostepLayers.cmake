# The layer libraries. Sources include each other's headers as
# "<layer>/<file>.h". A layer's include directory is a folder of the build
# tree that holds only a link <layer> -> src/<layer>, so a library (or test)
# finds the headers of exactly the layers it links: an include of a layer
# above it, or of one it does not depend on, fails to compile.
#
# kostep_add_layer(LAYER [PUBLIC lib...] [PRIVATE lib...]) builds
# kostep_<LAYER> from every .cc in the calling folder except main.cc.
# Link a lower layer PUBLIC when this layer's headers include its headers,
# PRIVATE when only its .cc files do.
function(kostep_add_layer layer)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "PUBLIC;PRIVATE")
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER sources EXCLUDE REGEX "/main\\.cc$")
  if(NOT sources)
    message(FATAL_ERROR "src/${layer} has no sources")
  endif()
  set(target kostep_${layer})
  add_library(${target} STATIC ${sources})

  set(include_dir ${CMAKE_BINARY_DIR}/include/${layer})
  file(MAKE_DIRECTORY ${include_dir})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${include_dir}/${layer} SYMBOLIC)
  target_include_directories(${target} PUBLIC ${include_dir})

  if(arg_PUBLIC)
    target_link_libraries(${target} PUBLIC ${arg_PUBLIC})
  endif()
  if(arg_PRIVATE)
    target_link_libraries(${target} PRIVATE ${arg_PRIVATE})
  endif()
endfunction()
