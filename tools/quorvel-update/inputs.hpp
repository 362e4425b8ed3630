#pragma once
// What the subcommands read: packages, signature files, the built-in key.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.hpp"

namespace quorvel::update_tool {

// A package mapped read-only: in memory once, as the shell holds a download.
class MappedFile {
 public:
  static Result<MappedFile> open(const std::string& path);
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&&) = delete;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();
  std::span<const std::uint8_t> bytes() const { return {static_cast<const std::uint8_t*>(data_), size_}; }

 private:
  MappedFile() = default;
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// A minisign signature file as an update offer carries it: its base64 text.
Result<std::string> signature_text(const std::string& path);

// The update public key built into the program.
Result<std::string> built_in_pubkey();

// The package at PACKAGE_PATH, mapped, once it has verified against the
// signature file at SIGNATURE_PATH and PUBKEY (the built-in key when none is
// given) exactly as a downloaded update is verified.
Result<MappedFile> verified_package(const std::string& package_path, const std::string& signature_path,
                                           const std::optional<std::string>& pubkey);

// Writes MESSAGE on standard error and returns 1, a subcommand's failure.
int fail_with(const std::string& message);

}  // namespace quorvel::update_tool
