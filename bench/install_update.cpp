// Benchmark driver: the whole accepted update of one AppImage, as the shell
// runs it: download into memory, verify, install over EXECUTABLE.
// install-update URL PUBKEY-B64 SIGNATURE-B64-FILE EXECUTABLE

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "update/client.hpp"
#include "update/download_install.hpp"
#include "url/url.hpp"

int main(int argc, char** argv) {
  using namespace quorvel;
  if (argc != 5) {
    std::fputs("usage: install-update URL PUBKEY-B64 SIGNATURE-B64-FILE EXECUTABLE\n", stderr);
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
                                  .executable_path = argv[4],
                                  .settings = std::move(settings),
                                  .request = {}};
  auto installed = update::download_and_install(offer, {}, {});
  if (!installed) {
    std::fprintf(stderr, "%s\n", installed.error().message.c_str());
    return 1;
  }
  return 0;
}
