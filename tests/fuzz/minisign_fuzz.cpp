// Input: one role byte, then the text for that role. 'S': a signature file,
// checked against a fixed key and message; 'K': a public key file, against a
// fixed signature; anything else: the message, with key and signature fixed.
// Streaming and whole verification must always agree, and the fixed pair must
// always verify its own message.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "update/minisign.hpp"

namespace {

using namespace quorvel::update;
using quorvel::Result;

constexpr std::string_view message = "quorvel fuzz seed\n";
constexpr std::string_view key_text =
    "untrusted comment: minisign public key EF5EFEB0B63F7BF\n"
    "RWS/92ML6+/1DgFhju/R2qD7GBsyz5TnYp1lqC3hUqDe5jKwFTfGyN+k\n";
constexpr std::string_view signature_text =
    "untrusted comment: signature from minisign secret key\n"
    "RUS/92ML6+/1DozPBBOuMK7ScqJLnfs9iYGbhXHBEHY7DwNzD+VI2IW8qoKXB01ffwYGGlH9KpRcimIWs4fBbULYKbQnwoiiMAg=\n"
    "trusted comment: fuzz seed\n"
    "Ndv30Ulz27H5fmW5hc4sp9hkUHs8C6tNeEj+eEqqDch7ime7wvm/DmSmBX23vckIfezXFX6/xeW4a6wch6KxCQ==\n";

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string outcome(const Result<void>& r) { return r ? std::string() : r.error().message; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string_view key = key_text, signature = signature_text, signed_message = message;
  if (data[0] == 'S') signature = rest;
  else if (data[0] == 'K') key = rest;
  else signed_message = rest;

  const std::string key_b64 = encode_base64(bytes(key)), signature_b64 = encode_base64(bytes(signature));
  const auto whole = verify(bytes(signed_message), key_b64, signature_b64);

  auto streaming = SignatureCheck::prepare(key_b64, signature_b64);
  const auto all = bytes(signed_message);
  for (std::size_t at = 0, step = 1; at < all.size(); at += step, step += 3)
    streaming.update(all.subspan(at, std::min(step, all.size() - at)));
  if (outcome(whole) != outcome(streaming.finish(all))) std::abort();

  if (key == key_text && signature == signature_text && signed_message == message && !whole) std::abort();
  return 0;
}
