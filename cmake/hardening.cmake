# Every program is built hardened: it parses what comes over the network.
# Position-independent executables, a stack protector on functions with
# arrays or address-taken locals, fortified C library calls (they need the
# optimiser, so an unoptimised Debug build goes without), and full RELRO
# (relocations read-only, symbols bound at start). tools/package/check-hardening
# reads these back from a built program.
option(QUORVEL_HARDENING "Build with PIE, stack protector, _FORTIFY_SOURCE and full RELRO" ON)
if(QUORVEL_HARDENING)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES C CXX)
  add_compile_options(-fstack-protector-strong
                      "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()
