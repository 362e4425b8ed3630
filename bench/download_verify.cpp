// Benchmark driver: downloads one package the way an accepted update does
// (into the scratch folder of an installation over EXECUTABLE) and verifies
// it, then exits, the folder removed.
// download-verify URL PUBKEY-B64 SIGNATURE-B64-FILE EXECUTABLE

#include <cstdio>
#include <string>

#include "bench_offer.hpp"
#include "update/download.hpp"

int main(int argc, char** argv) {
  using namespace quorvel;
  if (argc != 5) {
    std::fputs("usage: download-verify URL PUBKEY-B64 SIGNATURE-B64-FILE EXECUTABLE\n", stderr);
    return 2;
  }
  const auto offer = bench::offer_from_args(argv[1], argv[2], argv[3], argv[4]);
  if (!offer) return 1;
  auto package = update::download_and_verify(*offer, {}, {});
  if (!package) {
    std::fprintf(stderr, "%s\n", package.error().message.c_str());
    return 1;
  }
  std::printf("%llu bytes verified\n", static_cast<unsigned long long>(package->size()));
  return 0;
}
