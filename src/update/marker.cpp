#include "update/marker.hpp"

#include <array>
#include <cstddef>

namespace quorvel::update {
namespace detail {
struct MarkerField {
  char bytes[marker_size];
};
}  // namespace detail
using detail::MarkerField;

namespace {

// The code as built. Spelled out rather than looked up in the table: with
// GCC's UndefinedBehaviorSanitizer a lookup through pointers is no longer
// folded, and the marker would be filled in at start instead of being in the
// file, where packaging rewrites it.
constexpr std::string_view built_code = "APP";
static_assert(kind_of_code(built_code) == PackageKind::appimage && built_code.size() == 3);

constexpr MarkerField initial_marker() {
  MarkerField field{};
  for (std::size_t i = 0; i < marker_prefix.size(); ++i) field.bytes[i] = marker_prefix[i];
  for (std::size_t i = 0; i < 3; ++i) field.bytes[marker_prefix.size() + i] = built_code[i];
  return field;
}

// The prefix is compared in masked form: a plain copy of it anywhere else in
// the binary would make the packaging tool find it twice.
constexpr unsigned char prefix_mask = 0xA5;
constexpr auto masked_prefix = [] {
  std::array<unsigned char, marker_prefix.size()> masked{};
  for (std::size_t i = 0; i < masked.size(); ++i) masked[i] = static_cast<unsigned char>(marker_prefix[i]) ^ prefix_mask;
  return masked;
}();

}  // namespace

// External, used and retained so that neither the compiler nor --gc-sections
// drops it; plain const so that it lands in .rodata.
extern const MarkerField package_kind_marker;
[[gnu::used, gnu::retain]] const MarkerField package_kind_marker = initial_marker();

PackageKind package_kind() {
  // Read through volatile: the bytes on disk are rewritten after linking.
  const volatile char* field = package_kind_marker.bytes;
  for (std::size_t i = 0; i < masked_prefix.size(); ++i)
    if ((static_cast<unsigned char>(field[i]) ^ prefix_mask) != masked_prefix[i]) return PackageKind::unknown;
  const char code[3] = {field[24], field[25], field[26]};
  return kind_of_code(std::string_view(code, 3));
}

}  // namespace quorvel::update
