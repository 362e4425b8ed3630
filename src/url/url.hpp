#pragma once
// URL parsing and serialization by the WHATWG URL Standard.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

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

  // True for an opaque path ("mailto:x", "data:text/plain,hi").
  bool has_opaque_path() const;
  // Serialized origin: "scheme://host[:port]" for http, https, ws, wss and
  // ftp URLs, and for blob URLs whose path parses as one of those over http
  // or https; "null" (an opaque origin) otherwise.
  std::string origin() const;

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  friend class Builder;

  static constexpr std::uint32_t npos = UINT32_MAX;

  // The serialization holds every component; the rest are offsets into it.
  std::string href_;
  std::uint32_t scheme_end_ = 0;  // the ':' after the scheme
  std::uint32_t username_begin_ = 0;
  std::uint32_t username_end_ = 0;
  std::uint32_t password_begin_ = 0;
  std::uint32_t password_end_ = 0;
  std::uint32_t host_begin_ = 0;
  std::uint32_t host_end_ = 0;
  std::uint32_t path_begin_ = 0;
  std::uint32_t path_end_ = 0;
  std::uint32_t query_begin_ = npos;     // the '?', or npos for a null query
  std::uint32_t fragment_begin_ = npos;  // the '#', or npos for a null fragment
  std::int32_t port_ = -1;
  bool has_host_ = false;
  bool special_ = false;
  bool opaque_path_ = false;
};

// Decodes %XX escapes; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view input);

// Parses INPUT against an optional BASE. The error is a short message naming
// what failed, e.g. "invalid URL: relative URL without a base".
//
// INPUT is UTF-8. Bytes that are not well-formed UTF-8 are percent-encoded
// where they stand; in the host of a special URL they make parsing fail.
Result<Url> parse(std::string_view input, const Url* base = nullptr);

}  // namespace quorvel::url
