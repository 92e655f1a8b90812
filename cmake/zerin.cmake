# Build helpers shared by every directory of the tree.
#
# Each layout directory is one static library, `zerin_<dir>`, made from every
# .cc and .proto file below it. Tests (`*_test.cc`) sit beside the code they
# test and become one GoogleTest executable each; test doubles live in a
# `testing/` folder of the directory and form `zerin_<dir>_testing`.
# Benchmarks (`*_benchmark.cc`) belong to bench/, fuzz targets to fuzz/.

# Proto roots, most specific first: protoc maps a file to the first root that
# contains it, and `zerin/` followed by that relative path is the schema's
# registered name. The prefix keeps the names the module's own in the
# process's one generated descriptor pool: python3-protobuf looks a host's
# schema file up there by name first and, finding a file of that name (the
# module's `api/http.proto`), uses it in place of the host's.
set(ZERIN_PROTO_PREFIX zerin)
set(ZERIN_PROTO_ROOTS
    ${PROJECT_SOURCE_DIR}/annotations
    ${PROJECT_SOURCE_DIR}/invalidations
    ${PROJECT_SOURCE_DIR})
set(ZERIN_GEN_DIR ${PROJECT_BINARY_DIR}/gen)
file(MAKE_DIRECTORY ${ZERIN_GEN_DIR})

# Every schema of the tree, so that a change to an imported file regenerates
# the files that import it.
file(GLOB_RECURSE ZERIN_ALL_PROTOS CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/annotations/*.proto
     ${PROJECT_SOURCE_DIR}/invalidations/*.proto
     ${PROJECT_SOURCE_DIR}/client/*.proto
     ${PROJECT_SOURCE_DIR}/dataservice/*.proto
     ${PROJECT_SOURCE_DIR}/common/*.proto)

# zerin_proto_name(<out-var> <absolute .proto path>): the registered name.
function(zerin_proto_name out proto)
  foreach(root ${ZERIN_PROTO_ROOTS})
    string(LENGTH "${root}/" len)
    string(SUBSTRING "${proto}" 0 ${len} head)
    if(head STREQUAL "${root}/")
      file(RELATIVE_PATH rel "${root}" "${proto}")
      set(${out} "${ZERIN_PROTO_PREFIX}/${rel}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "${proto} lies under no proto root")
endfunction()

# zerin_generate_protos(<out-var> <proto files...>): runs protoc, returns the
# generated .pb.cc files (under gen/zerin/, included as "zerin/<name>.pb.h").
function(zerin_generate_protos out)
  set(include_flags)
  foreach(root ${ZERIN_PROTO_ROOTS})
    # protoc's virtual path form: the files below the root are seen (and
    # imported) as zerin/<path below the root>.
    list(APPEND include_flags -I${ZERIN_PROTO_PREFIX}=${root})
  endforeach()
  set(sources)
  foreach(proto ${ARGN})
    zerin_proto_name(name ${proto})
    string(REGEX REPLACE "\\.proto$" "" stem "${name}")
    set(cc ${ZERIN_GEN_DIR}/${stem}.pb.cc)
    set(h ${ZERIN_GEN_DIR}/${stem}.pb.h)
    add_custom_command(
      OUTPUT ${cc} ${h}
      COMMAND protobuf::protoc --cpp_out=${ZERIN_GEN_DIR} ${include_flags} ${proto}
      DEPENDS ${proto} ${ZERIN_ALL_PROTOS} protobuf::protoc
      COMMENT "protoc ${name}"
      VERBATIM)
    list(APPEND sources ${cc})
  endforeach()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# zerin_library(<name> [DEPS <targets...>]): the directory's library.
function(zerin_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cc)
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${dir}/*_test.cc)
  file(GLOB_RECURSE protos CONFIGURE_DEPENDS ${dir}/*.proto)
  file(GLOB_RECURSE testing_srcs CONFIGURE_DEPENDS ${dir}/testing/*.cc)
  list(FILTER srcs EXCLUDE REGEX "(_test|_benchmark|_fuzz)\\.cc$")
  list(FILTER srcs EXCLUDE REGEX "/testing/")
  list(FILTER testing_srcs EXCLUDE REGEX "_test\\.cc$")
  zerin_generate_protos(gen ${protos})

  if(NOT srcs AND NOT gen)
    # A directory whose code is still to come: keep the target linkable.
    set(placeholder ${PROJECT_BINARY_DIR}/empty/${name}.cc)
    file(WRITE ${placeholder} "// ${name} has no sources yet.\n")
    set(srcs ${placeholder})
  endif()
  add_library(${name} STATIC ${srcs} ${gen})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  # Generated headers are included as system headers, so that a deprecated
  # schema value does not warn in every file that includes its header.
  target_include_directories(${name} SYSTEM PUBLIC ${ZERIN_GEN_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} protobuf::libprotobuf Threads::Threads)
  # Generated code is not ours to warn about.
  set_source_files_properties(${gen} PROPERTIES COMPILE_OPTIONS
                              "-Wno-unused-parameter;-Wno-deprecated-declarations")
  set_property(GLOBAL APPEND PROPERTY ZERIN_LIBRARIES ${name})

  if(testing_srcs)
    add_library(${name}_testing STATIC ${testing_srcs})
    # A directory's test doubles may build on those of the directories
    # defined before it (a push-service fake on the runtime's fake executor).
    get_property(earlier GLOBAL PROPERTY ZERIN_TESTING_LIBRARIES)
    target_link_libraries(${name}_testing PUBLIC ${name} ${earlier} GTest::gmock)
    set_property(GLOBAL APPEND PROPERTY ZERIN_TESTING_LIBRARIES ${name}_testing)
  endif()
  set_property(GLOBAL APPEND PROPERTY ZERIN_TEST_SOURCES ${tests})
endfunction()

# zerin_add_tests(): one executable per *_test.cc of the whole tree, linked
# against every library, so a test may use any directory's test doubles.
function(zerin_add_tests)
  get_property(libs GLOBAL PROPERTY ZERIN_LIBRARIES)
  get_property(testing GLOBAL PROPERTY ZERIN_TESTING_LIBRARIES)
  get_property(tests GLOBAL PROPERTY ZERIN_TEST_SOURCES)
  foreach(src ${tests})
    get_filename_component(exe ${src} NAME_WE)
    add_executable(${exe} ${src})
    target_link_libraries(${exe} PRIVATE ${testing} ${libs} GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()
