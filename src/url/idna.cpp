#include "url/idna.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "url/idna_tables.hpp"

namespace quorvel::url::detail {
namespace {

template <class V>
V lookup(const std::uint32_t* starts, const V* values, std::size_t size, char32_t cp) {
  const std::uint32_t* it = std::upper_bound(starts, starts + size, static_cast<std::uint32_t>(cp));
  return values[(it - starts) - 1];
}

unsigned ccc(char32_t cp) {
  if (cp < 0x300) return 0;
  return lookup(k_ccc_starts, k_ccc_values, k_ccc_starts_size, cp);
}
Bidi bidi(char32_t cp) {
  return static_cast<Bidi>(lookup(k_bidi_starts, k_bidi_values, k_bidi_starts_size, cp));
}
bool is_mark(char32_t cp) { return lookup(k_mark_starts, k_mark_values, k_mark_starts_size, cp) != 0; }
Joining joining(char32_t cp) {
  return static_cast<Joining>(lookup(k_joining_starts, k_joining_values, k_joining_starts_size, cp));
}
std::uint32_t map_value(char32_t cp) { return lookup(k_map_starts, k_map_values, k_map_starts_size, cp); }
MapStatus status_of(std::uint32_t value) { return static_cast<MapStatus>(value & 7); }

void decode_utf8(std::string_view in, std::u32string& out) {
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char b = s[i];
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    // Maximal subparts of ill-formed sequences each become one U+FFFD.
    int need = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      cp = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      cp = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    ++i;
    bool ok = true;
    for (int k = 0; k < need; ++k) {
      if (i >= n || s[i] < lo || s[i] > hi) {
        ok = false;
        break;
      }
      cp = cp << 6 | (s[i] & 0x3F);
      lo = 0x80;
      hi = 0xBF;
      ++i;
    }
    out.push_back(ok ? cp : U'\uFFFD');
  }
}

// --- Normalization form C -------------------------------------------------

constexpr char32_t k_s_base = 0xAC00, k_l_base = 0x1100, k_v_base = 0x1161, k_t_base = 0x11A7;
constexpr char32_t k_l_count = 19, k_v_count = 21, k_t_count = 28;
constexpr char32_t k_n_count = k_v_count * k_t_count, k_s_count = k_l_count * k_n_count;

void decompose(char32_t cp, std::u32string& out) {
  if (cp >= k_s_base && cp < k_s_base + k_s_count) {
    const char32_t s = cp - k_s_base;
    out.push_back(k_l_base + s / k_n_count);
    out.push_back(k_v_base + s % k_n_count / k_t_count);
    if (s % k_t_count != 0) out.push_back(k_t_base + s % k_t_count);
    return;
  }
  const Decomposition* end = k_decompositions + k_decompositions_size;
  const Decomposition* it = std::lower_bound(k_decompositions, end, cp,
                                             [](const Decomposition& d, char32_t c) { return d.cp < c; });
  if (it == end || it->cp != cp) {
    out.push_back(cp);
    return;
  }
  decompose(it->first, out);
  if (it->second != 0) decompose(it->second, out);
}

char32_t compose(char32_t a, char32_t b) {
  if (a >= k_l_base && a < k_l_base + k_l_count && b >= k_v_base && b < k_v_base + k_v_count)
    return k_s_base + ((a - k_l_base) * k_v_count + (b - k_v_base)) * k_t_count;
  if (a >= k_s_base && a < k_s_base + k_s_count && (a - k_s_base) % k_t_count == 0 && b > k_t_base &&
      b < k_t_base + k_t_count)
    return a + (b - k_t_base);
  const std::uint64_t key = static_cast<std::uint64_t>(a) << 21 | b;
  const Composition* end = k_compositions + k_compositions_size;
  const Composition* it =
      std::lower_bound(k_compositions, end, key, [](const Composition& c, std::uint64_t k) { return c.key < k; });
  return it != end && it->key == key ? it->cp : 0;
}

std::u32string nfc(std::u32string_view in) {
  std::u32string s;
  s.reserve(in.size() + 8);
  for (char32_t cp : in) decompose(cp, s);
  // Canonical ordering: a stable sort of every run of non-starters.
  for (std::size_t i = 1; i < s.size(); ++i) {
    const unsigned c = ccc(s[i]);
    if (c == 0) continue;
    std::size_t j = i;
    while (j > 0 && ccc(s[j - 1]) > c) {
      std::swap(s[j - 1], s[j]);
      --j;
    }
  }
  if (s.empty()) return s;
  std::size_t starter = 0, out = 1;
  unsigned last = ccc(s[0]) == 0 ? 0 : 256;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char32_t cp = s[i];
    const unsigned c = ccc(cp);
    const char32_t composite = compose(s[starter], cp);
    if (composite != 0 && (last < c || last == 0)) {
      s[starter] = composite;
      continue;
    }
    if (c == 0) starter = out;
    last = c;
    s[out++] = cp;
  }
  s.resize(out);
  return s;
}

