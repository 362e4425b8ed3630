/*
 * Turns URL text into a normalized href plus offsets into it, and reads the components back
 * through those offsets. The parser trims the input and drives a state machine over it that fills
 * a Record, taking from the base what a relative reference leaves out. Builder::build then joins
 * the record into one string and notes where the components lie. The record and the trim buffer
 * are thread-local and emptied at the start of a parse, since a failed one may leave them half
 * filled. Most accessors return views into the href, valid only while the Url is alive and
 * unmodified.
 */
#include "url/url.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "url/encode.hpp"
#include "url/host.hpp"

namespace quorvel::url {

using detail::append_encoded;

namespace {

enum class State : std::uint8_t {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// Lies outside 0..255, so the end of input never equals a byte; at() returns bytes as unsigned for
// the same reason, otherwise 0xFF would look like the end.
constexpr int eof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// The default port of a special scheme; -1 for file, which has none; -2 for
// a scheme that is not special.
int default_port(std::string_view scheme) {
  // The comparison is case-sensitive, so the scheme must be lower case already. Callers test for a
  // special scheme with != -2, because file is special and yields -1.
  switch (scheme.size()) {
    case 2:
      if (scheme == "ws") return 80;
      break;
    case 3:
      if (scheme == "wss") return 443;
      if (scheme == "ftp") return 21;
      break;
    case 4:
      if (scheme == "http") return 80;
      if (scheme == "file") return -1;
      break;
    case 5:
      if (scheme == "https") return 443;
      break;
    default:
      break;
  }
  return -2;
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && s[1] == ':'; }

// What follows the letter decides: "C:" and "C|/x" count, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Reads three characters from AT without a bounds check; callers compare the size first.
bool iequals_2e(std::string_view s, std::size_t at) {
  return s[at] == '%' && s[at + 1] == '2' && (s[at + 2] == 'e' || s[at + 2] == 'E');
}

bool is_single_dot(std::string_view s) { return s == "." || (s.size() == 3 && iequals_2e(s, 0)); }

bool is_double_dot(std::string_view s) {
  switch (s.size()) {
    case 2:
      return s == "..";
    case 4:
      return (s[0] == '.' && iequals_2e(s, 1)) || (iequals_2e(s, 0) && s[3] == '.');
    case 6:
      return iequals_2e(s, 0) && iequals_2e(s, 3);
    default:
      return false;
  }
}

// A URL record while it is being parsed. The path is kept serialized: every
// segment is preceded by '/', so that the serializer can copy it.
struct Record {
  std::string scheme;
  std::string username;
  std::string password;
  bool has_host = false;
  std::string host;
  int port = -1;
  std::string path;
  // Number of finished segments. It equals the count of '/' in path, except while a segment is
  // still being written, and is 0 for an opaque path.
  std::size_t segments = 0;
  bool opaque_path = false;
  bool has_query = false;
  std::string query;
  bool has_fragment = false;
  std::string fragment;

  // Empties every component but keeps the memory for the next URL, unless
  // the last one was large.
  void clear() {
    for (std::string* s : {&scheme, &username, &password, &host, &path, &query, &fragment}) {
      if (s->capacity() > 4096)
        std::string().swap(*s);
      else
        s->clear();
    }
    has_host = false;
    port = -1;
    segments = 0;
    opaque_path = false;
    has_query = false;
    has_fragment = false;
  }

