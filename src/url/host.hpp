#pragma once
// The host parser and the host serializers.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quorvel::url::detail {

// Parses INPUT as the host of a URL (opaque when the scheme is not special)
// and appends its serialization to OUT. Errors are short static texts.
std::expected<void, std::string_view> parse_host(std::string_view input, bool is_opaque, std::string& out);

bool parse_ipv4(std::string_view input, std::uint32_t& address);
bool parse_ipv6(std::string_view input, std::uint16_t (&address)[8]);
void serialize_ipv4(std::uint32_t address, std::string& out);
void serialize_ipv6(const std::uint16_t (&address)[8], std::string& out);

}  // namespace quorvel::url::detail