// --- Validity -------------------------------------------------------------

// RFC 5892 appendix A.1 and A.2.
bool joiners_ok(std::u32string_view label) {
  for (std::size_t i = 0; i < label.size(); ++i) {
    const char32_t cp = label[i];
    if (cp != 0x200C && cp != 0x200D) continue;
    if (i > 0 && ccc(label[i - 1]) == 9) continue;
    if (cp == 0x200D) return false;
    std::size_t j = i;
    Joining before = Joining::none;
    while (j > 0) {
      before = joining(label[--j]);
      if (before != Joining::transparent) break;
    }
    if (before != Joining::left && before != Joining::dual) return false;
    Joining after = Joining::none;
    for (j = i + 1; j < label.size(); ++j) {
      after = joining(label[j]);
      if (after != Joining::transparent) break;
    }
    if (after != Joining::right && after != Joining::dual) return false;
  }
  return true;
}

// RFC 5893 section 2, for a label of a domain that has right-to-left text.
bool bidi_ok(std::u32string_view label) {
  if (label.empty()) return true;
  const Bidi first = bidi(label[0]);
  const bool rtl = first == Bidi::R || first == Bidi::AL;
  if (!rtl && first != Bidi::L) return false;
  bool en = false, an = false;
  for (char32_t cp : label) {
    const Bidi b = bidi(cp);
    switch (b) {
      case Bidi::L:
        if (rtl) return false;
        break;
      case Bidi::R:
      case Bidi::AL:
        if (!rtl) return false;
        break;
      case Bidi::AN:
        if (!rtl) return false;
        an = true;
        break;
      case Bidi::EN:
        en = true;
        break;
      case Bidi::ES:
      case Bidi::CS:
      case Bidi::ET:
      case Bidi::ON:
      case Bidi::BN:
      case Bidi::NSM:
        break;
      default:
        return false;
    }
  }
  if (rtl && en && an) return false;
  std::size_t end = label.size();
  while (end > 0 && bidi(label[end - 1]) == Bidi::NSM) --end;
  if (end == 0) return false;
  const Bidi last = bidi(label[end - 1]);
  if (rtl) return last == Bidi::R || last == Bidi::AL || last == Bidi::EN || last == Bidi::AN;
  return last == Bidi::L || last == Bidi::EN;
}

bool is_ascii(std::u32string_view s) {
  return std::all_of(s.begin(), s.end(), [](char32_t c) { return c < 0x80; });
}

struct Label {
  std::u32string text;
  bool decoded = false;
};

// UTS #46 validity criteria V1 to V7 (V8 needs the whole domain).
bool label_ok(const Label& label) {
  const std::u32string_view s = label.text;
  if (s.empty()) return true;
  if (label.decoded) {
    if (nfc(s) != s) return false;
    if (s.starts_with(U"xn--")) return false;
  }
  if (is_mark(s[0])) return false;
  for (char32_t cp : s) {
    if (cp == '.') return false;
    const MapStatus st = status_of(map_value(cp));
    if (st != MapStatus::valid && st != MapStatus::deviation) return false;
  }
  return joiners_ok(s);
}

}  // namespace

bool punycode_decode(std::string_view in, std::u32string& out) {
  constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
  std::size_t b = in.rfind('-');
  std::size_t pos = 0;
  out.clear();
  if (b != std::string_view::npos && b > 0) {
    for (std::size_t k = 0; k < b; ++k) {
      if (static_cast<unsigned char>(in[k]) >= 0x80) return false;
      out.push_back(static_cast<unsigned char>(in[k]));
    }
    pos = b + 1;
  }
  std::uint32_t n = 128, i = 0, bias = 72;
  while (pos < in.size()) {
    const std::uint32_t old_i = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = base;; k += base) {
      if (pos >= in.size()) return false;
      const unsigned char c = static_cast<unsigned char>(in[pos++]);
      std::uint32_t digit;
      if (c >= 'a' && c <= 'z') digit = c - 'a';
      else if (c >= 'A' && c <= 'Z') digit = c - 'A';
      else if (c >= '0' && c <= '9') digit = c - '0' + 26;
      else return false;
      if (digit > (UINT32_MAX - i) / w) return false;
      i += digit * w;
      const std::uint32_t t = k <= bias ? tmin : k >= bias + tmax ? tmax : k - bias;
      if (digit < t) break;
      if (w > UINT32_MAX / (base - t)) return false;
      w *= base - t;
    }
    const std::uint32_t count = static_cast<std::uint32_t>(out.size()) + 1;
    std::uint32_t delta = old_i == 0 ? (i - old_i) / damp : (i - old_i) / 2;
    delta += delta / count;
    std::uint32_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
      delta /= base - tmin;
      k += base;
    }
    bias = k + (base - tmin + 1) * delta / (delta + skew);
    if (i / count > UINT32_MAX - n) return false;
    n += i / count;
    i %= count;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return false;
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return true;
}

