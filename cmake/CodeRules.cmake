# Compile rules shared by every target.
#
# Partition code (include/, base/ and the five images) is built without
# exceptions and RTTI and must not reach the host heap or the host's I/O;
# host code (platform, client, tools, tests) is ordinary C++.

set(PROJECT_WARNINGS -Wall -Wextra -Werror -Wshadow -Wno-missing-field-initializers)

add_library(partition_code_options INTERFACE)
target_compile_options(partition_code_options INTERFACE
  ${PROJECT_WARNINGS}
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>
  -fno-strict-aliasing
  # Unwind tables (not exceptions) let the host end the partition's thread in tests.
  -fasynchronous-unwind-tables)
target_include_directories(partition_code_options INTERFACE "${PROJECT_SOURCE_DIR}/include")

add_library(host_code_options INTERFACE)
# UINT64 carries its Arm alignment as an attribute, which template arguments drop;
# host containers of UINT64 are 8-byte aligned anyway.
# g++ 12 reports bounds and overlap problems inside libstdc++'s own vector
# code at -O2 that are not there (false positives in inlined memcpy/memmove);
# partition code uses no standard containers and keeps these warnings.
target_compile_options(host_code_options INTERFACE ${PROJECT_WARNINGS} -Wno-ignored-attributes
  $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict>)
target_include_directories(host_code_options INTERFACE "${PROJECT_SOURCE_DIR}/include")

# partition_image(<name> <folder>...): one static library per image, built from
# every source under the given folders. Each image links only base/ and include/;
# ImageBoundaries.cmake proves it at link time.
function(partition_image NAME)
  set(sources)
  foreach(dir ${ARGN})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${dir}/*.cpp")
    list(APPEND sources ${found})
  endforeach()
  add_library(${NAME} STATIC ${sources})
  target_link_libraries(${NAME} PUBLIC PartitionBase PRIVATE partition_code_options)
  target_include_directories(${NAME} PUBLIC "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/include")
  set_property(GLOBAL APPEND PROPERTY PARTITION_IMAGES ${NAME})
endfunction()

# subsystem_tests(<name> <library>...): one test program per folder of tests/,
# named after the subsystem, from every source in the folder.
function(subsystem_tests NAME)
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(${NAME}_tests ${sources})
  set_target_properties(${NAME}_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
  # The whole support archive: its supervisor-call trap must be there for every
  # image a suite links, whatever the link order.
  target_link_libraries(${NAME}_tests PRIVATE ${ARGN} "$<LINK_LIBRARY:WHOLE_ARCHIVE,TestSupport>" GTest::gtest GTest::gmock GTest::gtest_main host_code_options)
  add_test(NAME ${NAME} COMMAND ${NAME}_tests)
endfunction()
