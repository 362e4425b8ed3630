#pragma once
// The built-in asset set: the front-end folder compiled into the program as
// Brotli streams, served at the built-in asset origin.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quorvel::toolkit {

// One stored file: its key (a path beginning with "/") and its Brotli stream.
// Both are views; the generated table points into read-only data.
struct AssetEntry {
  std::string_view key;
  std::span<const std::uint8_t> brotli;
};

// A served file: the key it was found under, its decompressed bytes and type.
struct Asset {
  std::string key;
  std::string bytes;
  std::string mime_type;
};

class AssetSet {
 public:
  AssetSet() = default;
  // `entries` must outlive the set; keys are expected to be unique.
  explicit AssetSet(std::span<const AssetEntry> entries) : entries_(entries) {}

  // Percent-decodes `request_path` and tries, in order: the key itself,
  // key + ".html", key + "/index.html", and "/index.html". The empty path and
  // "/" stand for "/index.html"; a path that does not decode to UTF-8 without
  // NUL names no key and goes straight to the last try. Fails with
  // "asset not found: {path}" only when "/index.html" is missing too.
  Result<Asset> lookup(std::string_view request_path) const;

  // The stored stream under exactly `key`, or nullptr.
  const AssetEntry* find(std::string_view key) const;

 private:
  std::span<const AssetEntry> entries_;
};

// Decodes a complete Brotli stream; a truncated, corrupt or over-long stream
// (data after its end) is an error.
Result<std::string> brotli_decompress(std::span<const std::uint8_t> stream);

// "text/html" for ".html" and a few common web types; "application/octet-stream"
// for anything else.
std::string_view mime_type_for(std::string_view key);

}  // namespace quorvel::toolkit
