/*
 * Turns a request path into a built-in file ready to serve. AssetSet::lookup is the way in: it
 * makes a key of the path, tries a few spellings of it against the table, inflates the entry it
 * settles on and labels the result by the entry's extension. Nothing is cached, so each lookup
 * decompresses its file again and the Asset returned owns its bytes.
 */
#include "toolkit/assets.hpp"

#include <array>
#include <memory>
#include <optional>

#include <brotli/decode.h>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "url/url.hpp"

namespace quorvel::toolkit {
namespace {

// A stored stream is a build constant; anything that inflates past this is
// not one of ours.
constexpr std::size_t max_decoded_size = std::size_t{64} << 20;

// Lets the unique_ptr free the decoder on every return path, the failures in mid-stream included.
struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// The key a request path names, or nothing when it cannot name any entry.
std::optional<std::string> request_key(std::string_view request_path) {
  // Decoding comes before the checks, so an escaped NUL ("%00") is caught as well as a raw one.
  std::string key = url::percent_decode(request_path);
  if (key.find('\0') != std::string::npos || !base::is_valid_utf8(key)) return std::nullopt;
  if (key.empty() || key == "/") return std::string("/index.html");
  // Keys in the table begin with "/", so "docs/a" is looked up as "/docs/a".
  if (key.front() != '/') key.insert(key.begin(), '/');
  return key;
}

}  // namespace

Result<std::string> brotli_decompress(std::span<const std::uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return fail("brotli: out of memory");

  std::string out;
  std::array<std::uint8_t, 16384> buffer{};
  const std::uint8_t* next_in = stream.data();
  std::size_t avail_in = stream.size();
  for (;;) {
    std::uint8_t* next_out = buffer.data();
    std::size_t avail_out = buffer.size();
    BrotliDecoderResult result = BrotliDecoderDecompressStream(
        state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // avail_out is now the unused part of the buffer, so the difference is what this round
    // produced. It is appended before the result is looked at, since the round that ends the
    // stream can carry output too.
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - avail_out);
    // Checked on every round, so a stream that inflates without end is dropped at most one buffer
    // (16384 bytes) past the limit.
    if (out.size() > max_decoded_size) return fail("brotli: stream too large");
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (avail_in != 0) return fail("brotli: data after end of stream");
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // next_in and avail_in keep their place; only the output buffer starts afresh.
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // The whole stream was handed over at the start, so there is no more input to give.
        return fail("brotli: truncated stream");
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return fail(std::string("brotli: ") +
                    BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
    }
  }
}

std::string_view mime_type_for(std::string_view key) {
  struct Type {
    std::string_view ext;
    std::string_view mime;
  };
  static constexpr std::array<Type, 14> types{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain"},
      {".webp", "image/webp"},
  }};
  // The folder part is cut off first, so that a dot in it is not taken for an extension:
  // "/v1.2/readme" has none, while "/app.min.JS" gives ".JS" and matches ".js".
  std::size_t slash = key.rfind('/');
  std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string_view ext = name.substr(dot);
    for (const auto& t : types) {
      if (base::equals_ignoring_ascii_case(ext, t.ext)) return t.mime;
    }
  }
  return "application/octet-stream";
}

// A linear scan: the first of two equal keys wins. The pointer leads into the caller's table, not
// into the set.
const AssetEntry* AssetSet::find(std::string_view key) const {
  for (const auto& entry : entries_) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

Result<Asset> AssetSet::lookup(std::string_view request_path) const {
  const AssetEntry* entry = nullptr;
  if (auto key = request_key(request_path)) {
    entry = find(*key);
    if (!entry) entry = find(*key + ".html");
    // "/docs/" means the folder as much as "/docs" does.
    if (!entry) entry = find(key->ends_with('/') ? *key + "index.html" : *key + "/index.html");
  }
  // Also reached when the path gave no key at all.
  if (!entry) entry = find("/index.html");
  if (!entry) return fail("asset not found: " + std::string(request_path));

  // A stream that does not decode is an error naming its key; no further key is tried.
  auto bytes = brotli_decompress(entry->brotli);
  if (!bytes) return fail(std::string(entry->key) + ": " + bytes.error().message);
  // Key and type come from the entry, not the request: "/settings" answered by "/index.html" is
  // text/html.
  return Asset{std::string(entry->key), std::move(*bytes), std::string(mime_type_for(entry->key))};
}

}  // namespace quorvel::toolkit
