/*
 * Turns a parsed JSON document into a Manifest, picks the package entry for one platform from it,
 * and builds the URL of an endpoint. read_manifest stops at the first unacceptable value and
 * returns its error, using small field readers that treat null as absent. choose_entry relies on
 * what read_manifest has established, so it must be given a manifest that came from there. The
 * nesting scan and the version encoding work on plain text and keep no state between calls.
 */
#include "update/manifest.hpp"

#include <array>
#include <cstdint>

#include "update/platform.hpp"

namespace quorvel::update {
namespace {

std::string type_error(std::string_view key, std::string_view expected, const nlohmann::json& found) {
  return "invalid type for `" + std::string(key) + "`: expected " + std::string(expected) + ", found " +
         found.type_name();
}

// Absent and null are the same here.
const nlohmann::json* field(const nlohmann::json& object, std::string_view key) {
  // The pointer refers into the object, so it is good only while that object lives unmoved.
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// Three outcomes: an error for a value of the wrong type, an empty optional for absent or null,
// else a copy of the text. The `where` prefix only makes the error name the full path, such as
// "platforms.KEY.signature".
Result<std::optional<std::string>> optional_string(const nlohmann::json& object, std::string_view key,
                                                   std::string_view where = {}) {
  const auto* value = field(object, key);
  if (!value) return std::nullopt;
  if (!value->is_string()) return fail(type_error(std::string(where) + std::string(key), "a string", *value));
  return value->get<std::string>();
}

Result<std::optional<url::Url>> optional_url(const nlohmann::json& object, std::string_view key,
                                             std::string_view where = {}) {
  const auto text = TRY(optional_string(object, key, where));
  if (!text) return std::nullopt;
  // An empty string counts as present, so it goes to the parser rather than being taken as absent.
  return std::optional<url::Url>(TRY(url::parse(*text)));
}

// RFC 3339 section 5.6 date-time, strictly: full-date "T" full-time, with the
// offset required. "t" and "z" are allowed as the RFC allows them.
class DateTimeChecker {
 public:
  // Keeps a view, so the text must outlive the checker.
  explicit DateTimeChecker(std::string_view text) : s_(text) {}

  // Walks the text once, with pos_ at the next unread character. A checker is good for one run,
  // since nothing resets pos_.
  Result<void> run() {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!digits(4, year, "year") || !literal('-', "'-' after the year") || !digits(2, month, "month") ||
        !literal('-', "'-' after the month") || !digits(2, day, "day"))
      return fail(error_);
    // The month must be checked before the day: days_in uses it as an array index.
    if (month < 1 || month > 12) return fail("month out of range: " + std::to_string(month));
    if (day < 1 || day > days_in(year, month)) return fail("day out of range for the month: " + std::to_string(day));
    if (pos_ == s_.size()) return fail("a time is required after the date");
    if (s_[pos_] != 'T' && s_[pos_] != 't') return fault("'T' between the date and the time");
    ++pos_;
    if (!digits(2, hour, "hour") || !literal(':', "':' after the hour") || !digits(2, minute, "minute") ||
        !literal(':', "':' after the minute") || !digits(2, second, "second"))
      return fail(error_);
    if (hour > 23) return fail("hour out of range: " + std::to_string(hour));
    if (minute > 59) return fail("minute out of range: " + std::to_string(minute));
    if (second > 60) return fail("second out of range: " + std::to_string(second));  // 60: leap second
    // The fraction may have any number of digits but not zero, so "00.5Z" passes and "00.Z" fails.
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      const std::size_t start = pos_;
      while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
      if (pos_ == start) return fault("a digit of the fraction of a second");
    }
    if (pos_ == s_.size()) return fail("a time-zone offset is required (Z or +hh:mm)");
    if (s_[pos_] == 'Z' || s_[pos_] == 'z') {
      ++pos_;
    } else if (s_[pos_] == '+' || s_[pos_] == '-') {
      ++pos_;
      int oh = 0, om = 0;
      if (!digits(2, oh, "offset hour") || !literal(':', "':' in the offset") || !digits(2, om, "offset minute"))
        return fail(error_);
      if (oh > 23) return fail("offset hour out of range: " + std::to_string(oh));
      if (om > 59) return fail("offset minute out of range: " + std::to_string(om));
    } else {
      return fault("a time-zone offset (Z or +hh:mm)");
    }
    // Anything after the offset is refused, trailing spaces included.
    if (pos_ != s_.size()) return fault("the end of the date-time");
    return {};
  }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  static int days_in(int year, int month) {
    static constexpr std::array<int, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2000 is a leap year and 1900 is not, so "1900-02-29" fails with 29 > 28.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[static_cast<std::size_t>(month - 1)];
  }

