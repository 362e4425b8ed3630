#pragma once
// What the publishing subcommands write: chunk indexes, the update manifest,
// release directories.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace quorvel::update_tool {

struct PlatformPackage {
  std::string key;        // e.g. linux-aarch64-appimage
  std::string url;
  std::string signature;  // base64 of the signature file
  std::optional<std::string> chunks;  // URL of the chunk index
  std::optional<std::string> regions;  // URL of its region index (needs chunks)
};

struct ManifestFields {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> date;
  std::optional<unsigned> rollout;  // "rollout_percent"; absent: everyone
};

// The value of --rollout: a whole number from 0 to 100.
Result<unsigned> parse_rollout(const std::string& text);

// The platform-form manifest text, checked with the reader the shell uses:
// what the shell would refuse is not returned, a signature whose trusted
// comment names another version included. For each signature that names no
// version, a warning goes to standard error once the text is made.
Result<std::string> manifest_text(const ManifestFields& fields, const std::vector<PlatformPackage>& packages);

// Writes BYTES to a temporary name beside PATH, then renames it: a reader
// (or a sync to storage) never sees half a file.
Result<void> write_atomically(const std::string& path, std::span<const std::uint8_t> bytes);

// The chunk index of the package at PATH with the default parameters.
Result<std::vector<std::uint8_t>> index_of_file(const std::string& path);

// The region index of the chunk index INDEX (as index_of_file gives it).
Result<std::vector<std::uint8_t>> regions_of_index(std::span<const std::uint8_t> index);

// Where the region index of the chunk index at CHUNKS goes: PACKAGE.chunks
// gives PACKAGE.regions; any other name gets ".regions" added.
std::string regions_path(const std::string& chunks);

}  // namespace quorvel::update_tool