  // Drops the last segment with its slash: "/a/b" becomes "/a", and "/a" becomes empty. The drive
  // letter of a file URL stays, so ".." cannot climb above "/C:".
  void shorten_path() {
    if (segments == 0) return;
    if (segments == 1 && scheme == "file" && is_normalized_windows_drive_letter(std::string_view(path).substr(1)))
      return;
    path.resize(path.rfind('/'));
    --segments;
  }
  void push_segment(std::string_view segment) {
    path.push_back('/');
    path += segment;
    ++segments;
  }
};

// The first segment of a serialized path that is not opaque.
std::string_view first_segment(std::string_view path) {
  if (path.empty()) return {};
  // With no second slash find gives npos, and npos - 1 still reaches the end of the text. "/C:/x"
  // and "/C:" both give "C:".
  return path.substr(1, path.find('/', 1) - 1);
}

void copy_authority(const Url& base, Record& r) {
  r.username = base.username();
  r.password = base.password();
  r.has_host = base.host().has_value();
  r.host = base.host().value_or("");
  r.port = base.port() ? *base.port() : -1;
}

void copy_path(const Url& base, Record& r) {
  r.path = base.path();
  r.opaque_path = base.has_opaque_path();
  // Counting slashes restores the segment count, since a literal '/' in a path that is not opaque
  // is a separator; "%2F" stays escaped.
  r.segments = r.opaque_path ? 0 : static_cast<std::size_t>(std::count(r.path.begin(), r.path.end(), '/'));
}

void copy_query(const Url& base, Record& r) {
  const auto q = base.query();
  r.has_query = q.has_value();
  r.query = q.value_or("");
}

// Leading and trailing C0 controls and spaces are dropped, and tabs and
// newlines anywhere; a copy is made only when there are any of the latter.
std::string_view trim(std::string_view input, std::string& storage) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  if (std::none_of(input.begin(), input.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }))
    return input;
  // The result points into STORAGE, which must outlive it and be empty on entry.
  storage.reserve(input.size());
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') storage.push_back(c);
  return storage;
}

std::unexpected<Error> invalid(std::string_view why) { return fail("invalid URL: " + std::string(why)); }

}  // namespace

class Builder {
 public:
  static Result<Url> build(Record& r);
};

Result<Url> Builder::build(Record& r) {
  // The 16 covers the separators and the port: with a host that is at most ':', "//", ':', '@',
  // ':', five digits, '?' and '#', 13 characters.
  const std::size_t size = r.scheme.size() + r.username.size() + r.password.size() + r.host.size() +
                           r.path.size() + r.query.size() + r.fragment.size() + 16;
  // Offsets are 32 bits wide and npos marks an absent query or fragment, so the href has to stay
  // below npos.
  if (size >= Url::npos) return invalid("too long");
  Url u;
  std::string& s = u.href_;
  s.reserve(size);
  s += r.scheme;
  u.scheme_end_ = static_cast<std::uint32_t>(s.size());
  s.push_back(':');
  u.has_host_ = r.has_host;
  if (r.has_host) {
    s += "//";
    u.username_begin_ = static_cast<std::uint32_t>(s.size());
    s += r.username;
    u.username_end_ = static_cast<std::uint32_t>(s.size());
    u.password_begin_ = u.password_end_ = u.username_end_;
    if (!r.password.empty()) {
      s.push_back(':');
      u.password_begin_ = static_cast<std::uint32_t>(s.size());
      s += r.password;
      u.password_end_ = static_cast<std::uint32_t>(s.size());
    }
    if (!r.username.empty() || !r.password.empty()) s.push_back('@');
    u.host_begin_ = static_cast<std::uint32_t>(s.size());
    s += r.host;
    u.host_end_ = static_cast<std::uint32_t>(s.size());
    if (r.port >= 0) {
      s.push_back(':');
      s += std::to_string(r.port);
    }
  } else {
    u.username_begin_ = u.username_end_ = u.password_begin_ = u.password_end_ = u.host_begin_ = u.host_end_ =
        static_cast<std::uint32_t>(s.size());
    // Without this "/." a path starting with an empty segment would read
    // back as a host.
    if (!r.opaque_path && r.segments > 1 && r.path.size() > 1 && r.path[1] == '/') s += "/.";
  }
  u.port_ = r.port;
  // Taken after a possible "/.", so path() leaves it out: "a:/..//p" has the href "a:/.//p" and
  // the path "//p".
  u.path_begin_ = static_cast<std::uint32_t>(s.size());
  s += r.path;
  u.path_end_ = static_cast<std::uint32_t>(s.size());
  if (r.has_query) {
    u.query_begin_ = static_cast<std::uint32_t>(s.size());
    s.push_back('?');
    s += r.query;
  }
  if (r.has_fragment) {
    u.fragment_begin_ = static_cast<std::uint32_t>(s.size());
    s.push_back('#');
    s += r.fragment;
  }
  u.special_ = default_port(r.scheme) != -2;
  u.opaque_path_ = r.opaque_path;
  return u;
}

