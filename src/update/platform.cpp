/*
 * Picks the processor word by preprocessor tests at build time; a family outside the list stops
 * the build with #error.
 */
#include "update/platform.hpp"

namespace quorvel::update {

std::string_view arch_word() {
#if defined(__aarch64__)
  return "aarch64";
#elif defined(__x86_64__)
  return "x86_64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
#error "no architecture word for this processor family"
#endif
}

}  // namespace quorvel::update
