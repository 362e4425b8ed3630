#include "url/host.hpp"

#include <charconv>
#include <optional>

#include "url/idna.hpp"
#include "url/percent.hpp"

namespace quorvel::url::detail {
namespace {

bool is_forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain(unsigned char c) { return c < 0x20 || c == '%' || c == 0x7F || is_forbidden_host(c); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The IPv4 number parser. Values past 2^32 saturate: they fail either way.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : s) {
    const int d = hex_value(static_cast<unsigned char>(c));
    if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(d);
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;
  }
  return value;
}

std::string_view last_part(std::string_view s) {
  const std::size_t dot = s.rfind('.');
  return dot == std::string_view::npos ? s : s.substr(dot + 1);
}

bool ends_in_number(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  const std::string_view last = last_part(s);
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_digit(c);
  return digits || ipv4_number(last).has_value();
}

}  // namespace

bool parse_ipv4(std::string_view input, std::uint32_t& address) {
  if (!input.empty() && input.back() == '.') input.remove_suffix(1);
  std::uint64_t numbers[4];
  std::size_t count = 0;
  for (;;) {
    const std::size_t dot = input.find('.');
    if (count == 4) return false;
    const auto n = ipv4_number(input.substr(0, dot));
    if (!n) return false;
    numbers[count++] = *n;
    if (dot == std::string_view::npos) break;
    input.remove_prefix(dot + 1);
  }
  for (std::size_t i = 0; i + 1 < count; ++i)
    if (numbers[i] > 255) return false;
  const std::uint64_t last = numbers[count - 1];
  if (last >= (std::uint64_t{1} << (8 * (5 - count)))) return false;
  std::uint64_t value = last;
  for (std::size_t i = 0; i + 1 < count; ++i) value += numbers[i] << (8 * (3 - i));
  address = static_cast<std::uint32_t>(value);
  return true;
}

bool parse_ipv6(std::string_view input, std::uint16_t (&address)[8]) {
  for (auto& piece : address) piece = 0;
  int piece_index = 0;
  int compress = -1;
  std::size_t p = 0;
  const std::size_t n = input.size();
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return false;
    p += 2;
    compress = ++piece_index;
  }
  while (at(p) != -1) {
    if (piece_index == 8) return false;
    if (at(p) == ':') {
      if (compress != -1) return false;
      ++p;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && hex_value(static_cast<unsigned char>(at(p))) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<unsigned char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return false;
      p -= static_cast<std::size_t>(length);
      if (piece_index > 6) return false;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return false;
        }
        if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return false;
        while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
          const int number = at(p) - '0';
          if (piece == -1)
            piece = number;
          else if (piece == 0)
            return false;
          else
            piece = piece * 10 + number;
          if (piece > 255) return false;
          ++p;
        }
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return false;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return false;
    } else if (at(p) != -1) {
      return false;
    }
    address[piece_index++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return false;
  }
  return true;
}

void serialize_ipv4(std::uint32_t address, std::string& out) {
  char buf[4];
  for (int shift = 24; shift >= 0; shift -= 8) {
    auto r = std::to_chars(buf, buf + sizeof buf, (address >> shift) & 0xFF);
    out.append(buf, r.ptr);
    if (shift != 0) out.push_back('.');
  }
}

void serialize_ipv6(const std::uint16_t (&address)[8], std::string& out) {
  // The first longest run of two or more zero pieces is compressed.
  int compress = -1, best = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  char buf[4];
  for (int i = 0; i < 8; ++i) {
    if (i == compress) {
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    auto r = std::to_chars(buf, buf + sizeof buf, address[i], 16);
    out.append(buf, r.ptr);
    if (i != 7) out.push_back(':');
  }
}

std::expected<void, std::string_view> parse_host(std::string_view input, bool is_opaque, std::string& out) {
  if (!input.empty() && input.front() == '[') {
    std::uint16_t address[8];
    if (input.size() < 2 || input.back() != ']' || !parse_ipv6(input.substr(1, input.size() - 2), address))
      return std::unexpected("invalid IPv6 address");
    out.push_back('[');
    serialize_ipv6(address, out);
    out.push_back(']');
    return {};
  }
  if (is_opaque) {
    for (char c : input)
      if (is_forbidden_host(static_cast<unsigned char>(c))) return std::unexpected("forbidden host code point");
    append_encoded(input, c0_control_set, out);
    return {};
  }

  std::string decoded;
  std::string_view domain = input;
  if (input.find('%') != std::string_view::npos) {
    decoded.reserve(input.size());
    append_decoded(input, decoded);
    domain = decoded;
  }
  const std::size_t mark = out.size();
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    for (char c : domain) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  } else {
    auto result = domain_to_ascii(domain);
    if (!result) return std::unexpected(result.error());
    out += *result;
  }
  const std::string_view host = std::string_view(out).substr(mark);
  if (host.empty()) return std::unexpected("empty host");
  for (char c : host)
    if (is_forbidden_domain(static_cast<unsigned char>(c))) return std::unexpected("forbidden domain code point");
  if (ends_in_number(host)) {
    std::uint32_t address;
    if (!parse_ipv4(host, address)) return std::unexpected("invalid IPv4 address");
    out.resize(mark);
    serialize_ipv4(address, out);
  }
  return {};
}

}  // namespace quorvel::url::detail
