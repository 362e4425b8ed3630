#pragma once
// Repeatable noise for the chunking tests: the same bytes for the same seed.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace quorvel::testing {

inline std::vector<std::uint8_t> random_bytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t word = random();
    std::memcpy(out.data() + i, &word, std::min<std::size_t>(8, size - i));
  }
  return out;
}

}  // namespace quorvel::testing
