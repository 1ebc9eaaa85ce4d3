# Compile rules shared by every target.
#
# Partition code (include/, base/ and the five images) is built without
# exceptions and RTTI and must not reach the host heap or the host's I/O;
# host code (platform, client, tools, tests) is ordinary C++.

include(GoogleTest)

# Every warning is an error, in every configuration.
set(PROJECT_WARNINGS -Wall -Wextra -Werror -Wshadow -Wno-missing-field-initializers)
# Partition code also keeps every conversion explicit: lengths and offsets
# from outside must never change width or sign unnoticed.
set(PARTITION_WARNINGS -Wconversion -Wsign-conversion -Wcast-qual
    $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast>)
# What one compiler needs and another does not know goes here, per compiler.
# g++ 12 reports bounds and overlap problems inside libstdc++'s own vector
# code at -O2 that are not there (false positives in inlined memcpy/memmove);
# partition code uses no standard containers and keeps these warnings.
set(GCC_HOST_RELEASE_WARNINGS -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread
    -Wno-restrict)

add_library(partition_code_options INTERFACE)
target_compile_options(partition_code_options INTERFACE
  ${PROJECT_WARNINGS} ${PARTITION_WARNINGS}
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>
  -fno-strict-aliasing
  # Unwind tables (not exceptions) let the host end the partition's thread in tests.
  -fasynchronous-unwind-tables)
target_link_libraries(partition_code_options INTERFACE PartitionHeaders)
# The partition's locals stay on the partition's stack in the sanitizer build
# too: the state bytes it writes live there, and the RPMB service takes a
# buffer only from partition memory, as on the target. AddressSanitizer's
# use-after-return check would move them to a fake stack on the host heap.
if(PARTITION_SANITIZE)
  target_compile_options(partition_code_options INTERFACE
    $<$<CXX_COMPILER_ID:Clang>:-fsanitize-address-use-after-return=never>
    $<$<CXX_COMPILER_ID:GNU>:--param=asan-use-after-return=0>)
endif()

add_library(host_code_options INTERFACE)
# UINT64 carries its Arm alignment as an attribute, which template arguments drop;
# host containers of UINT64 are 8-byte aligned anyway.
target_compile_options(host_code_options INTERFACE ${PROJECT_WARNINGS} -Wno-ignored-attributes
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<CONFIG:Release,RelWithDebInfo,MinSizeRel>>:${GCC_HOST_RELEASE_WARNINGS}>)
target_link_libraries(host_code_options INTERFACE PartitionHeaders)

