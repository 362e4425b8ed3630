// Benchmark driver: downloads one package the way an accepted update does and
// verifies it, then exits. download-verify URL PUBKEY-B64 SIGNATURE-B64-FILE

#include <cstdio>
#include <string>

#include "bench_offer.hpp"
#include "update/download.hpp"

int main(int argc, char** argv) {
  using namespace quorvel;
  if (argc != 4) {
    std::fputs("usage: download-verify URL PUBKEY-B64 SIGNATURE-B64-FILE\n", stderr);
    return 2;
  }
  const auto offer = bench::offer_from_args(argv[1], argv[2], argv[3], "");
  if (!offer) return 1;
  auto package = update::download_and_verify(*offer, {}, {});
  if (!package) {
    std::fprintf(stderr, "%s\n", package.error().message.c_str());
    return 1;
  }
  std::printf("%zu bytes verified\n", package->size());
  return 0;
}
