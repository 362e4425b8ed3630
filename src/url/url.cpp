#include "url/url.hpp"

#include <algorithm>
#include <charconv>

#include "url/host.hpp"
#include "url/percent.hpp"

namespace quorvel::url {
namespace {

using detail::append_encoded;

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

constexpr int eof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
char lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

// Default port of a special scheme; -1 for file, which has none; -2 for a
// scheme that is not special.
int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  if (scheme == "file") return -1;
  return -2;
}

bool is_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }
bool is_normalized_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && s[1] == ':'; }

bool starts_with_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != b[i]) return false;
  return true;
}

bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// The first segment of a serialized path, when it is a normalized drive letter.
bool first_segment_is_drive(std::string_view path) {
  return path.size() >= 3 && is_normalized_drive_letter(path.substr(1, 2)) && (path.size() == 3 || path[3] == '/');
}

// A URL record while it is being parsed. The path is kept serialized
// ("/a/b"), with its segment count alongside.
struct Record {
  std::string scheme, username, password, host, path, query, fragment, buffer;
  std::int32_t port = -1;
  std::uint32_t segments = 0;
  bool special = false, has_host = false, opaque_path = false, has_query = false, has_fragment = false;

  void clear() {
    scheme.clear();
    username.clear();
    password.clear();
    host.clear();
    path.clear();
    query.clear();
    fragment.clear();
    buffer.clear();
    port = -1;
    segments = 0;
    special = has_host = opaque_path = has_query = has_fragment = false;
  }

  void push_segment(std::string_view segment) {
    path.push_back('/');
    path += segment;
    ++segments;
  }

  void shorten_path() {
    if (segments == 0) return;
    if (scheme == "file" && segments == 1 && first_segment_is_drive(path)) return;
    path.resize(path.rfind('/'));
    --segments;
  }
};

// Parsing reuses one record per thread, so that a parse allocates little
// more than the finished serialization.
Record& scratch() {
  thread_local Record record;
  record.clear();
  return record;
}

std::uint32_t count_segments(std::string_view path) {
  std::uint32_t n = 0;
  for (char c : path) n += c == '/';
  return n;
}

std::unexpected<std::string> failure(std::string_view why) {
  std::string message = "invalid URL: ";
  message += why;
  return std::unexpected(std::move(message));
}

}  // namespace

class Parser {
 public:
  static std::expected<Url, std::string> run(std::string_view input, const Url* base);

 private:
  static void copy_authority(Record& u, const Url& base) {
    u.username = base.username();
    u.password = base.password();
    u.has_host = base.has_host_;
    u.host = base.host().value_or("");
    u.port = base.port_;
  }
  static void copy_path(Record& u, const Url& base) {
    u.path = base.path();
    u.segments = base.opaque_path_ ? 0 : count_segments(u.path);
  }
  static void copy_query(Record& u, const Url& base) {
    const auto query = base.query();
    u.has_query = query.has_value();
    u.query = query.value_or("");
  }
  static Url serialize(const Record& u);
};