Result<Url> parse(std::string_view raw_input, const Url* base) {
  // The record and the buffers are kept from one call to the next, so that
  // a parse allocates little more than the href itself.
  thread_local Record url;
  thread_local std::string storage;
  url.clear();
  if (storage.capacity() > 4096)
    std::string().swap(storage);
  else
    storage.clear();
  const std::string_view input = trim(raw_input, storage);

  State state = State::scheme_start;
  std::size_t begin = 0;  // start of the scheme, authority, host or port text
  // A path segment is encoded straight into the path, after its '/', and
  // taken back out if it turns out to be "." or "..".
  bool in_segment = false;
  std::size_t segment_begin = 0;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  bool special = false;

  const std::size_t n = input.size();
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : eof; };
  auto remaining_starts_with = [&](std::size_t p, char c) { return p + 1 < n && input[p + 1] == c; };

  // A state uses up the current character by leaving p alone, or steps back with --p to have the
  // next state read it. At p == 0 that wraps around, and the loop's ++p brings it back to 0. At
  // the end of input p is n: the loop ends if it stays there and goes on if a state stepped back,
  // so that later states see the end too.
  for (std::size_t p = 0;; ++p) {
    const int c = at(p);
    switch (state) {
      case State::scheme_start:
        if (is_alpha(c)) {
          begin = p;
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --p;
        }
        break;

      case State::scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          // Read on in the next step.
        } else if (c == ':') {
          url.scheme.assign(input.substr(begin, p - begin));
          for (char& ch : url.scheme) ch = base::ascii_lower(ch);
          special = default_port(url.scheme) != -2;
          if (url.scheme == "file") {
            state = State::file;
          } else if (special && base && base->scheme() == url.scheme) {
            state = State::special_relative_or_authority;
          } else if (special) {
            state = State::special_authority_slashes;
          } else if (remaining_starts_with(p, '/')) {
            state = State::path_or_authority;
            ++p;
          } else {
            url.opaque_path = true;
            state = State::opaque_path;
          }
        } else {
          state = State::no_scheme;
          // Wraps to 0 with the loop's ++p, so the text is read again from the start as a relative
          // reference. Nothing has been written to the record yet.
          p = static_cast<std::size_t>(-1);
        }
        break;

      case State::no_scheme:
        if (!base) return invalid("relative URL without a base");
        if (base->has_opaque_path()) {
          // Such a base has no segments to resolve against, so only a fragment can be added, as in
          // "#f" against "mailto:x".
          if (c != '#') return invalid("relative URL against a base with an opaque path");
          url.scheme = base->scheme();
          special = base->is_special();
          copy_path(*base, url);
          copy_query(*base, url);
          url.has_fragment = true;
          state = State::fragment;
        } else {
          state = base->scheme() == "file" ? State::file : State::relative;
          --p;
        }
        break;

      case State::special_relative_or_authority:
        if (c == '/' && remaining_starts_with(p, '/')) {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::relative;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
          begin = p + 1;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::relative:
        // The base is not null here: this state is entered from no_scheme after its check, or from
        // special_relative_or_authority, which needs a base.
        url.scheme = base->scheme();
        special = base->is_special();
        if (c == '/' || (special && c == '\\')) {
          state = State::relative_slash;
        } else {
          copy_authority(*base, url);
          copy_path(*base, url);
          copy_query(*base, url);
          if (c == '?') {
            url.has_query = true;
            url.query.clear();
            state = State::query;
          } else if (c == '#') {
            url.has_fragment = true;
            state = State::fragment;
          } else if (c != eof) {
            url.has_query = false;
            url.query.clear();
            url.shorten_path();
            state = State::path;
            --p;
          }
        }
        break;

      case State::relative_slash:
        if (special && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
          begin = p + 1;
        } else {
          // A single slash keeps the base's authority but none of its path; the record's path is
          // still empty.
          copy_authority(*base, url);
          state = State::path;
          --p;
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && remaining_starts_with(p, '/'))
          ++p;
        else
          --p;
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          begin = p;
          --p;
        }
        break;

      case State::authority:
        if (c == '@') {
          // An earlier '@' turns out to belong to the credentials. In "u:a@b@h" the first one
          // yields "u" and "a", the second adds "%40" and "b", so the password becomes "a%40b".
          if (at_sign_seen) (password_token_seen ? url.password : url.username) += "%40";
          at_sign_seen = true;
          auto credentials = input.substr(begin, p - begin);
          // Only the first ':' splits the credentials; later ones are escaped, since userinfo_set
          // has ':'.
          if (!password_token_seen) {
            const auto colon = credentials.find(':');
            append_encoded(credentials.substr(0, colon), detail::userinfo_set, url.username);
            credentials = colon == std::string_view::npos ? std::string_view() : credentials.substr(colon + 1);
            password_token_seen = colon != std::string_view::npos;
          }
          append_encoded(credentials, detail::userinfo_set, url.password);
          begin = p + 1;
        } else if (c == eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen && p == begin) return invalid("credentials without a host");
          // The text since BEGIN is the host and perhaps a port, so it is read again from there.
          p = begin - 1;
          state = State::host;
        } else {
          while (p + 1 < n) {
            const char d = input[p + 1];
            if (d == '@' || d == '/' || d == '?' || d == '#' || (special && d == '\\')) break;
            ++p;
          }
        }
        break;

      case State::host:
        if (c == ':' && !inside_brackets) {
          if (p == begin) return invalid("empty host");
          url.has_host = true;
          if (auto r = detail::parse_host(input.substr(begin, p - begin), !special, url.host); !r)
            return invalid(r.error());
          state = State::port;
          begin = p + 1;
        } else if (c == eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (special && p == begin) return invalid("empty host");
          url.has_host = true;
          if (auto r = detail::parse_host(input.substr(begin, p - begin), !special, url.host); !r)
            return invalid(r.error());
          state = State::path_start;
          --p;
        } else {
          // Colons inside brackets belong to the address: in "[::1]:80" the loop stops after ']'
          // and the next step sees the ':' of the port.
          for (;; ++p) {
            const char d = input[p];
            if (d == '[') inside_brackets = true;
            if (d == ']') inside_brackets = false;
            if (p + 1 == n) break;
            const char next = input[p + 1];
            if ((next == ':' && !inside_brackets) || next == '/' || next == '?' || next == '#' ||
                (special && next == '\\'))
              break;
          }
        }
        break;

      case State::port:
        if (is_digit(c)) {
          // Digits are read in the next branch.
        } else if (c == eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (p != begin) {
            long value = 0;
            // The range check sits inside the loop so that a long run of digits cannot overflow
            // VALUE. Leading zeros are accepted: "0080" is 80.
            for (std::size_t i = begin; i < p; ++i) {
              value = value * 10 + (input[i] - '0');
              if (value > 65535) return invalid("port out of range");
            }
            url.port = value == default_port(url.scheme) ? -1 : static_cast<int>(value);
          }
          state = State::path_start;
          --p;
        } else {
          return invalid("invalid port");
        }
        break;

      case State::file:
        url.scheme = "file";
        special = true;
        url.has_host = true;
        url.host.clear();
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base && base->scheme() == "file") {
          url.has_host = base->host().has_value();
          url.host = base->host().value_or("");
          copy_path(*base, url);
          copy_query(*base, url);
          if (c == '?') {
            url.has_query = true;
            url.query.clear();
            state = State::query;
          } else if (c == '#') {
            url.has_fragment = true;
            state = State::fragment;
          } else if (c != eof) {
            url.has_query = false;
            url.query.clear();
            // A reference that brings its own drive letter, like "C|/x", replaces the base's path;
            // any other one drops just the last segment.
            if (!starts_with_windows_drive_letter(input.substr(p)))
              url.shorten_path();
            else {
              url.path.clear();
              url.segments = 0;
            }
            state = State::path;
            --p;
          }
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
          begin = p + 1;
        } else {
          if (base && base->scheme() == "file") {
            url.has_host = base->host().has_value();
            url.host = base->host().value_or("");
            if (!starts_with_windows_drive_letter(input.substr(p))) {
              const auto first = first_segment(base->path());
              if (is_normalized_windows_drive_letter(first)) url.push_segment(first);
            }
          }
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        // A ':' does not end the text, which lets "C:" arrive in one piece; no port is split off
        // for file URLs.
        if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
          const auto text = input.substr(begin, p - begin);
          --p;
          if (is_windows_drive_letter(text)) {
            // The drive letter is the path's first segment, not a host.
            url.path.push_back('/');
            // The letter is written as an open segment, and the path state closes it when it reads
            // the terminator again; there "C|" becomes "C:".
            segment_begin = url.path.size();
            url.path += text;
            in_segment = true;
            state = State::path;
          } else if (text.empty()) {
            url.has_host = true;
            url.host.clear();
            state = State::path_start;
          } else {
            url.has_host = true;
            url.host.clear();
            if (auto r = detail::parse_host(text, false, url.host); !r) return invalid(r.error());
            // Stored as the empty host, so both spellings give one href.
            if (url.host == "localhost") url.host.clear();
            state = State::path_start;
          }
        }
        break;

      case State::path_start:
        if (special) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.has_query = true;
          state = State::query;
        } else if (c == '#') {
          url.has_fragment = true;
          state = State::fragment;
        } else if (c != eof) {
          state = State::path;
          if (c != '/') --p;
        }
        break;

      case State::path:
        // The '/' is written when a segment opens, not when one closes. After "/a/" the step at
        // the end of input therefore opens an empty segment, and the trailing slash is kept.
        if (!in_segment) {
          url.path.push_back('/');
          segment_begin = url.path.size();
          in_segment = true;
        }
        if (c == eof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special && c == '\\');
          // A view into url.path, to be used only before the path is resized. The dot tests see
          // encoded text and still match "%2e", as '%' is in none of the encode sets.
          const std::string_view segment = std::string_view(url.path).substr(segment_begin);
          if (is_double_dot(segment)) {
            // The open segment goes first, with its slash; it was not yet counted in segments, so
            // shorten_path then takes the one before it. "/a/b/.." ends as "/a/", because an empty
            // segment is pushed when no slash follows.
            url.path.resize(segment_begin - 1);
            url.shorten_path();
            if (!slash) url.push_segment("");
          } else if (is_single_dot(segment)) {
            url.path.resize(segment_begin - 1);
            if (!slash) url.push_segment("");
          } else {
            // Only the first segment of a file URL can be a drive letter. It is normalized here so
            // that shorten_path recognizes it.
            if (url.segments == 0 && is_windows_drive_letter(segment) && url.scheme == "file")
              url.path[segment_begin + 1] = ':';
            ++url.segments;
          }
          in_segment = false;
          if (c == '?') {
            url.has_query = true;
            url.query.clear();
            state = State::query;
          } else if (c == '#') {
            url.has_fragment = true;
            state = State::fragment;
          }
        } else {
          const std::size_t start = p;
          while (p + 1 < n) {
            const char d = input[p + 1];
            if (d == '/' || d == '?' || d == '#' || (special && d == '\\')) break;
            ++p;
          }
          append_encoded(input.substr(start, p + 1 - start), detail::path_set, url.path);
        }
        break;

      case State::opaque_path:
        if (c == '?') {
          url.has_query = true;
          state = State::query;
        } else if (c == '#') {
          url.has_fragment = true;
          state = State::fragment;
        } else if (c != eof) {
          const std::size_t start = p;
          while (p + 1 < n && input[p + 1] != '?' && input[p + 1] != '#') ++p;
          // A space just before the query or fragment is encoded, so that
          // it is not lost if those are taken away.
          const bool space_last = input[p] == ' ' && p + 1 < n;
          // The bool counts as 1 and leaves the space out: "data:x #f" gets the path "x%20".
          append_encoded(input.substr(start, p + 1 - start - space_last), detail::c0_control_set, url.path);
          if (space_last) url.path += "%20";
        }
        break;

      case State::query:
        if (c != eof && c != '#') {
          const std::size_t start = p;
          while (p + 1 < n && input[p + 1] != '#') ++p;
          // The two sets differ only in the apostrophe, which special_query_set escapes as well.
          append_encoded(input.substr(start, p + 1 - start), special ? detail::special_query_set : detail::query_set,
                         url.query);
        } else if (c == '#') {
          url.has_fragment = true;
          state = State::fragment;
        }
        break;

      case State::fragment:
        if (c != eof) {
          append_encoded(input.substr(p), detail::fragment_set, url.fragment);
          p = n - 1;
        }
        break;
    }
    // Done unless the last step moved the pointer back to look again.
    if (c == eof && p + 1 > n) break;
  }
  return Builder::build(url);
}

