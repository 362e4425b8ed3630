// Benchmark driver: downloads one package the way an accepted update does and
// verifies it, then exits. download-verify URL PUBKEY-B64 SIGNATURE-B64-FILE

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "update/client.hpp"
#include "update/package.hpp"
#include "url/url.hpp"

int main(int argc, char** argv) {
  using namespace quorvel;
  if (argc != 4) {
    std::fputs("usage: download-verify URL PUBKEY-B64 SIGNATURE-B64-FILE\n", stderr);
    return 2;
  }
  auto target = url::parse(argv[1]);
  if (!target) {
    std::fprintf(stderr, "%s\n", target.error().c_str());
    return 1;
  }
  std::ifstream in(argv[3], std::ios::binary);
  std::string signature{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  while (!signature.empty() && (signature.back() == '\n' || signature.back() == '\r')) signature.pop_back();

  update::UpdateSettings settings;
  settings.pubkey = argv[2];
  const update::UpdateOffer offer{.version = "0.0.0",
                                  .current_version = "0.0.0",
                                  .date = std::nullopt,
                                  .notes = std::nullopt,
                                  .download_url = *target,
                                  .signature = signature,
                                  .manifest = nullptr,
                                  .target = "linux",
                                  .executable_path = {},
                                  .settings = std::move(settings),
                                  .request = {}};
  auto package = update::download_and_verify(offer, {}, {});
  if (!package) {
    std::fprintf(stderr, "%s\n", package.error().message.c_str());
    return 1;
  }
  std::printf("%zu bytes verified\n", package->size());
  return 0;
}
