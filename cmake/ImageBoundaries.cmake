# The images reach each other only through the MM system table, HOBs and
# protocols. This check fails the build when an image library refers to a
# symbol that another image defines, or to the host heap or host I/O.
get_property(images GLOBAL PROPERTY PARTITION_IMAGES)
if(images)
  set(files)
  foreach(image ${images})
    list(APPEND files "${image}=$<TARGET_FILE:${image}>")
  endforeach()
  add_custom_command(
    OUTPUT "${CMAKE_BINARY_DIR}/image-boundaries.ok"
    COMMAND "${PROJECT_SOURCE_DIR}/cmake/check-image-boundaries" ${files}
    COMMAND "${CMAKE_COMMAND}" -E touch "${CMAKE_BINARY_DIR}/image-boundaries.ok"
    DEPENDS ${images} "${PROJECT_SOURCE_DIR}/cmake/check-image-boundaries"
    COMMENT "Checking that no image uses another image's symbols")
  add_custom_target(image_boundaries ALL DEPENDS "${CMAKE_BINARY_DIR}/image-boundaries.ok")
endif()
