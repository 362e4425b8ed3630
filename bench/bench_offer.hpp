#pragma once
// The update offer a benchmark driver hands to the update client: the
// package URL, the public key and the signature text from the command line,
// as an accepted update would carry them.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "update/client.hpp"
#include "url/url.hpp"

namespace quorvel::bench {

inline std::optional<update::UpdateOffer> offer_from_args(const char* url_text, const char* pubkey_b64,
                                                          const char* signature_file, const char* executable) {
  auto target = url::parse(url_text);
  if (!target) {
    std::fprintf(stderr, "%s\n", target.error().message.c_str());
    return std::nullopt;
  }
  std::ifstream in(signature_file, std::ios::binary);
  std::string signature{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  while (!signature.empty() && (signature.back() == '\n' || signature.back() == '\r')) signature.pop_back();

  update::UpdateSettings settings;
  settings.pubkey = pubkey_b64;
  const update::StartState start = update::capture_start_state();
  update::RequestOptions request;
  request.certificates = start.certificates;
  return update::UpdateOffer{.version = "0.0.0",
                             .current_version = "0.0.0",
                             .date = std::nullopt,
                             .notes = std::nullopt,
                             .download_url = *target,
                             .signature = signature,
                             .chunks_url = std::nullopt,
                             .regions_url = std::nullopt,
                             .manifest = nullptr,
                             .target = "linux",
                             .executable_path = executable,
                             .kind = start.kind,
                             .settings = std::move(settings),
                             .request = std::move(request)};
}

}  // namespace quorvel::bench
