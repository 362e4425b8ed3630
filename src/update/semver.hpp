#pragma once
// Semantic versions (SemVer 2.0.0) and the update client's precedence rule,
// which unlike SemVer also orders the build part.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quorvel::update {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers, as written
  std::vector<std::string> build;  // build identifiers, as written

  // major.minor.patch[-pre][+build]
  std::string text() const;

  bool operator==(const Version&) const = default;
};

// Strict: the whole text must be a version; no leading "v", no spaces.
Result<Version> parse_version(std::string_view text);

// Precedence including the build part (no build part lowest; numeric build
// identifiers by value, then fewer leading zeros lower; numeric below
// alphanumeric; a proper prefix lower; a shorter list lower).
std::strong_ordering compare(const Version& a, const Version& b);

inline bool is_newer(const Version& published, const Version& running) {
  return compare(published, running) == std::strong_ordering::greater;
}

}  // namespace quorvel::update
