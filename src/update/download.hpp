#pragma once
// Downloading an offered package into memory and verifying its signature.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "update/client.hpp"
#include "base/error.hpp"

namespace quorvel::update {

// A package body held once in memory, in anonymous pages of its own: an exact
// reservation when the size is known, otherwise growth by remapping, so the
// bytes are never copied and peak memory stays near the package size.
class PackageBuffer {
 public:
  PackageBuffer() = default;
  PackageBuffer(PackageBuffer&& other) noexcept;
  PackageBuffer& operator=(PackageBuffer&& other) noexcept;
  PackageBuffer(const PackageBuffer&) = delete;
  PackageBuffer& operator=(const PackageBuffer&) = delete;
  ~PackageBuffer();

  // Makes room for at least CAPACITY bytes in total.
  Result<void> reserve(std::size_t capacity);
  Result<void> append(std::span<const std::uint8_t> bytes);

  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // bytes mapped at data_
};

// No real package comes near this; a body without a declared length that
// grows past it fails the download. A declared length is the ceiling of its
// own body.
inline constexpr std::uint64_t package_ceiling = std::uint64_t{2} << 30;

// Progress: once per body chunk, with its length and the declared total
// length (if the server declared a usable one).
using ProgressFn = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

// GET of the offer's download URL with the offer's request settings (no
// time-out), the body kept in memory, then the signature checked against the
// offer's update public key. ON_FINISH runs once after the last chunk, before
// the signature check. Nothing is written to disk. CEILING bounds a body
// without a declared length, and a declared length above it fails at once.
Result<PackageBuffer> download_and_verify(const UpdateOffer& offer, ProgressFn on_chunk,
                                          std::function<void()> on_finish,
                                          std::uint64_t ceiling = package_ceiling);

}  // namespace quorvel::update
