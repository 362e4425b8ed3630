# Cross build for 64-bit Arm: Debian's aarch64-linux-gnu compilers over the
# arm64 root that scripts/aarch64-sysroot makes. Programs built here run under
# qemu-user: tests (gtest discovery and ctest) and build-time tools alike.
#
#   QUORVEL_AARCH64_ROOT   the root (environment or -D; default build/aarch64-root)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

if(NOT QUORVEL_AARCH64_ROOT)
  if(DEFINED ENV{QUORVEL_AARCH64_ROOT})
    set(QUORVEL_AARCH64_ROOT "$ENV{QUORVEL_AARCH64_ROOT}")
  else()
    get_filename_component(QUORVEL_AARCH64_ROOT "${CMAKE_CURRENT_LIST_DIR}/../build/aarch64-root" ABSOLUTE)
  endif()
endif()
if(NOT EXISTS "${QUORVEL_AARCH64_ROOT}/usr/include/aarch64-linux-gnu")
  message(FATAL_ERROR "No arm64 root at ${QUORVEL_AARCH64_ROOT}: make it with scripts/aarch64-sysroot")
endif()
# try_compile projects read this file again and need the same root.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUORVEL_AARCH64_ROOT)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_SYSROOT "${QUORVEL_AARCH64_ROOT}")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The host's pkg-config, reading only the root's .pc files.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${QUORVEL_AARCH64_ROOT}")
set(ENV{PKG_CONFIG_LIBDIR} "${QUORVEL_AARCH64_ROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${QUORVEL_AARCH64_ROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# -L serves the program started; QEMU_LD_PREFIX the arm64 programs that it
# starts in turn, which binfmt_misc hands to qemu without -L.
find_program(QUORVEL_QEMU_AARCH64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR
    /usr/bin/env "QEMU_LD_PREFIX=${QUORVEL_AARCH64_ROOT}" ${QUORVEL_QEMU_AARCH64} -L "${QUORVEL_AARCH64_ROOT}")
