#pragma once
// The host parser and the host serializers.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::url::detail {

// Parses INPUT as a host (an opaque host when IS_OPAQUE) and appends its
// serialization to OUT. The error is a short static text.
std::expected<void, std::string_view> parse_host(std::string_view input, bool is_opaque, std::string& out);

// Domain to ASCII with the URL parser's (non-strict) settings. DOMAIN is
// UTF-8; the result is appended to OUT.
std::expected<void, std::string_view> domain_to_ascii(std::string_view domain, std::string& out);

std::optional<std::uint32_t> parse_ipv4(std::string_view input);
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input);
void serialize_ipv4(std::uint32_t address, std::string& out);
void serialize_ipv6(const std::array<std::uint16_t, 8>& address, std::string& out);

}  // namespace quorvel::url::detail
