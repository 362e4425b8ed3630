#include "url/idna.hpp"

#include <unicode/uidna.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include "base/ascii.hpp"

namespace quorvel::url::detail {
namespace {

struct IdnaClose {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// UTS #46 as the URL Standard runs it: nontransitional, CheckBidi and
// CheckJoiners on, UseSTD3ASCIIRules off. The instance is immutable and may
// be used from any thread; nullptr if ICU could not open it.
const UIDNA* uts46() {
  static const std::unique_ptr<UIDNA, IdnaClose> instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE |
                                      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ,
                                  &status);
    if (U_FAILURE(status)) {
      uidna_close(idna);
      idna = nullptr;
    }
    return std::unique_ptr<UIDNA, IdnaClose>(idna);
  }();
  return instance.get();
}

// ICU always applies CheckHyphens and VerifyDnsLength, which the URL
// Standard turns off: their errors do not fail a domain, and ICU's output
// is complete with them.
constexpr std::uint32_t k_ignored_errors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                           UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                           UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

using Convert = int32_t (*)(const UIDNA*, const char*, int32_t, char*, int32_t, UIDNAInfo*, UErrorCode*);

// One of ICU's UTF-8 conversions of a whole domain into OUT; its errors, or
// nullopt when ICU failed outright.
std::optional<std::uint32_t> convert(Convert how, std::string_view domain, std::string& out) {
  // ICU counts in int32_t; the first guess at the room needed must fit.
  constexpr std::size_t max_length = std::numeric_limits<int32_t>::max() / 2 - 16;
  const UIDNA* idna = uts46();
  if (idna == nullptr || domain.size() > max_length) return std::nullopt;
  const auto length = static_cast<int32_t>(domain.size());
  // A guess that holds for most domains; ICU says how much it needs when not.
  out.resize(domain.size() * 2 + 16);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    const int32_t written =
        how(idna, domain.data(), length, out.data(), static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0 && written > 0) {
      out.resize(static_cast<std::size_t>(written));
      continue;
    }
    if (U_FAILURE(status) || written < 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(written));
    return info.errors;
  }
  return std::nullopt;
}

bool starts_with_xn(std::string_view label) {
  return label.size() >= 4 && base::equals_ignoring_ascii_case(label.substr(0, 4), "xn--");
}

// Without CheckHyphens, UTS #46 still refuses a label that begins with "xn--"
// once Punycode is decoded ("xn--xn--...-"). ICU reports it only as a
// hyphen error, among those of "ab--c", so the decoded labels are looked at.
bool has_decoded_xn_label(std::string_view domain) {
  std::string unicode;
  const auto errors = convert(&uidna_nameToUnicodeUTF8, domain, unicode);
  if (!errors || (*errors & ~k_ignored_errors) != 0) return true;
  std::size_t begin = 0;
  while (true) {
    const auto dot = unicode.find('.', begin);
    if (starts_with_xn(std::string_view(unicode).substr(begin, dot - begin))) return true;
    if (dot == std::string::npos) return false;
    begin = dot + 1;
  }
}

}  // namespace

std::expected<void, std::string_view> unicode_to_ascii(std::string_view domain, std::string& out) {
  std::string ascii;
  const auto errors = convert(&uidna_nameToASCII_UTF8, domain, ascii);
  if (!errors || (*errors & ~k_ignored_errors) != 0) return std::unexpected("invalid domain");
  if ((*errors & UIDNA_ERROR_HYPHEN_3_4) != 0 && has_decoded_xn_label(domain)) return std::unexpected("invalid domain");
  out += ascii;
  return {};
}

}  // namespace quorvel::url::detail
