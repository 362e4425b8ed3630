#include "url/idna.hpp"

#include <idn2.h>

#include <memory>
#include <vector>

namespace quorvel::url::detail {

// Punycode parameters of RFC 3492, section 5.
namespace {
constexpr std::uint32_t base = 36;
constexpr std::uint32_t tmin = 1;
constexpr std::uint32_t tmax = 26;
constexpr std::uint32_t skew = 38;
constexpr std::uint32_t damp = 700;
constexpr std::uint32_t initial_bias = 72;
constexpr std::uint32_t initial_n = 128;
constexpr std::uint32_t max_code_point = 0x10FFFF;

std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / damp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((base - tmin) * tmax) / 2) {
    delta /= base - tmin;
    k += base;
  }
  return k + (base - tmin + 1) * delta / (delta + skew);
}

char encode_digit(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

int decode_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0' + 26;
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  return -1;
}
}  // namespace

bool punycode_encode(std::u32string_view label, std::string& out) {
  std::uint32_t basic = 0;
  for (char32_t c : label)
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++basic;
    }
  std::uint32_t handled = basic;
  if (basic > 0) out.push_back('-');
  std::uint32_t n = initial_n;
  std::uint64_t delta = 0;
  std::uint32_t bias = initial_bias;
  while (handled < label.size()) {
    std::uint32_t m = UINT32_MAX;
    for (char32_t c : label)
      if (c >= n && c < m) m = c;
    delta += std::uint64_t{m - n} * (handled + 1);
    if (delta > UINT32_MAX) return false;
    n = m;
    for (char32_t c : label) {
      if (c < n && ++delta > UINT32_MAX) return false;
      if (c == n) {
        std::uint32_t q = static_cast<std::uint32_t>(delta);
        for (std::uint32_t k = base;; k += base) {
          const std::uint32_t t = k <= bias ? tmin : k >= bias + tmax ? tmax : k - bias;
          if (q < t) break;
          out.push_back(encode_digit(t + (q - t) % (base - t)));
          q = (q - t) / (base - t);
        }
        out.push_back(encode_digit(q));
        bias = adapt(static_cast<std::uint32_t>(delta), handled + 1, handled == basic);
        delta = 0;
        ++handled;
      }
    }
    ++delta;
    ++n;
  }
  return true;
}

bool punycode_decode(std::string_view label, std::u32string& out) {
  const auto start = out.size();
  const auto delimiter = label.rfind('-');
  std::size_t p = 0;
  if (delimiter != std::string_view::npos) {
    for (; p < delimiter; ++p) {
      if (static_cast<unsigned char>(label[p]) >= 0x80) return false;
      out.push_back(static_cast<unsigned char>(label[p]));
    }
    ++p;
  }
  std::uint32_t n = initial_n;
  std::uint32_t bias = initial_bias;
  std::uint64_t i = 0;
  while (p < label.size()) {
    const std::uint64_t old_i = i;
    std::uint64_t w = 1;
    for (std::uint32_t k = base;; k += base) {
      if (p >= label.size()) return false;
      const int digit = decode_digit(label[p++]);
      if (digit < 0) return false;
      i += static_cast<std::uint64_t>(digit) * w;
      if (i > UINT32_MAX) return false;
      const std::uint32_t t = k <= bias ? tmin : k >= bias + tmax ? tmax : k - bias;
      if (static_cast<std::uint32_t>(digit) < t) break;
      w *= base - t;
      if (w > UINT32_MAX) return false;
    }
    const auto length = static_cast<std::uint32_t>(out.size() - start + 1);
    bias = adapt(static_cast<std::uint32_t>(i - old_i), length, old_i == 0);
    if (i / length > max_code_point - n) return false;
    n += static_cast<std::uint32_t>(i / length);
    i %= length;
    if (n > max_code_point || (n >= 0xD800 && n <= 0xDFFF)) return false;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(start + i), static_cast<char32_t>(n));
    ++i;
  }
  return true;
}

