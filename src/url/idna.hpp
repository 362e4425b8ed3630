#pragma once
// Domain to ASCII: UTS #46 through ICU, and the parts of it ICU does not do
// the way the URL Standard asks.

#include <expected>
#include <string>
#include <string_view>

namespace quorvel::url::detail {

// DOMAIN is well-formed UTF-8 with at least one non-ASCII code point and no
// NUL; the ASCII form is appended to OUT. Forbidden domain code points and an
// empty result are left to the caller.
std::expected<void, std::string_view> unicode_to_ascii(std::string_view domain, std::string& out);

}  // namespace quorvel::url::detail