std::expected<Url, std::string> Parser::run(std::string_view input, const Url* base) {
  std::size_t first = 0, last = input.size();
  while (first < last && static_cast<unsigned char>(input[first]) <= 0x20) ++first;
  while (last > first && static_cast<unsigned char>(input[last - 1]) <= 0x20) --last;
  input = input.substr(first, last - first);
  std::string without_tabs;
  if (input.find_first_of("\t\n\r") != std::string_view::npos) {
    without_tabs.reserve(input.size());
    for (char c : input)
      if (c != '\t' && c != '\n' && c != '\r') without_tabs.push_back(c);
    input = without_tabs;
  }

  Record& u = scratch();
  std::string& buffer = u.buffer;
  State state = State::scheme_start;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(input.size());
  std::ptrdiff_t p = 0;
  auto next_is = [&](char c) { return p + 1 < n && input[p + 1] == c; };
  auto rest = [&] { return input.substr(static_cast<std::size_t>(std::min(p, n))); };
  auto start_query = [&] {
    u.has_query = true;
    u.query.clear();
    state = State::query;
  };
  auto start_fragment = [&] {
    u.has_fragment = true;
    u.fragment.clear();
    state = State::fragment;
  };
  auto parse_host_into = [&](std::string_view text) -> std::expected<void, std::string_view> {
    u.host.clear();
    u.has_host = true;
    return detail::parse_host(text, !u.special, u.host);
  };

  for (;;) {
    const int c = p < n ? static_cast<unsigned char>(input[p]) : eof;
    switch (state) {
      case State::scheme_start:
        if (is_alpha(c)) {
          buffer.push_back(lower(c));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --p;
        }
        break;

      case State::scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(lower(c));
        } else if (c == ':') {
          u.scheme.swap(buffer);
          buffer.clear();
          u.special = default_port(u.scheme) != -2;
          if (u.scheme == "file") {
            state = State::file;
          } else if (u.special && base != nullptr && base->scheme() == u.scheme) {
            state = State::special_relative_or_authority;
          } else if (u.special) {
            state = State::special_authority_slashes;
          } else if (next_is('/')) {
            state = State::path_or_authority;
            ++p;
          } else {
            u.opaque_path = true;
            state = State::opaque_path;
          }
        } else {
          buffer.clear();
          state = State::no_scheme;
          p = -1;
        }
        break;

      case State::no_scheme:
        if (base == nullptr) return failure("relative URL without a base");
        if (base->opaque_path_ && c != '#') return failure("relative URL against a base with an opaque path");
        if (base->opaque_path_) {
          u.scheme = base->scheme();
          u.special = base->special_;
          u.opaque_path = true;
          copy_path(u, *base);
          copy_query(u, *base);
          start_fragment();
        } else {
          state = base->scheme() == "file" ? State::file : State::relative;
          --p;
        }
        break;

      case State::special_relative_or_authority:
        if (c == '/' && next_is('/')) {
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
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::relative:
        u.scheme = base->scheme();
        u.special = base->special_;
        if (c == '/' || (u.special && c == '\\')) {
          state = State::relative_slash;
        } else {
          copy_authority(u, *base);
          copy_path(u, *base);
          copy_query(u, *base);
          if (c == '?') {
            start_query();
          } else if (c == '#') {
            start_fragment();
          } else if (c != eof) {
            u.has_query = false;
            u.query.clear();
            u.shorten_path();
            state = State::path;
            --p;
          }
        }
        break;

      case State::relative_slash:
        if (u.special && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          copy_authority(u, *base);
          state = State::path;
          --p;
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && next_is('/'))
          ++p;
        else
          --p;
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      case State::authority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char ch : buffer) {
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(static_cast<unsigned char>(ch), detail::userinfo_set,
                           password_token_seen ? u.password : u.username);
          }
          buffer.clear();
        } else if (c == eof || c == '/' || c == '?' || c == '#' || (u.special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return failure("credentials without a host");
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return failure("missing host");
          if (auto r = parse_host_into(buffer); !r) return failure(r.error());
          buffer.clear();
          state = State::port;
        } else if (c == eof || c == '/' || c == '?' || c == '#' || (u.special && c == '\\')) {
          --p;
          if (u.special && buffer.empty()) return failure("missing host");
          if (auto r = parse_host_into(buffer); !r) return failure(r.error());
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::port:
        if (is_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == eof || c == '/' || c == '?' || c == '#' || (u.special && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t value = 0;
            for (char d : buffer) {
              value = value * 10 + static_cast<std::uint32_t>(d - '0');
              if (value > 65535) return failure("port out of range");
            }
            u.port = static_cast<int>(value) == default_port(u.scheme) ? -1 : static_cast<std::int32_t>(value);
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return failure("invalid port");
        }
        break;

      case State::file:
        u.scheme = "file";
        u.special = true;
        u.has_host = true;
        u.host.clear();
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base != nullptr && base->scheme() == "file") {
          u.has_host = base->has_host_;
          u.host = base->host().value_or("");
          copy_path(u, *base);
          copy_query(u, *base);
          if (c == '?') {
            start_query();
          } else if (c == '#') {
            start_fragment();
          } else if (c != eof) {
            u.has_query = false;
            u.query.clear();
            if (!starts_with_drive_letter(rest())) {
              u.shorten_path();
            } else {
              u.path.clear();
              u.segments = 0;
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
        } else {
          if (base != nullptr && base->scheme() == "file") {
            u.has_host = base->has_host_;
            u.host = base->host().value_or("");
            const std::string_view base_path = base->path();
            if (!starts_with_drive_letter(rest()) && first_segment_is_drive(base_path))
              u.push_segment(base_path.substr(1, 2));
          }
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_drive_letter(buffer)) {
            // The buffer goes on as the first path segment.
            state = State::path;
          } else if (buffer.empty()) {
            u.has_host = true;
            u.host.clear();
            state = State::path_start;
          } else {
            if (auto r = parse_host_into(buffer); !r) return failure(r.error());
            if (u.host == "localhost") u.host.clear();
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::path_start:
        if (u.special) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          start_query();
        } else if (c == '#') {
          start_fragment();
        } else if (c != eof) {
          state = State::path;
          if (c != '/') --p;
        }
        break;

      case State::path:
        if (c == eof || c == '/' || (u.special && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (u.special && c == '\\');
          if (is_double_dot(buffer)) {
            u.shorten_path();
            if (!slash) u.push_segment("");
          } else if (is_single_dot(buffer)) {
            if (!slash) u.push_segment("");
          } else {
            if (u.scheme == "file" && u.segments == 0 && is_drive_letter(buffer)) buffer[1] = ':';
            u.push_segment(buffer);
          }
          buffer.clear();
          if (c == '?') start_query();
          if (c == '#') start_fragment();
        } else {
          append_encoded(static_cast<unsigned char>(c), detail::path_set, buffer);
        }
        break;

      case State::opaque_path:
        if (c == '?') {
          start_query();
        } else if (c == '#') {
          start_fragment();
        } else if (c == ' ') {
          // A space before the query or fragment would not survive a round trip.
          if (next_is('?') || next_is('#'))
            u.path += "%20";
          else
            u.path.push_back(' ');
        } else if (c != eof) {
          append_encoded(static_cast<unsigned char>(c), detail::c0_control_set, u.path);
        }
        break;

      case State::query: {
        // Encoding byte by byte is the same as encoding the whole buffer.
        const auto set = u.special ? detail::special_query_set : detail::query_set;
        while (p < n && input[p] != '#') append_encoded(static_cast<unsigned char>(input[p++]), set, u.query);
        if (p < n) start_fragment();
        break;
      }

      case State::fragment:
        while (p < n) append_encoded(static_cast<unsigned char>(input[p++]), detail::fragment_set, u.fragment);
        break;
    }
    if (p >= n) break;
    ++p;
  }
  return serialize(u);
}

Url Parser::serialize(const Record& u) {
  Url url;
  std::string& h = url.href_;
  h.reserve(u.scheme.size() + u.username.size() + u.password.size() + u.host.size() + u.path.size() +
            u.query.size() + u.fragment.size() + 16);
  auto at = [&h] { return static_cast<std::uint32_t>(h.size()); };
  h += u.scheme;
  url.scheme_end_ = at();
  h.push_back(':');
  if (u.has_host) {
    h += "//";
    url.username_begin_ = at();
    h += u.username;
    url.username_end_ = at();
    if (!u.password.empty()) h.push_back(':');
    url.password_begin_ = at();
    h += u.password;
    url.password_end_ = at();
    if (!u.username.empty() || !u.password.empty()) h.push_back('@');
    url.host_begin_ = at();
    h += u.host;
    url.host_end_ = at();
    if (u.port >= 0) {
      char digits[8];
      const auto r = std::to_chars(digits, digits + sizeof digits, u.port);
      h.push_back(':');
      h.append(digits, r.ptr);
    }
  } else {
    url.username_begin_ = url.username_end_ = url.password_begin_ = url.password_end_ = at();
    url.host_begin_ = url.host_end_ = at();
    // Keeps "//" at the start of the path from reading as an authority.
    if (!u.opaque_path && u.segments > 1 && u.path.size() >= 2 && u.path[1] == '/') h += "/.";
  }
  url.path_begin_ = at();
  h += u.path;
  url.path_end_ = at();
  if (u.has_query) {
    url.query_begin_ = at();
    h.push_back('?');
    h += u.query;
  }
  if (u.has_fragment) {
    url.fragment_begin_ = at();
    h.push_back('#');
    h += u.fragment;
  }
  url.port_ = u.port;
  url.has_host_ = u.has_host;
  url.special_ = u.special;
  url.opaque_path_ = u.opaque_path;
  return url;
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
  const std::uint32_t end = fragment_begin_ == npos ? static_cast<std::uint32_t>(href_.size()) : fragment_begin_;
  return std::string_view(href_).substr(query_begin_ + 1, end - query_begin_ - 1);
}
std::optional<std::string_view> Url::fragment() const {
  if (fragment_begin_ == npos) return std::nullopt;
  return std::string_view(href_).substr(fragment_begin_ + 1);
}
bool Url::is_special() const { return special_; }
bool Url::has_opaque_path() const { return opaque_path_; }

std::string Url::origin() const {
  const std::string_view s = scheme();
  if (s == "blob") {
    const auto inner = parse(path());
    if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
    return "null";
  }
  if (s != "http" && s != "https" && s != "ws" && s != "wss" && s != "ftp") return "null";
  // Scheme, "://", host and port are one stretch of the serialization,
  // less any credentials.
  std::string out(s);
  out += "://";
  out += std::string_view(href_).substr(host_begin_, path_begin_ - host_begin_);
  return out;
}

std::expected<Url, std::string> parse(std::string_view input, const Url* base) { return Parser::run(input, base); }

}  // namespace quorvel::url
