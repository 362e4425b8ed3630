# The front-end folder and the raw window icon become generated sources of
# quorvel_config: tools/embed-assets compresses every file of dist/ and writes
# the arrays, and rewrites its outputs only when they change.
set(_dist_dir ${CMAKE_SOURCE_DIR}/dist)
set(_window_icon ${CMAKE_CURRENT_SOURCE_DIR}/icons/window-icon.rgba)
set(_embedded_hpp ${CMAKE_BINARY_DIR}/generated/config/embedded_assets.hpp)
set(_embedded_cpp ${CMAKE_BINARY_DIR}/generated/config/embedded_assets.cpp)
file(GLOB_RECURSE _dist_files CONFIGURE_DEPENDS ${_dist_dir}/*)

add_custom_command(
  OUTPUT ${_embedded_hpp} ${_embedded_cpp}
  COMMAND embed-assets --dist ${_dist_dir} --icon ${_window_icon} --icon-size 32
          --header ${_embedded_hpp} --source ${_embedded_cpp}
  DEPENDS embed-assets ${_dist_files} ${_window_icon}
  COMMENT "Embedding dist/ and the window icon"
  VERBATIM)
target_sources(quorvel_config PRIVATE ${_embedded_hpp} ${_embedded_cpp})
