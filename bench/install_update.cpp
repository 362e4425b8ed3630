// Benchmark driver: the whole accepted update of one AppImage, as the shell
// runs it: download into the scratch folder beside EXECUTABLE's file system,
// verify, install over EXECUTABLE. With CHUNKS-URL the offer names that chunk
// index (a differential update), with REGIONS-URL its region index too.
// install-update URL PUBKEY-B64 SIGNATURE-B64-FILE EXECUTABLE [CHUNKS-URL [REGIONS-URL]]

#include <cstdio>
#include <string>

#include "bench_offer.hpp"
#include "update/download_install.hpp"

int main(int argc, char** argv) {
  using namespace quorvel;
  if (argc < 5 || argc > 7) {
    std::fputs("usage: install-update URL PUBKEY-B64 SIGNATURE-B64-FILE EXECUTABLE [CHUNKS-URL [REGIONS-URL]]\n",
               stderr);
    return 2;
  }
  auto offer = bench::offer_from_args(argv[1], argv[2], argv[3], argv[4]);
  if (!offer) return 1;
  for (int i = 5; i < argc; ++i) {
    auto index = url::parse(argv[i]);
    if (!index) {
      std::fprintf(stderr, "%s\n", index.error().message.c_str());
      return 2;
    }
    (i == 5 ? offer->chunks_url : offer->regions_url) = std::move(*index);
  }
  auto installed = update::download_and_install(*offer, {}, {});
  if (!installed) {
    std::fprintf(stderr, "%s\n", installed.error().message.c_str());
    return 1;
  }
  return 0;
}
