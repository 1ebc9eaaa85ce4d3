# Images with their own code. On the 32-bit Arm build each driver image named
# with thumb_image() is also compiled for Thumb-2 from the sources of its own
# image library and of base/ (the targets' SOURCES, compile options,
# definitions and include directories: the libraries stay the one list of
# what an image is), freestanding, without exceptions, RTTI or sanitizers,
# linked by lld at a fixed address with its relocations kept
# (cmake/thumb-image.ld), and turned into a PE32 image by `partition-image
# link`, which writes the base relocations from the link's. The partition's
# volume of that build carries these images, and the partition program runs
# their code. A symbol the link cannot resolve in the image itself, base/,
# the image runtime (base/thumb/) or the compiler's builtins fails the build.
#
# lld's veneers between Thumb and Arm code (libcrypto's assembly is Arm) are
# asked position-independent (--pic-veneer): a veneer has no relocation of its
# own for the loader to redo.
#
# Other builds cannot run Thumb code, and keep the bound images.
set(PARTITION_THUMB_IMAGES OFF)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm" AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(PARTITION_THUMB_IMAGES ON)
  find_program(THUMB_IMAGE_LINKER ld.lld-16 REQUIRED)
  execute_process(COMMAND "${CMAKE_CXX_COMPILER}" --target=arm-linux-gnueabihf
                          --print-libgcc-file-name --rtlib=compiler-rt
                  OUTPUT_VARIABLE THUMB_IMAGE_BUILTINS OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT EXISTS "${THUMB_IMAGE_BUILTINS}")
    message(FATAL_ERROR "the compiler's builtins for armhf (libclang-rt-16-dev:armhf) are missing: "
                        "'${THUMB_IMAGE_BUILTINS}'")
  endif()
endif()

# What the images' compilation keeps of their libraries' options: not the
# sanitizers (an image carries no runtime for them), nor the host's unwind
# tables and frame pointers.
set(THUMB_IMAGE_DROPPED_OPTIONS "^-f(no-)?sanitize|unwind-tables$|omit-frame-pointer$")
# The loader redoes a MOVW/MOVT pair only as two adjacent instructions; the
# schedulers after register allocation would move other instructions between
# them. `partition-image link` refuses a pair that is not adjacent.
set(THUMB_IMAGE_OPTIONS
  --target=thumbv7a-none-eabihf -mthumb -mfpu=vfpv3-d16 -mfloat-abi=hard
  "SHELL:-mllvm -enable-post-misched=false" "SHELL:-mllvm -post-RA-scheduler=false"
  -ffreestanding -fno-pic -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-unwind-tables -fno-asynchronous-unwind-tables
  -ffunction-sections -fdata-sections)

