/*
 * Turns the host text of a URL into one canonical form, appended to the caller's string.
 * parse_host picks the route: brackets mean IPv6, an opaque host is only checked and
 * percent-encoded, and the rest is decoded, made an ASCII domain and, if its last label is
 * numeric, reparsed as IPv4. Addresses pass through numbers and back through the serializers, so
 * different spellings come out the same. After a failure the string may already hold appended
 * text.
 */
#include "url/host.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/error.hpp"
#include "base/utf8.hpp"
#include "url/encode.hpp"
#include "url/idna.hpp"

namespace quorvel::url::detail {
namespace {

// Bit 1: forbidden host code point; bit 2: forbidden domain code point.
constexpr std::array<std::uint8_t, 256> k_forbidden = [] {
  std::array<std::uint8_t, 256> table{};
  // The length is given because the literal starts with a NUL, which would otherwise end it. Value
  // 3 sets both bits, so whatever a host forbids, a domain forbids too.
  for (unsigned char c : std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17)) table[c] = 3;
  for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] |= 2;
  // Domains are checked after decoding, so "%2541" becomes "%41" and is refused rather than
  // decoded twice.
  table['%'] |= 2;
  table[0x7F] |= 2;
  return table;
}();

bool is_forbidden_host_code_point(unsigned char c) { return (k_forbidden[c] & 1) != 0; }
bool is_forbidden_domain_code_point(unsigned char c) { return (k_forbidden[c] & 2) != 0; }

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The IPv4 number parser: decimal, "0x" hex or "0" octal. Values past 2^32
// are clamped, as anything that large fails the caller's range checks.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : input) {
    int digit = hex_value(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(digit);
    // Clamping in each round keeps the next product, at most 2^40 * 16 + 15, well within 64 bits.
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
  }
  return value;
}

// Whether the last label (ignoring one trailing empty label) is a number,
// which makes the whole host an IPv4 address or a failure.
bool ends_in_a_number(std::string_view domain) {
  if (!domain.empty() && domain.back() == '.') {
    if (domain.size() == 1) return false;
    domain.remove_suffix(1);
  }
  const auto dot = domain.rfind('.');
  const auto last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_digit(c);
  if (digits) return true;
  return parse_ipv4_number(last).has_value();
}

std::expected<void, std::string_view> parse_opaque_host(std::string_view input, std::string& out) {
  for (char c : input)
    if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) return std::unexpected("forbidden host code point");
  append_encoded(input, c0_control_set, out);
  return {};
}

}  // namespace

// Accepts one to four parts, the last filling all bytes the others leave: "127.1" gives 1 + (127
// << 24), which is 127.0.0.1.
std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  if (!input.empty() && input.back() == '.' && input.size() > 1) input.remove_suffix(1);
  std::uint64_t numbers[4];
  std::size_t count = 0;
  std::size_t begin = 0;
  while (true) {
    if (count == 4) return std::nullopt;
    const auto dot = input.find('.', begin);
    const auto n = parse_ipv4_number(input.substr(begin, dot - begin));
    if (!n) return std::nullopt;
    numbers[count++] = *n;
    if (dot == std::string_view::npos) break;
    begin = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last part's limit shrinks with the count: below 2^32 when alone, below 2^24 after one
  // other part, below 256 as the fourth.
  if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t address = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

// Fills pieces from the left and notes in compress the index just after "::"; the pieces from
// there on are moved to the end once their number is known.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  const std::size_t n = input.size();
  // Gives -1 past the end, which no byte can equal because bytes are widened as unsigned.
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && p < n && hex_value(input[p]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(input[p]));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex start a dotted IPv4 tail, so go back and read them as decimal.
      // The tail fills two pieces and can start no later than piece 6.
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (p >= n || !is_digit(input[p])) return std::nullopt;
        while (p < n && is_digit(input[p])) {
          const int number = input[p] - '0';
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return std::nullopt;
          else
            ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two octets share a piece: 192 then 168 gives 192 * 256 + 168 = 0xC0A8.
        address[static_cast<std::size_t>(piece)] =
            static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon may not end the address. In a final "::" the second colon is still unread
      // here and the next round takes it.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[static_cast<std::size_t>(piece++)] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    // For "1::2" compress is 2 and piece is 3, so one swap moves the 2 from index 2 to index 7,
    // leaving zeros between.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece)], address[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

void serialize_ipv4(std::uint32_t address, std::string& out) {
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((address >> (8 * i)) & 0xFF);
    if (i != 0) out.push_back('.');
  }
}

void serialize_ipv6(const std::array<std::uint16_t, 8>& address, std::string& out) {
  // The first longest run of two or more zero pieces is compressed to "::".
  int compress = -1;
  // Starting at 1 leaves a lone zero piece written as 0, and the strict comparison below keeps the
  // first of equal runs.
  int best = 1;
  for (int i = 0; i < 8;) {
    if (address[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  constexpr char hex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == compress) {
      // The piece before the run has already written one colon, so only a run at the start needs
      // both.
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    const unsigned v = address[static_cast<std::size_t>(i)];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (v >> shift) & 15;
      if (digit != 0 || started || shift == 0) {
        out.push_back(hex[digit]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
}

std::expected<void, std::string_view> domain_to_ascii(std::string_view domain, std::string& out) {
  const auto begin = out.size();
  if (is_ascii(domain)) {
    out.resize(begin + domain.size());
    std::transform(domain.begin(), domain.end(), out.begin() + static_cast<std::ptrdiff_t>(begin), base::ascii_lower);
  } else {
    if (domain.find('\0') != std::string_view::npos) return std::unexpected("forbidden domain code point");
    if (!base::is_valid_utf8(domain)) return std::unexpected("invalid domain");
    TRY(unicode_to_ascii(domain, out));
  }
  // Conversion can produce ASCII delimiters, such as '/' from its full-width form, so the result
  // is checked and not just the input.
  for (std::size_t i = begin; i < out.size(); ++i)
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(out[i])))
      return std::unexpected("forbidden domain code point");
  if (out.size() == begin) return std::unexpected("empty domain");
  return {};
}

std::expected<void, std::string_view> parse_host(std::string_view input, bool is_opaque, std::string& out) {
  if (!input.empty() && input.front() == '[') {
    // With '[' in front, a closing ']' proves there are at least two characters, so size() - 2
    // cannot wrap.
    if (input.back() != ']') return std::unexpected("invalid IPv6 address");
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected("invalid IPv6 address");
    out.push_back('[');
    serialize_ipv6(*address, out);
    out.push_back(']');
    return {};
  }
  if (is_opaque) return parse_opaque_host(input, out);
  const auto begin = out.size();
  if (input.find('%') == std::string_view::npos) {
    TRY(domain_to_ascii(input, out));
  } else {
    std::string decoded;
    append_decoded(input, decoded);
    TRY(domain_to_ascii(decoded, out));
  }
  const std::string_view ascii = std::string_view(out).substr(begin);
  // Testing the converted text makes escaped and full-width digits count too. The view points into
  // out, so the address is computed before out is resized.
  if (ends_in_a_number(ascii)) {
    const auto address = parse_ipv4(ascii);
    if (!address) return std::unexpected("invalid IPv4 address");
    out.resize(begin);
    serialize_ipv4(*address, out);
  }
  return {};
}

}  // namespace quorvel::url::detail
