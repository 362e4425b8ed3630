# One commit builds the same release programs in any folder: the paths of the
# source and build folders (in assertion messages and the like) are written
# relative to them. tools/package/check-reproducible compares two builds.
add_compile_options("$<$<CONFIG:Release,MinSizeRel>:-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=;-ffile-prefix-map=${CMAKE_BINARY_DIR}/=>")
