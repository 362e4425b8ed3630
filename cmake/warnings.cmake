# Every target of ours compiles with the same strict warnings; library headers
# found through pkg-config or find_package are system headers and stay quiet.
# Warnings are errors only when asked for (QUORVEL_WERROR, on in the presets
# and so in make test), so that a plain build with another compiler or
# another set of flags still builds and only reports.
option(QUORVEL_WERROR "Treat compiler warnings as errors" OFF)

add_library(quorvel_warnings INTERFACE)
target_compile_options(quorvel_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wcast-align -Wunused -Wformat=2 -Wimplicit-fallthrough
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Woverloaded-virtual>
  # GCC 12 at -O3 reports a false -Wrestrict inside std::string's operator+
  # (GCC bug 105329, fixed in GCC 13): not a finding of ours.
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>,$<CONFIG:Release>>:-Wno-restrict>
  $<$<BOOL:${QUORVEL_WERROR}>:-Werror>)
