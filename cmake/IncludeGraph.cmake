# The #include lines between the folders keep to the architecture: no arrow
# from a library to a program or from one program into another, and none from
# an image to anything but its own folders, base/, include/ and the partition
# libraries given to it. This check (cmake/check-include-graph, tested in
# tests/cmake) fails the build when one does not; its table says which folder
# is what. It finds a header as the compiler does, through the include
# directories the targets of the tree give.
collect_targets("${PROJECT_SOURCE_DIR}" include_graph_targets)
set(include_graph_search .)
foreach(target ${include_graph_targets})
  foreach(property INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES)
    get_target_property(directories ${target} ${property})
    foreach(directory ${directories})
      cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${directory}" NORMALIZE in_tree)
      cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${directory}" NORMALIZE in_build)
      if(in_tree AND NOT in_build AND NOT directory MATCHES "\\$<")
        file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}" "${directory}")
        if(relative STREQUAL "")
          set(relative .)
        endif()
        list(APPEND include_graph_search "${relative}")
      endif()
    endforeach()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES include_graph_search)

set(include_graph_arguments --root "${PROJECT_SOURCE_DIR}")
foreach(directory ${include_graph_search})
  list(APPEND include_graph_arguments --search "${directory}")
endforeach()
# Reading every source of the tree is quick, so it runs on every build: no
# header added since the last configure escapes it.
add_custom_target(include_graph ALL
  COMMAND "${PROJECT_SOURCE_DIR}/cmake/check-include-graph" ${include_graph_arguments}
  COMMENT "Checking the include graph between the folders"
  VERBATIM)