bool punycode_encode(std::u32string_view in, std::string& out) {
  constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
  auto digit = [](std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); };
  std::uint32_t n = 128, delta = 0, bias = 72;
  std::uint32_t handled = 0;
  for (char32_t c : in) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++handled;
    }
  }
  const std::uint32_t basic = handled;
  if (basic > 0) out.push_back('-');
  while (handled < in.size()) {
    std::uint32_t m = UINT32_MAX;
    for (char32_t c : in)
      if (c >= n && c < m) m = c;
    if ((m - n) > (UINT32_MAX - delta) / (handled + 1)) return false;
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : in) {
      if (c < n && ++delta == 0) return false;
      if (c != n) continue;
      std::uint32_t q = delta;
      for (std::uint32_t k = base;; k += base) {
        const std::uint32_t t = k <= bias ? tmin : k >= bias + tmax ? tmax : k - bias;
        if (q < t) break;
        out.push_back(digit(t + (q - t) % (base - t)));
        q = (q - t) / (base - t);
      }
      out.push_back(digit(q));
      ++handled;
      std::uint32_t d = handled == basic + 1 ? delta / damp : delta / 2;
      d += d / handled;
      std::uint32_t k = 0;
      while (d > ((base - tmin) * tmax) / 2) {
        d /= base - tmin;
        k += base;
      }
      bias = k + (base - tmin + 1) * d / (d + skew);
      delta = 0;
    }
    ++delta;
    ++n;
  }
  return true;
}

std::expected<std::string, std::string_view> domain_to_ascii(std::string_view domain) {
  if (std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(domain);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
  }
  constexpr std::string_view k_error = "invalid international domain name";

  std::u32string input;
  input.reserve(domain.size());
  decode_utf8(domain, input);

  std::u32string mapped;
  mapped.reserve(input.size());
  for (char32_t cp : input) {
    const std::uint32_t value = map_value(cp);
    switch (status_of(value)) {
      case MapStatus::valid:
      case MapStatus::deviation:
        mapped.push_back(cp);
        break;
      case MapStatus::mapped:
        mapped.append(k_map_pool + (value >> 8), (value >> 3) & 31);
        break;
      case MapStatus::shifted: {
        const std::int32_t delta = static_cast<std::int32_t>(value) >> 8;
        mapped.push_back(static_cast<char32_t>(static_cast<std::int32_t>(cp) + delta));
        break;
      }
      case MapStatus::ignored:
        break;
      case MapStatus::disallowed:
        return std::unexpected(k_error);
    }
  }
  const std::u32string normalized = nfc(mapped);

  std::vector<Label> labels;
  bool has_rtl = false;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = normalized.find(U'.', start);
    std::u32string_view text = std::u32string_view(normalized).substr(start, dot == std::u32string::npos ? std::u32string::npos : dot - start);
    Label label;
    if (text.starts_with(U"xn--")) {
      if (!is_ascii(text)) return std::unexpected(k_error);
      std::string ascii(text.begin() + 4, text.end());
      if (!punycode_decode(ascii, label.text)) return std::unexpected(k_error);
      if (label.text.empty() || is_ascii(label.text)) return std::unexpected(k_error);
      label.decoded = true;
    } else {
      label.text.assign(text);
    }
    if (!label_ok(label)) return std::unexpected(k_error);
    for (char32_t cp : label.text) {
      const Bidi b = bidi(cp);
      if (b == Bidi::R || b == Bidi::AL || b == Bidi::AN) has_rtl = true;
    }
    labels.push_back(std::move(label));
    if (dot == std::u32string::npos) break;
    start = dot + 1;
  }

  std::string out;
  out.reserve(domain.size() + 8);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const std::u32string_view text = labels[i].text;
    if (has_rtl && !bidi_ok(text)) return std::unexpected(k_error);
    if (i > 0) out.push_back('.');
    if (is_ascii(text)) {
      for (char32_t c : text) out.push_back(static_cast<char>(c));
    } else {
      out += "xn--";
      if (!punycode_encode(text, out)) return std::unexpected(k_error);
    }
  }
  if (out.empty()) return std::unexpected(k_error);
  return out;
}

}  // namespace quorvel::url::detail
