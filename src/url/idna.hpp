#pragma once
// Domain to ASCII (UTS #46 as the URL Standard runs it).

#include <expected>
#include <string>
#include <string_view>

namespace quorvel::url::detail {

// Maps DOMAIN (UTF-8; ill-formed sequences read as U+FFFD) to its ASCII
// form: nontransitional processing with CheckBidi and CheckJoiners, and
// without CheckHyphens, STD3 rules or DNS length limits. An ASCII domain is
// only lower-cased. Forbidden domain code points are the caller's business.
std::expected<std::string, std::string_view> domain_to_ascii(std::string_view domain);

// RFC 3492 Punycode of one label, without the "xn--" prefix.
bool punycode_encode(std::u32string_view label, std::string& out);
bool punycode_decode(std::string_view label, std::u32string& out);

}  // namespace quorvel::url::detail
