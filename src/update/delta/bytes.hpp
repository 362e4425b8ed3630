#pragma once
// The integers of the chunk and region index files: little-endian, at fixed
// offsets of a buffer whose size the caller has checked.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvel::update::delta::bytes {

inline void put(std::vector<std::uint8_t>& out, std::uint64_t v, int width) {
  for (int shift = 0; shift < width; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
inline void put16(std::vector<std::uint8_t>& out, std::uint32_t v) { put(out, v, 16); }
inline void put32(std::vector<std::uint8_t>& out, std::uint32_t v) { put(out, v, 32); }
inline void put64(std::vector<std::uint8_t>& out, std::uint64_t v) { put(out, v, 64); }

inline std::uint32_t get(std::span<const std::uint8_t> in, std::size_t at, std::size_t count) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < count; ++i) v |= std::uint32_t{in[at + i]} << (8 * i);
  return v;
}
inline std::uint32_t get32(std::span<const std::uint8_t> in, std::size_t at) { return get(in, at, 4); }
inline std::uint64_t get64(std::span<const std::uint8_t> in, std::size_t at) {
  return std::uint64_t{get32(in, at)} | std::uint64_t{get32(in, at + 4)} << 32;
}

}  // namespace quorvel::update::delta::bytes
