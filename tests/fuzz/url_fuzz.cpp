// Input: a URL, or a base URL, a newline and a URL. Whatever parses must
// serialize to an href that parses back to itself, and the accessors must
// put the same href together again.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "url/url.hpp"

using quorvel::url::parse;
using quorvel::url::Url;

namespace {

std::string reassemble(const Url& u) {
  std::string out(u.scheme());
  out += ':';
  if (const auto host = u.host()) {
    out += "//";
    out += u.username();
    if (!u.password().empty()) {
      out += ':';
      out += u.password();
    }
    if (!u.username().empty() || !u.password().empty()) out += '@';
    out += *host;
    if (const auto port = u.port()) out += ':' + std::to_string(*port);
  } else if (!u.has_opaque_path() && u.path().starts_with("//")) {
    out += "/.";
  }
  out += u.path();
  if (const auto query = u.query()) {
    out += '?';
    out += *query;
  }
  if (const auto fragment = u.fragment()) {
    out += '#';
    out += *fragment;
  }
  return out;
}

void check(std::string_view input, const Url* base) {
  const auto url = parse(input, base);
  if (!url) {
    if (url.error().message.empty()) std::abort();
    return;
  }
  if (reassemble(*url) != url->href()) std::abort();
  const auto again = parse(url->href());
  if (!again || again->href() != url->href()) std::abort();
  if (again->origin() != url->origin()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const Url fixed_bases[] = {
      *parse("https://user:pass@example.com:8080/dir/file?q#f"),
      *parse("file:///C:/dir/file"),
      *parse("sc://host/dir/file"),
      *parse("sc:opaque"),
  };
  check(text, nullptr);
  for (const Url& base : fixed_bases) check(text, &base);
  if (const std::size_t newline = text.find('\n'); newline != std::string_view::npos) {
    if (const auto base = parse(text.substr(0, newline))) check(text.substr(newline + 1), &*base);
  }
  return 0;
}