# partition_image(<name> <folder>... [EXCEPT <folder>...]): one static library
# per image, built from every source under the given folders but those under
# EXCEPT (libraries of their own). Each image links only base/ and include/
# (and the libraries partition_library() gives it); ImageBoundaries.cmake
# proves it at link time. A folder without sources is an error, not an empty
# image.
function(partition_image NAME)
  cmake_parse_arguments(PARSE_ARGV 1 IMAGE "" "" "EXCEPT")
  set(sources)
  foreach(dir ${IMAGE_UNPARSED_ARGUMENTS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${dir}/*.cpp")
    if(NOT found)
      message(FATAL_ERROR "partition_image(${NAME}): ${dir}/ holds no source")
    endif()
    list(APPEND sources ${found})
  endforeach()
  foreach(dir ${IMAGE_EXCEPT})
    list(FILTER sources EXCLUDE REGEX "^${PROJECT_SOURCE_DIR}/${dir}/")
  endforeach()
  add_library(${NAME} STATIC ${sources})
  target_link_libraries(${NAME} PUBLIC PartitionBase PRIVATE partition_code_options)
  set_property(GLOBAL APPEND PROPERTY PARTITION_IMAGES ${NAME})
endfunction()

# partition_library(<name> <image> <folder>): a library of partition code
# from every source under the folder, which the image links and no other
# image may use. It is held to what the base library is held to: it leaves
# unresolved nothing but base/ and the compiler's helpers, runs no
# constructors and keeps no state. Host code may link it too (the normal
# world's reading of the same bytes).
function(partition_library NAME IMAGE DIR)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${DIR}/*.cpp")
  if(NOT sources)
    message(FATAL_ERROR "partition_library(${NAME}): ${DIR}/ holds no source")
  endif()
  add_library(${NAME} STATIC ${sources})
  target_link_libraries(${NAME} PUBLIC PartitionBase PRIVATE partition_code_options)
  target_link_libraries(${IMAGE} PUBLIC ${NAME})
  set_property(GLOBAL APPEND PROPERTY PARTITION_IMAGE_LIBRARIES "${IMAGE}=$<TARGET_FILE:${NAME}>")
  set_property(GLOBAL APPEND PROPERTY PARTITION_IMAGE_ALLOWED_TARGETS ${NAME})
endfunction()

# image_may_use_library(<image> <library target>): the image may also leave
# unresolved what that outside library exports (Ostrel and OpenSSL's
# libcrypto). No other image may.
function(image_may_use_library IMAGE LIBRARY)
  set_property(GLOBAL APPEND PROPERTY PARTITION_IMAGE_ALLOWANCES
               "${IMAGE}=$<TARGET_FILE:${LIBRARY}>")
  set_property(GLOBAL APPEND PROPERTY PARTITION_IMAGE_ALLOWED_TARGETS ${LIBRARY})
endfunction()

# Time bounds. A test that runs longer than TEST_TIMEOUT_SECONDS counts as
# hung: a guard, not a timing check, well above what the slowest test takes
# here on a busy machine. When the programs run through an emulator
# (PROGRAM_EMULATOR: the tests of a build for another machine, or a mixed
# boot) every bound grows by EMULATED_TIME_FACTOR, this one and those the
# programs keep themselves (platform/ProgramStart.h reads the same factor).
set(TEST_TIMEOUT_SECONDS 300)
set(EMULATED_TIME_FACTOR 10)
if(CMAKE_CROSSCOMPILING_EMULATOR)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " PROGRAM_EMULATOR)
else()
  set(PROGRAM_EMULATOR "")
endif()

# The test program of the folder of tests/ this is called from: the folder's
# path under tests/ with '_' for '/' (tests/core/services -> core_services).
function(subsystem_name_of DIRECTORY OUT)
  file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}/tests" "${DIRECTORY}")
  string(REPLACE "/" "_" name "${relative}")
  set(${OUT} "${name}" PARENT_SCOPE)
endfunction()

# subsystem_tests(<name> <library>...): the one test program of a folder of
# tests/, from every source in the folder that no library of the folder
# already holds, with each GoogleTest case its own CTest test named
# <name>.<Suite>.<Case>. <name> must be the folder's name by the scheme above,
# and a folder without sources is an error: a suite never vanishes quietly.
function(subsystem_tests NAME)
  subsystem_name_of("${CMAKE_CURRENT_SOURCE_DIR}" expected)
  if(NOT NAME STREQUAL expected)
    message(FATAL_ERROR "subsystem_tests(${NAME}): the tests of this folder are named '${expected}'")
  endif()
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  get_property(libraries DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
  foreach(library ${libraries})
    get_target_property(held ${library} SOURCES)
    foreach(source ${held})
      get_filename_component(absolute "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
      list(REMOVE_ITEM sources "${absolute}")
    endforeach()
  endforeach()
  if(NOT sources)
    message(FATAL_ERROR "subsystem_tests(${NAME}): no test source in ${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  add_executable(${NAME}_tests ${sources})
  set_target_properties(${NAME}_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
  # The whole support archive: its supervisor-call trap must be there for every
  # image a suite links, whatever the link order.
  target_link_libraries(${NAME}_tests PRIVATE ${ARGN} "$<LINK_LIBRARY:WHOLE_ARCHIVE,TestSupport>" GTest::gtest GTest::gmock GTest::gtest_main host_code_options)
  # The programs a test starts go through the emulator that runs the test
  # (platform/ProgramStart.h), when the build's programs are for another machine.
  set(properties)
  set(discovery_timeout 60)
  if(PROGRAM_EMULATOR)
    set(properties PROPERTIES ENVIRONMENT "PROGRAM_EMULATOR=${PROGRAM_EMULATOR}")
    math(EXPR discovery_timeout "${discovery_timeout} * ${EMULATED_TIME_FACTOR}")
  endif()
  gtest_discover_tests(${NAME}_tests TEST_PREFIX "${NAME}." NO_PRETTY_TYPES NO_PRETTY_VALUES
                       DISCOVERY_TIMEOUT ${discovery_timeout} ${properties})
  test_timeout_script(${NAME}_tests ${TEST_TIMEOUT_SECONDS} ${NAME}_tests_TESTS)
  set_property(GLOBAL APPEND PROPERTY TEST_PROGRAMS ${NAME}_tests)
endfunction()

# The TIMEOUT of a bound of SECONDS, by CTest's environment when it reads the
# tests: the emulator of a mixed boot is known only then.
function(test_timeout_script NAME SECONDS TESTS)
  math(EXPR emulated "${SECONDS} * ${EMULATED_TIME_FACTOR}")
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${NAME}_timeouts.cmake")
  file(WRITE "${script}"
"# Generated by cmake/CodeRules.cmake: the TIMEOUT of the tests of ${NAME}.
if(\"${PROGRAM_EMULATOR}\" STREQUAL \"\" AND \"\$ENV{PROGRAM_EMULATOR}\" STREQUAL \"\")
  set(timeout ${SECONDS})
else()
  set(timeout ${emulated})
endif()
foreach(test IN LISTS ${TESTS})
  set_tests_properties(\"\${test}\" PROPERTIES TIMEOUT \${timeout})
endforeach()
")
  # After the discovered tests' own file, which gtest_discover_tests added.
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

# test_timeouts(<test>... SECONDS <n>): tests added by add_test get their
# TIMEOUT, <n> seconds, or that times EMULATED_TIME_FACTOR when the build's
# programs run through an emulator. (Set when the tree is configured: CTest
# reads a directory's own tests after its included files, so a mixed boot
# cannot stretch these; it runs none of them.)
function(test_timeouts)
  cmake_parse_arguments(PARSE_ARGV 0 BOUND "" "SECONDS" "")
  set(timeout ${BOUND_SECONDS})
  if(PROGRAM_EMULATOR)
    math(EXPR timeout "${timeout} * ${EMULATED_TIME_FACTOR}")
  endif()
  set_tests_properties(${BOUND_UNPARSED_ARGUMENTS} PROPERTIES TIMEOUT ${timeout})
endfunction()

# check_test_folders(<tests directory>): every folder under it that holds test
# sources (*Test.cpp) has its own CMakeLists.txt, so that no suite is left
# out of the build because its folder was never added.
function(check_test_folders TESTS)
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${TESTS}/*Test.cpp")
  foreach(test ${tests})
    get_filename_component(folder "${test}" DIRECTORY)
    file(GLOB folder_list "${folder}/CMakeLists.txt")
    if(NOT folder_list)
      file(RELATIVE_PATH shown "${PROJECT_SOURCE_DIR}" "${folder}")
      message(FATAL_ERROR "${shown}/ holds tests but no CMakeLists.txt: they would never be built")
    endif()
  endforeach()
endfunction()
