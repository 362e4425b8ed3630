#pragma once
// Unicode data for domain-to-ASCII, written by gen_idna_tables.py.
//
// Range tables are pairs of arrays: *_starts holds the first code point of
// each range in ascending order (the first is 0) and *_values its value; a
// range ends where the next one starts.

#include <cstddef>
#include <cstdint>

namespace quorvel::url::detail {

// UTS #46 mapping. A value's low 3 bits are the status (MapStatus). A mapped
// range has the pool offset in bits 8.. and the length in bits 3..7; a
// shifted range maps each code point to itself plus the signed 24-bit
// distance in bits 8...
enum class MapStatus : std::uint8_t { valid, mapped, ignored, deviation, disallowed, shifted };
extern const std::uint32_t k_map_starts[];
extern const std::uint32_t k_map_values[];
extern const std::size_t k_map_starts_size;
extern const char32_t k_map_pool[];

extern const std::uint32_t k_ccc_starts[];
extern const std::uint8_t k_ccc_values[];
extern const std::size_t k_ccc_starts_size;

enum class Bidi : std::uint8_t {
  L, R, AL, EN, ES, ET, AN, CS, NSM, BN, B, S, WS, ON, LRE, LRO, RLE, RLO, PDF, LRI, RLI, FSI, PDI
};
extern const std::uint32_t k_bidi_starts[];
extern const std::uint8_t k_bidi_values[];
extern const std::size_t k_bidi_starts_size;

// 1 where the general category is a mark (Mn, Mc, Me).
extern const std::uint32_t k_mark_starts[];
extern const std::uint8_t k_mark_values[];
extern const std::size_t k_mark_starts_size;

enum class Joining : std::uint8_t { none, left, right, dual, transparent };
extern const std::uint32_t k_joining_starts[];
extern const std::uint8_t k_joining_values[];
extern const std::size_t k_joining_starts_size;

// Canonical decompositions, one level deep, sorted by code point; second is
// 0 for a singleton. Hangul syllables are left to the algorithm.
struct Decomposition {
  char32_t cp;
  char32_t first;
  char32_t second;
};
extern const Decomposition k_decompositions[];
extern const std::size_t k_decompositions_size;

// Primary composites, sorted by key = first << 21 | second.
struct Composition {
  std::uint64_t key;
  char32_t cp;
};
extern const Composition k_compositions[];
extern const std::size_t k_compositions_size;

}  // namespace quorvel::url::detail
