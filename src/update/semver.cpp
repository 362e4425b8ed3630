/*
 * Parses semantic versions strictly and orders them. Parser walks the text once from left to right
 * with pos_ as its cursor: three dotted numbers, an optional pre-release list after '-', an
 * optional build list after '+', then the end of the text; the first mismatch ends it with an
 * error. compare() takes the same parts in the same order and, unlike the Semantic Versioning
 * standard, lets build parts decide between otherwise equal versions.
 */
#include "update/semver.hpp"

#include <algorithm>

namespace quorvel::update {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) { return !s.empty() && std::ranges::all_of(s, is_digit); }

std::string describe(std::string_view text, std::size_t at) {
  if (at >= text.size()) return "unexpected end of input";
  const char c = text[at];
  // Bytes from 0x80 up fail this test whether char is signed or not, so a piece of a UTF-8
  // sequence is shown as a number and not quoted.
  const bool printable = c >= 0x20 && c < 0x7F;
  return std::string("unexpected character ") + (printable ? "'" + std::string(1, c) + "'" : "(byte " + std::to_string(static_cast<unsigned char>(c)) + ")") +
         " at position " + std::to_string(at);
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<Version> run() {
    Version v;
    const char* names[] = {"major", "minor", "patch"};
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
      if (i > 0 && !eat('.')) return error(std::string(describe(text_, pos_)) + ", expected '.' before the " + names[i] + " version number");
      *parts[i] = TRY(number(names[i]));
    }
    if (eat('-')) {
      v.pre = TRY(identifiers("pre-release", true));
    }
    if (eat('+')) {
      v.build = TRY(identifiers("build", false));
    }
    if (pos_ != text_.size()) return error(describe(text_, pos_) + " after the version");
    return v;
  }

 private:
  std::unexpected<Error> error(std::string message) const {
    return fail("invalid version \"" + std::string(text_) + "\": " + message);
  }

  bool eat(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  Result<std::uint64_t> number(const char* name) {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    const std::string_view digits = text_.substr(start, pos_ - start);
    if (digits.empty()) return error(describe(text_, start) + ", expected the " + name + " version number");
    // A lone "0" passes, "01" does not.
    if (digits.size() > 1 && digits[0] == '0') return error(std::string("leading zero in the ") + name + " version number");
    std::uint64_t value = 0;
    for (char c : digits) {
      const auto d = static_cast<std::uint64_t>(c - '0');
      // Tests before multiplying, so the value cannot wrap. After 1844674407370955161 a digit 5
      // gives exactly UINT64_MAX and passes; a digit 6 lowers the limit to 1844674407370955160 and
      // fails.
      if (value > (UINT64_MAX - d) / 10) return error(std::string("the ") + name + " version number is too large");
      value = value * 10 + d;
    }
    return value;
  }

  Result<std::vector<std::string>> identifiers(const char* part, bool numeric_without_zeros) {
    std::vector<std::string> ids;
    // The body runs before the first '.' is looked for, so at least one identifier is required:
    // "1.0.0-" and "1.0.0-a." both fail. A '-' belongs to the identifier, so "a-b" is one.
    do {
      const std::size_t start = pos_;
      while (pos_ < text_.size() && is_identifier_char(text_[pos_])) ++pos_;
      const std::string_view id = text_.substr(start, pos_ - start);
      if (id.empty()) return error(describe(text_, start) + ", expected a " + part + " identifier");
      if (numeric_without_zeros && id.size() > 1 && id[0] == '0' && all_digits(id))
        return error(std::string("leading zero in the numeric ") + part + " identifier \"" + std::string(id) + "\"");
      ids.emplace_back(id);
    } while (eat('.'));
    return ids;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Digit strings of any length by value.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  const auto strip = [](std::string_view s) {
    const auto nz = s.find_first_not_of('0');
    return nz == std::string_view::npos ? std::string_view{} : s.substr(nz);
  };
  const auto va = strip(a), vb = strip(b);
  if (va.size() != vb.size()) return va.size() <=> vb.size();
  // At equal length without leading zeros, text order is numeric order. "007" against "10" was
  // settled above: "7" is shorter than "10".
  return va.compare(vb) <=> 0;
}

// One identifier of either part. At equal numeric value the longer text (more
// leading zeros) ranks higher; pre-release identifiers never have them.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    if (auto c = compare_numeric(a, b); c != 0) return c;
    return a.size() <=> b.size();
  }
  // A numeric identifier ranks below one with other characters: "1" comes before "alpha".
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i)
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  // With all shared identifiers equal the longer list ranks higher: "alpha" comes before
  // "alpha.1".
  return a.size() <=> b.size();
}

std::string join(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += '.';
    out += id;
  }
  return out;
}

}  // namespace

// Gives back the exact text that parse_version() accepted, since numbers with leading zeros are
// refused and identifiers are kept as written. check_signed_version() compares versions by this
// text.
std::string Version::text() const {
  std::string out = std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
  if (!pre.empty()) out += '-' + join(pre);
  if (!build.empty()) out += '+' + join(build);
  return out;
}

Result<Version> parse_version(std::string_view text) { return Parser(text).run(); }

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above its pre-releases.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_lists(a.pre, b.pre); c != 0) return c;
  // Any build part ranks above none.
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  return compare_lists(a.build, b.build);
}

}  // namespace quorvel::update
