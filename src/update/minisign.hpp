#pragma once
// Minisign signature verification (Ed25519; "ED" signs the BLAKE2b-512 digest
// of the data, legacy "Ed" the data itself).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quorvel::update {

// Verification that hashes a prehashed ("ED") package as it arrives, so the
// whole check is one pass over the data.
class SignatureCheck {
 public:
  // Decodes both texts (base64 of the key file and of the signature file)
  // and compares their key ids. A failure there is kept: readable() and
  // finish() report it.
  static SignatureCheck prepare(std::string_view pubkey_b64, std::string_view signature_b64);

  // The failure of prepare(), if any: what finish() would report before
  // looking at any data.
  Result<void> readable() const;

  // True for a legacy ("Ed") signature, which covers the bytes themselves:
  // finish() must be given them all.
  bool needs_whole_package() const;

  // The trusted comment, once prepared without a failure; trustworthy only
  // after finish() succeeded.
  const std::string& trusted_comment() const;

  // Hashes the chunk for "ED"; nothing for "Ed" or after an error.
  void update(std::span<const std::uint8_t> chunk);

  // WHOLE_PACKAGE is the complete data, needed for "Ed" (for "ED" the digest
  // of the chunks given to update() is used).
  Result<void> finish(std::span<const std::uint8_t> whole_package);

  SignatureCheck(SignatureCheck&&) noexcept;
  SignatureCheck& operator=(SignatureCheck&&) noexcept;
  ~SignatureCheck();

 private:
  struct State;
  explicit SignatureCheck(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

Result<void> verify(std::span<const std::uint8_t> data, std::string_view pubkey_b64,
                    std::string_view signature_b64);

// The trusted comment of a signature text (base64 of the signature file),
// read without verifying anything.
Result<std::string> trusted_comment_of(std::string_view signature_b64);

// Publishers may name the signed version in the trusted comment: a field
// "version:V" among fields separated by spaces or tabs, e.g.
// "version:0.3.0 file:Quorvel-0.3.0-aarch64.AppImage". Its value, if any.
std::optional<std::string_view> signed_version(std::string_view trusted_comment);

// Fails when the trusted comment names a version (leading "v"s aside) other
// than OFFERED_VERSION, the canonical text of the offered one. A comment
// without a version field passes.
Result<void> check_signed_version(std::string_view trusted_comment, std::string_view offered_version);

// Standard base64 with padding: the form in which key and signature files
// travel in settings and manifests.
std::string encode_base64(std::span<const std::uint8_t> bytes);

}  // namespace quorvel::update