const std::string& Url::href() const { return href_; }
std::string_view Url::scheme() const { return std::string_view(href_).substr(0, scheme_end_); }
std::string_view Url::username() const {
  return std::string_view(href_).substr(username_begin_, username_end_ - username_begin_);
}
std::string_view Url::password() const {
  return std::string_view(href_).substr(password_begin_, password_end_ - password_begin_);
}
std::optional<std::string_view> Url::host() const {
  if (!has_host_) return std::nullopt;
  return std::string_view(href_).substr(host_begin_, host_end_ - host_begin_);
}
std::optional<std::uint16_t> Url::port() const {
  if (port_ < 0) return std::nullopt;
  return static_cast<std::uint16_t>(port_);
}
std::string_view Url::path() const { return std::string_view(href_).substr(path_begin_, path_end_ - path_begin_); }
std::optional<std::string_view> Url::query() const {
  if (query_begin_ == npos) return std::nullopt;
  const auto end = fragment_begin_ == npos ? href_.size() : fragment_begin_;
  return std::string_view(href_).substr(query_begin_ + 1, end - query_begin_ - 1);
}
std::optional<std::string_view> Url::fragment() const {
  if (fragment_begin_ == npos) return std::nullopt;
  return std::string_view(href_).substr(fragment_begin_ + 1);
}
bool Url::is_special() const { return special_; }
bool Url::has_opaque_path() const { return opaque_path_; }

std::string Url::origin() const {
  const auto s = scheme();
  if (s == "blob") {
    // The path is parsed with no base, which refills the thread-local record; this Url holds its
    // own string and is not touched. A blob URL inside a blob URL gives "null", as only http and
    // https are let through.
    const auto inner = parse(path());
    if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
    return "null";
  }
  if (!special_ || s == "file") return "null";
  std::string out(s);
  out += "://";
  // Present here: a special URL other than file gets its host in the host state or from a base of
  // its own scheme.
  out += *host();
  if (port_ >= 0) {
    out.push_back(':');
    out += std::to_string(port_);
  }
  return out;
}

std::string percent_decode(std::string_view input) {
  std::string out;
  // Decoding never lengthens the text, so the input size is enough.
  out.reserve(input.size());
  detail::append_decoded(input, out);
  return out;
}

}  // namespace quorvel::url