# thumb_image(<image> ENTRY <namespace>::<function> [LIBRARIES <library>...]
#             [SOURCES <source>...] [ARCHIVES <archive>...]): the image's own
# code for the image library <image>, entered at that function (an MM image
# entry point), with the sources of the partition libraries it links
# (partition_library()), sources of its own code alone and outside archives
# (Ostrel's libcrypto). Adds the file of its PE32 image to the global property
# PARTITION_THUMB_IMAGE_FILES as <image>=<file>, and its target to
# PARTITION_THUMB_IMAGE_TARGETS.
function(thumb_image IMAGE)
  cmake_parse_arguments(PARSE_ARGV 1 THUMB "" "ENTRY" "LIBRARIES;SOURCES;ARCHIVES")
  if(NOT THUMB_ENTRY MATCHES "^([A-Za-z_][A-Za-z0-9_:]*)::([A-Za-z_][A-Za-z0-9_]*)$")
    message(FATAL_ERROR "thumb_image(${IMAGE}): ENTRY must be <namespace>::<function>")
  endif()
  if(NOT PARTITION_THUMB_IMAGES)
    return()
  endif()
  set(entry_namespace "${CMAKE_MATCH_1}")
  set(entry_function "${CMAKE_MATCH_2}")
  string(LENGTH "${IMAGE}" name_length)
  math(EXPR name_padding "16 - ${name_length}")
  if(name_padding LESS 1)
    message(FATAL_ERROR "thumb_image(${IMAGE}): an image's name has at most 15 characters")
  endif()

  set(directory "${CMAKE_BINARY_DIR}/thumb")
  set(entry_source "${directory}/${IMAGE}Entry.cpp")
  file(CONFIGURE OUTPUT "${entry_source}" @ONLY CONTENT [[
// The entry of @IMAGE@'s own code, and its image descriptor right before it
// (cmake/ThumbImages.cmake writes this file).
#include "ImageDescriptor.h"
#include "MmSystemTable.h"

namespace @entry_namespace@ {
EFI_STATUS @entry_function@(EFI_HANDLE ImageHandle, EFI_MM_SYSTEM_TABLE *MmSystemTable);
}

static_assert(IMAGE_CODE_DESCRIPTOR_SIGNATURE == 0x434D4950 && IMAGE_DESCRIPTOR_VERSION == 1 &&
              IMAGE_DESCRIPTOR_NAME_SIZE == 16 && sizeof(IMAGE_DESCRIPTOR) == 36);
__asm__(".section .text.image_descriptor,\"ax\",%progbits\n"
        ".balign 4\n"
        "ImageDescriptor:\n"
        ".word 0x434D4950, 1\n"
        ".ascii \"@IMAGE@\"\n"
        ".space @name_padding@\n"
        ".word ImageDescriptor\n"
        ".thumb\n"
        "movw r0, #:lower16:ImageDescriptor\n"
        "movt r0, #:upper16:ImageDescriptor\n");

extern "C" __attribute__((section(".text.image_entry"))) EFI_STATUS
ImageEntryPoint(EFI_HANDLE ImageHandle, EFI_MM_SYSTEM_TABLE *MmSystemTable) {
  return @entry_namespace@::@entry_function@(ImageHandle, MmSystemTable);
}
]])

  set(library_sources)
  foreach(library ${THUMB_LIBRARIES})
    list(APPEND library_sources "$<TARGET_PROPERTY:${library},SOURCES>")
  endforeach()
  set(objects ${IMAGE}ThumbCode)
  add_library(${objects} OBJECT
    "$<TARGET_PROPERTY:${IMAGE},SOURCES>"
    ${library_sources}
    ${THUMB_SOURCES}
    "$<TARGET_PROPERTY:PartitionBase,SOURCES>"
    "${PROJECT_SOURCE_DIR}/base/thumb/ImageRuntime.cpp"
    "${PROJECT_SOURCE_DIR}/base/thumb/SupervisorCallSmc.cpp"
    "${entry_source}")
  # The directory's options (the sanitizers) are not the image's.
  set_property(TARGET ${objects} PROPERTY COMPILE_OPTIONS "")
  set_property(TARGET ${objects} PROPERTY COMPILE_DEFINITIONS "")
  set_property(TARGET ${objects} PROPERTY INCLUDE_DIRECTORIES "")
  # The headers of the armhf build (libstdc++'s type traits, the compiler's
  # own), named by hand: a bare-metal target has no system headers of its own.
  set(system_headers ${CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES})
  list(TRANSFORM system_headers PREPEND "-isystem")
  target_compile_options(${objects} PRIVATE
    "$<FILTER:$<TARGET_PROPERTY:${IMAGE},COMPILE_OPTIONS>,EXCLUDE,${THUMB_IMAGE_DROPPED_OPTIONS}>"
    ${THUMB_IMAGE_OPTIONS} ${system_headers})
  target_compile_definitions(${objects} PRIVATE
    "$<FILTER:$<TARGET_PROPERTY:${IMAGE},COMPILE_DEFINITIONS>,EXCLUDE,^PARTITION_SANITIZE>")
  target_include_directories(${objects} PRIVATE "$<TARGET_PROPERTY:${IMAGE},INCLUDE_DIRECTORIES>")

  set(elf "${directory}/${IMAGE}.elf")
  set(pe32 "${directory}/${IMAGE}.efi")
  set(script "${PROJECT_SOURCE_DIR}/cmake/thumb-image.ld")
  add_custom_command(
    OUTPUT "${elf}"
    COMMAND "${THUMB_IMAGE_LINKER}" --fatal-warnings --no-undefined --static --gc-sections
            --emit-relocs --pic-veneer -T "${script}" -o "${elf}" "$<TARGET_OBJECTS:${objects}>"
            ${THUMB_ARCHIVES} "${THUMB_IMAGE_BUILTINS}"
    DEPENDS ${objects} "$<TARGET_OBJECTS:${objects}>" "${script}" ${THUMB_ARCHIVES}
    COMMENT "Linking ${IMAGE}'s own Thumb code"
    COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_command(
    OUTPUT "${pe32}"
    COMMAND partition-image link --elf "${elf}" --out "${pe32}"
    DEPENDS partition-image "${elf}"
    COMMENT "Writing ${IMAGE}'s PE32 image from its link"
    VERBATIM)
  add_custom_target(${IMAGE}ThumbImage ALL DEPENDS "${pe32}")
  set_property(GLOBAL APPEND PROPERTY PARTITION_THUMB_IMAGE_FILES "${IMAGE}=${pe32}")
  set_property(GLOBAL APPEND PROPERTY PARTITION_THUMB_IMAGE_TARGETS ${IMAGE}ThumbImage)
endfunction()