  // Words the error from pos_, so callers must leave it at the offending character. Positions
  // count from 0: in "2024-1-05" the month's second digit is missing at position 6.
  std::unexpected<Error> fault(std::string_view expected) {
    if (pos_ >= s_.size()) return fail("premature end of input, expected " + std::string(expected));
    return fail("unexpected character at position " + std::to_string(pos_) + ", expected " + std::string(expected));
  }

  // Reads exactly `count` digits. On failure the message goes to error_, which lets run() chain
  // several reads with || and return the first failure.
  bool digits(int count, int& value, std::string_view what) {
    value = 0;
    for (int i = 0; i < count; ++i, ++pos_) {
      if (pos_ >= s_.size() || !is_digit(s_[pos_])) {
        error_ = fault(std::to_string(count) + " digits of the " + std::string(what)).error().message;
        return false;
      }
      value = value * 10 + (s_[pos_] - '0');
    }
    return true;
  }

  bool literal(char c, std::string_view what) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    error_ = fault(what).error().message;
    return false;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::string error_;
};

// A bad entry gives an error naming its key; only `url` and `signature` can cause one.
Result<PlatformEntry> read_entry(const std::string& key, const nlohmann::json& entry) {
  const std::string where = "platforms." + key;
  if (!entry.is_object()) return fail(type_error(where, "an object with `url` and `signature`", entry));
  const std::string prefix = where + ".";
  auto u = TRY(optional_url(entry, "url", prefix));
  if (!u) return fail("missing field `url` in `" + where + "`");
  auto signature = TRY(optional_string(entry, "signature", prefix));
  if (!signature) return fail("missing field `signature` in `" + where + "`");
  // Readers before this field ignore it, so a manifest they read must read
  // here too: an unusable value only means the whole package is downloaded.
  std::optional<url::Url> chunks;
  if (auto index = optional_url(entry, "chunks"); index) chunks = std::move(*index);
  std::optional<url::Url> regions;
  // The regions are kept only alongside a usable chunk index, since they are the top level of it.
  if (auto top = optional_url(entry, "regions"); top && chunks) regions = std::move(*top);
  return PlatformEntry{std::move(*u), std::move(*signature), std::move(chunks), std::move(regions)};
}

}  // namespace

