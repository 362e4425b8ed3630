#pragma once
// Domain to ASCII: UTS #46 through libidn2, and the parts of it libidn2 does
// not do the way the URL Standard asks.

#include <expected>
#include <string>
#include <string_view>

namespace quorvel::url::detail {

// DOMAIN is well-formed UTF-8 with at least one non-ASCII code point; the
// ASCII form is appended to OUT. Forbidden domain code points are left to
// the caller.
std::expected<void, std::string_view> unicode_to_ascii(std::string_view domain, std::string& out);

// RFC 3492, for one label without its "xn--".
bool punycode_encode(std::u32string_view label, std::string& out);
bool punycode_decode(std::string_view label, std::u32string& out);

}  // namespace quorvel::url::detail
