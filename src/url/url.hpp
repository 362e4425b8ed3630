#pragma once
// URL parsing and serialization by the WHATWG URL Standard.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::url {

class Url {
 public:
  // The serialization ("href").
  const std::string& href() const;
  // Scheme without the trailing ':' ("https").
  std::string_view scheme() const;
  std::string_view username() const;
  std::string_view password() const;
  // Serialized host (IPv6 in brackets); nullopt for a null host.
  std::optional<std::string_view> host() const;
  std::optional<std::uint16_t> port() const;
  // Serialized path ("/a/b", or the opaque path).
  std::string_view path() const;
  // Query and fragment without their '?' / '#'; nullopt when null.
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> fragment() const;
  bool is_special() const;
};

// Parses INPUT against an optional BASE. The error is a short message naming
// what failed, e.g. "invalid URL: relative URL without a base".
std::expected<Url, std::string> parse(std::string_view input, const Url* base = nullptr);

}  // namespace quorvel::url
