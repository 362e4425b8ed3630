#include "toolkit/assets.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include <brotli/decode.h>

namespace quorvel::toolkit {
namespace {

// A stored stream is a build constant; anything that inflates past this is
// not one of ours.
constexpr std::size_t max_decoded_size = std::size_t{64} << 20;

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex_value(in[i + 1]);
      int lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;  // overlong
      if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;  // overlong
      if (b0 == 0xF4) hi = 0x8F;  // past U+10FFFF
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      unsigned char min = k == 1 ? lo : 0x80;
      unsigned char max = k == 1 ? hi : 0xBF;
      if (b < min || b > max) return false;
    }
    i += len;
  }
  return true;
}

// The key a request path names, or nothing when it cannot name any entry.
std::optional<std::string> request_key(std::string_view request_path) {
  std::string key = percent_decode(request_path);
  if (key.find('\0') != std::string::npos || !is_valid_utf8(key)) return std::nullopt;
  if (key.empty() || key == "/") return std::string("/index.html");
  if (key.front() != '/') key.insert(key.begin(), '/');
  return key;
}

}  // namespace

std::expected<std::string, std::string> brotli_decompress(std::span<const std::uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return std::unexpected("brotli: out of memory");

  std::string out;
  std::array<std::uint8_t, 16384> buffer{};
  const std::uint8_t* next_in = stream.data();
  std::size_t avail_in = stream.size();
  for (;;) {
    std::uint8_t* next_out = buffer.data();
    std::size_t avail_out = buffer.size();
    BrotliDecoderResult result = BrotliDecoderDecompressStream(
        state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - avail_out);
    if (out.size() > max_decoded_size) return std::unexpected("brotli: stream too large");
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (avail_in != 0) return std::unexpected("brotli: data after end of stream");
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return std::unexpected("brotli: truncated stream");
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::unexpected(std::string("brotli: ") +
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
  std::size_t slash = key.rfind('/');
  std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string_view ext = name.substr(dot);
    for (const auto& t : types) {
      if (t.ext.size() == ext.size() &&
          std::equal(ext.begin(), ext.end(), t.ext.begin(), [](char a, char b) {
            return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
          })) {
        return t.mime;
      }
    }
  }
  return "application/octet-stream";
}

const AssetEntry* AssetSet::find(std::string_view key) const {
  for (const auto& entry : entries_) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

std::expected<Asset, std::string> AssetSet::lookup(std::string_view request_path) const {
  const AssetEntry* entry = nullptr;
  if (auto key = request_key(request_path)) {
    entry = find(*key);
    if (!entry) entry = find(*key + ".html");
    // "/docs/" means the folder as much as "/docs" does.
    if (!entry) entry = find(key->ends_with('/') ? *key + "index.html" : *key + "/index.html");
  }
  if (!entry) entry = find("/index.html");
  if (!entry) return std::unexpected("asset not found: " + std::string(request_path));

  auto bytes = brotli_decompress(entry->brotli);
  if (!bytes) return std::unexpected(std::string(entry->key) + ": " + bytes.error());
  return Asset{std::string(entry->key), std::move(*bytes), std::string(mime_type_for(entry->key))};
}

}  // namespace quorvel::toolkit