namespace {

using Owned = std::unique_ptr<uint8_t, decltype(&idn2_free)>;

// libidn2 over one NUL-free string; nullptr result on failure.
int lookup(const std::string& input, int extra_flags, std::string& out) {
  uint8_t* result = nullptr;
  const int rc =
      idn2_lookup_u8(reinterpret_cast<const uint8_t*>(input.c_str()), &result, IDN2_NONTRANSITIONAL | extra_flags);
  const Owned owner(result, &idn2_free);
  if (rc == IDN2_OK) out = reinterpret_cast<const char*>(result);
  return rc;
}

// Errors of rules the URL Standard turns off (CheckHyphens and
// VerifyDnsLength) but libidn2 always applies.
bool is_hyphen_error(int rc) { return rc == IDN2_2HYPHEN || rc == IDN2_HYPHEN_STARTEND; }
bool is_length_error(int rc) {
  return rc == IDN2_TOO_BIG_LABEL || rc == IDN2_TOO_BIG_DOMAIN || rc == IDN2_PUNYCODE_BIG_OUTPUT;
}

void append_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool starts_with_xn(std::string_view label) {
  return label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' && label[3] == '-';
}

// A label with a hyphen where CheckHyphens would reject it. '+' has the same
// bidi class, joining type and combining class as '-', so libidn2 checks a
// copy with '+' in place of every '-'; the hyphens go back in afterwards.
std::expected<void, std::string_view> label_with_hyphens(std::string_view label, std::string& out) {
  std::string stand_in;
  std::size_t hyphens = 0;
  for (char c : label) {
    if (c == '+') return std::unexpected("invalid domain");
    if (c == '-') ++hyphens;
    stand_in.push_back(c == '-' ? '+' : lower(c));
  }
  if (starts_with_xn(label)) return std::unexpected("invalid domain");
  std::string ascii;
  if (lookup(stand_in, IDN2_NO_ALABEL_ROUNDTRIP, ascii) != IDN2_OK) return std::unexpected("invalid domain");
  std::u32string mapped;
  if (starts_with_xn(ascii)) {
    if (!punycode_decode(std::string_view(ascii).substr(4), mapped)) return std::unexpected("invalid domain");
  } else {
    for (char c : ascii) mapped.push_back(static_cast<unsigned char>(c));
  }
  std::size_t pluses = 0;
  bool all_ascii = true;
  for (auto& c : mapped) {
    if (c == '+') {
      c = '-';
      ++pluses;
    }
    all_ascii = all_ascii && c < 0x80;
  }
  // Some code points map to '+'; those cannot be told from the stand-ins.
  if (pluses != hyphens) return std::unexpected("invalid domain");
  if (mapped.size() >= 4 && mapped[0] == 'x' && mapped[1] == 'n' && mapped[2] == '-' && mapped[3] == '-')
    return std::unexpected("invalid domain");
  if (all_ascii) {
    for (char32_t c : mapped) out.push_back(static_cast<char>(c));
    return {};
  }
  out += "xn--";
  if (!punycode_encode(mapped, out)) return std::unexpected("invalid domain");
  return {};
}

// Where the label that starts at BEGIN ends: at a full stop or one of the
// three code points UTS #46 maps to it (U+3002, U+FF0E, U+FF61), whose
// length goes to DOT_SIZE; or at the end.
std::size_t label_end(std::string_view domain, std::size_t begin, std::size_t& dot_size) {
  for (std::size_t i = begin; i < domain.size(); ++i) {
    const std::string_view rest = domain.substr(i, 3);
    if (domain[i] == '.') {
      dot_size = 1;
      return i;
    }
    if (rest == "\xE3\x80\x82" || rest == "\xEF\xBC\x8E" || rest == "\xEF\xBD\xA1") {
      dot_size = 3;
      return i;
    }
  }
  dot_size = 0;
  return domain.size();
}

// Label by label, for a domain that libidn2 refused only for its hyphens or
// lengths.
std::expected<void, std::string_view> labels_to_ascii(std::string_view domain, std::string& out) {
  std::size_t begin = 0;
  while (true) {
    std::size_t dot_size = 0;
    const std::size_t end = label_end(domain, begin, dot_size);
    const auto label = domain.substr(begin, end - begin);
    if (is_ascii(label) && !starts_with_xn(label)) {
      for (char c : label) out.push_back(lower(c));
    } else {
      std::string ascii;
      const int rc = lookup(std::string(label), 0, ascii);
      if (rc == IDN2_OK)
        out += ascii;
      else if (is_hyphen_error(rc) && !is_ascii(label)) {
        if (auto r = label_with_hyphens(label, out); !r) return r;
      } else
        return std::unexpected("invalid domain");
    }
    if (dot_size == 0) return {};
    out.push_back('.');
    begin = end + dot_size;
  }
}

// Whether a label (its code points) holds right-to-left text: then libidn2
// refuses it after an 'a', which the bidi rule forbids in a left-to-right
// label.
bool is_rtl_label(std::u32string_view label) {
  std::string probe = "a";
  for (char32_t c : label) append_utf8(c, probe);
  std::string ignored;
  return lookup(probe, IDN2_NO_ALABEL_ROUNDTRIP, ignored) == IDN2_BIDI;
}

bool is_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char32_t c) { return is_alpha(c) || (c >= '0' && c <= '9'); }

