# The images reach each other only through the MM system table, HOBs and
# protocols, and partition code reaches nothing of the host. This check
# (cmake/check-image-boundaries, tested in tests/cmake) fails the build when
# an image, an image's own library or the base library leaves unresolved
# anything but what partition code may, runs constructors when loaded, or
# shares writable data.
get_property(images GLOBAL PROPERTY PARTITION_IMAGES)
get_property(allowances GLOBAL PROPERTY PARTITION_IMAGE_ALLOWANCES)
get_property(libraries GLOBAL PROPERTY PARTITION_IMAGE_LIBRARIES)
get_property(allowed_targets GLOBAL PROPERTY PARTITION_IMAGE_ALLOWED_TARGETS)

set(check_arguments --nm "${CMAKE_NM}" --objdump "${CMAKE_OBJDUMP}")
if(PARTITION_SANITIZE)
  list(APPEND check_arguments --sanitized)
endif()
list(APPEND check_arguments --base "$<TARGET_FILE:PartitionBase>")
foreach(allowance ${allowances})
  list(APPEND check_arguments --allow "${allowance}")
endforeach()
foreach(library ${libraries})
  list(APPEND check_arguments --library "${library}")
endforeach()
foreach(image ${images})
  list(APPEND check_arguments "${image}=$<TARGET_FILE:${image}>")
endforeach()

add_custom_command(
  OUTPUT "${CMAKE_BINARY_DIR}/image-boundaries.ok"
  COMMAND "${PROJECT_SOURCE_DIR}/cmake/check-image-boundaries" ${check_arguments}
  COMMAND "${CMAKE_COMMAND}" -E touch "${CMAKE_BINARY_DIR}/image-boundaries.ok"
  DEPENDS PartitionBase ${images} ${allowed_targets} "${PROJECT_SOURCE_DIR}/cmake/check-image-boundaries"
  COMMENT "Checking what the partition's images and base leave unresolved"
  VERBATIM)
add_custom_target(image_boundaries ALL DEPENDS "${CMAKE_BINARY_DIR}/image-boundaries.ok")