// Counts open brackets in one pass without recursion, so deep input costs no stack. With a limit
// of 2, "[[]]" passes and "[[[" returns true at its third bracket. It does not check that the JSON
// is valid or that bracket kinds match.
bool nested_deeper_than(std::string_view json_text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : json_text) {
    if (in_string) {
      // An escaped character is skipped whatever it is, so the quote in \" does not end the string
      // and brackets after it stay uncounted.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Stray closing brackets are ignored at depth 0, which keeps the unsigned counter from
      // wrapping.
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

Result<Manifest> read_manifest(nlohmann::json document) {
  if (!document.is_object())
    return fail(std::string("invalid type: expected the update manifest to be a JSON object, found ") + document.type_name());
  Manifest manifest;

  // "version" must be a string even when null; "name" is its other spelling.
  const auto version_it = document.find("version");
  // Looked up with find rather than field(), so that a null "version" is still seen as present and
  // then fails as not a string. A null "name" beside a "version" is tolerated.
  const auto name_it = document.find("name");
  if (version_it != document.end() && name_it != document.end() && !name_it->is_null())
    return fail("duplicate field `version` (given as both `version` and `name`)");
  const auto it = version_it != document.end() ? version_it : name_it;
  if (it == document.end()) return fail("missing field `version`");
  if (!it->is_string()) return fail(type_error("version", "a string", *it));
  // A view into the document's own string; "vv1.2.0" is parsed as "1.2.0".
  std::string_view version_text = it->get_ref<const std::string&>();
  while (version_text.starts_with('v')) version_text.remove_prefix(1);
  manifest.version = TRY(parse_version(version_text));
  manifest.notes = TRY(optional_string(document, "notes"));

  auto pub_date = TRY(optional_string(document, "pub_date"));
  if (pub_date) {
    if (auto ok = DateTimeChecker(*pub_date).run(); !ok) return fail("invalid value for `pub_date`: " + ok.error().message);
    manifest.pub_date = std::move(pub_date);
  }

  if (const auto* share = field(document, "rollout_percent")) {
    constexpr std::string_view expected = "an integer from 0 to 100";
    // A number written with a fraction or exponent, such as 50.0, is a float to the JSON library
    // and is refused here.
    if (!share->is_number_integer()) return fail(type_error("rollout_percent", expected, *share));
    // Compared in the type it is stored as: 18446744073709551615 read as a signed 64-bit value
    // would become -1, and a negative one read as unsigned would become huge.
    const bool in_range = share->is_number_unsigned() ? share->get<std::uint64_t>() <= 100
                                                      : share->get<std::int64_t>() >= 0 && share->get<std::int64_t>() <= 100;
    if (!in_range) return fail("invalid value for `rollout_percent`: expected " + std::string(expected) + ", found " + share->dump());
    manifest.rollout_percent = share->get<unsigned>();
  }

  if (const auto* platforms = field(document, "platforms")) {
    if (!platforms->is_object()) return fail(type_error("platforms", "an object or null", *platforms));
    manifest.platform_form = true;
    for (const auto& [key, entry] : platforms->items()) {
      // One invalid entry fails the whole manifest, even if it is for another platform.
      manifest.platforms.emplace(key, TRY(read_entry(key, entry)));
    }
  }

  // Read in both forms, so a malformed top-level value is an error even when the platforms alone
  // are used.
  manifest.url = TRY(optional_url(document, "url"));
  manifest.signature = TRY(optional_string(document, "signature"));

  // From here on, a manifest without platform_form is sure to have both values; choose_entry
  // dereferences them unchecked.
  if (!manifest.platform_form) {
    if (!manifest.url) return fail("the `url` field was not set on the updater response");
    if (!manifest.signature) return fail("the `signature` field was not set on the updater response");
  }
  // Moved last, because the iterators, pointers and version_text above all refer into the
  // document.
  manifest.document = std::move(document);
  return manifest;
}

std::vector<std::string> candidate_keys(PackageKind kind) {
  const std::string base = std::string(platform_word) + "-" + std::string(arch_word());
  std::vector<std::string> keys;
  // The more specific key comes first, and choose_entry takes the first match. For an unknown kind
  // the list holds the base key alone.
  if (kind != PackageKind::unknown) keys.push_back(base + "-" + std::string(kind_word(kind)));
  keys.push_back(base);
  return keys;
}

Result<PlatformEntry> choose_entry(const Manifest& manifest, std::optional<std::string_view> target, PackageKind kind) {
  if (!manifest.platform_form) return PlatformEntry{*manifest.url, *manifest.signature, std::nullopt, std::nullopt};
  if (target) {
    // An explicit target has no fallback to the candidate keys. The map's transparent comparison
    // allows the lookup by string_view.
    if (auto it = manifest.platforms.find(*target); it != manifest.platforms.end()) return it->second;
    return fail("the platform `" + std::string(*target) + "` was not found in the response `platforms` object");
  }
  const auto keys = candidate_keys(kind);
  for (const auto& key : keys)
    if (auto it = manifest.platforms.find(key); it != manifest.platforms.end()) return it->second;
  std::string list = "[";
  for (const auto& key : keys) {
    if (list.size() > 1) list += ", ";
    list += '"' + key + '"';
  }
  list += ']';
  return fail("None of the fallback platforms `" + list + "` were found in the response `platforms` object");
}

std::string encode_version(std::string_view version_text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : version_text) {
    // char may be signed; without the cast a byte from 0x80 up would give a negative index into
    // hex.
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x1F || c == '+' || c >= 0x7F) {
      out += '%';
      // High half first: '+' is 0x2B, so "1.0.0+b" becomes "1.0.0%2Bb".
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

// The values are inserted as given, so any encoding they need must be done beforehand, as
// encode_version does for the version. The result is parsed again and may fail.
Result<url::Url> expand_endpoint(const url::Url& endpoint, std::string_view encoded_version, std::string_view target_word,
                                 std::string_view arch, std::string_view kind_word) {
  std::string text = endpoint.href();
  const auto replace_all = [&text](std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a value containing its own placeholder cannot
    // make this loop forever.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  };
  const std::array<std::pair<std::string_view, std::string_view>, 8> placeholders = {{
      {"%7B%7Bcurrent_version%7D%7D", encoded_version},
      {"%7B%7Btarget%7D%7D", target_word},
      {"%7B%7Barch%7D%7D", arch},
      {"%7B%7Bbundle_type%7D%7D", kind_word},
      {"{{current_version}}", encoded_version},
      {"{{target}}", target_word},
      {"{{arch}}", arch},
      {"{{bundle_type}}", kind_word},
  }};
  for (const auto& [from, to] : placeholders) replace_all(from, to);
  return url::parse(text);
}

}  // namespace quorvel::update