// libidn2 checks the bidi rule one label at a time. In a domain with a
// right-to-left label every other label must keep it as well: begin with a
// letter and end with a letter or digit. That is checked here wherever the
// first or last code point is ASCII.
bool satisfies_bidi_across_labels(std::string_view ascii) {
  std::vector<std::u32string> labels;
  std::size_t begin = 0;
  while (true) {
    const auto dot = ascii.find('.', begin);
    const auto label = ascii.substr(begin, dot - begin);
    std::u32string& points = labels.emplace_back();
    if (starts_with_xn(label)) {
      if (!punycode_decode(label.substr(4), points)) return false;
    } else {
      for (char c : label) points.push_back(static_cast<unsigned char>(c));
    }
    if (dot == std::string_view::npos) break;
    begin = dot + 1;
  }
  auto breaks_rule = [](const std::u32string& l) {
    if (l.empty()) return false;
    return (l.front() < 0x80 && !is_alpha(l.front())) || (l.back() < 0x80 && !is_alnum(l.back()));
  };
  bool any_breaks = false;
  for (const auto& l : labels) any_breaks = any_breaks || breaks_rule(l);
  if (!any_breaks) return true;
  std::vector<bool> rtl(labels.size());
  bool any_rtl = false;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    bool ascii_only = true;
    for (char32_t c : labels[i]) ascii_only = ascii_only && c < 0x80;
    rtl[i] = !ascii_only && is_rtl_label(labels[i]);
    any_rtl = any_rtl || rtl[i];
  }
  if (!any_rtl) return true;
  for (std::size_t i = 0; i < labels.size(); ++i)
    if (!rtl[i] && breaks_rule(labels[i])) return false;
  return true;
}

}  // namespace

std::expected<void, std::string_view> unicode_to_ascii(std::string_view domain, std::string& out) {
  std::string ascii;
  const std::string input(domain);
  const int rc = lookup(input, 0, ascii);
  if (rc != IDN2_OK) {
    if (!is_hyphen_error(rc) && !is_length_error(rc)) return std::unexpected("invalid domain");
    ascii.clear();
    if (auto r = labels_to_ascii(domain, ascii); !r) return r;
  }
  if (!satisfies_bidi_across_labels(ascii)) return std::unexpected("invalid domain");
  out += ascii;
  return {};
}

}  // namespace quorvel::url::detail
