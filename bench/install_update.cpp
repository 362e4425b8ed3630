// Benchmark driver: the whole accepted update of one AppImage, as the shell
// runs it: download into the scratch folder beside EXECUTABLE's file system,
// verify, install over EXECUTABLE. With CHUNKS-URL the offer names that chunk
// index (a differential update).
// install-update URL PUBKEY-B64 SIGNATURE-B64-FILE EXECUTABLE [CHUNKS-URL]

#include <cstdio>
#include <string>

#include "bench_offer.hpp"
#include "update/download_install.hpp"

int main(int argc, char** argv) {
  using namespace quorvel;
  if (argc != 5 && argc != 6) {
    std::fputs("usage: install-update URL PUBKEY-B64 SIGNATURE-B64-FILE EXECUTABLE [CHUNKS-URL]\n", stderr);
    return 2;
  }
  auto offer = bench::offer_from_args(argv[1], argv[2], argv[3], argv[4]);
  if (!offer) return 1;
  if (argc == 6) {
    auto chunks = url::parse(argv[5]);
    if (!chunks) {
      std::fprintf(stderr, "%s\n", chunks.error().message.c_str());
      return 2;
    }
    offer->chunks_url = std::move(*chunks);
  }
  auto installed = update::download_and_install(*offer, {}, {});
  if (!installed) {
    std::fprintf(stderr, "%s\n", installed.error().message.c_str());
    return 1;
  }
  return 0;
}
