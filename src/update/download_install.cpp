#include "update/download_install.hpp"

#include "update/install.hpp"

namespace quorvel::update {

Result<void> download_and_install(const UpdateOffer& offer, ProgressFn on_chunk, std::function<void()> on_finish) {
  const PackageKind kind = offer.kind;
  // Only an AppImage replaces a file whose chunks the new one can reuse.
  const bool differential = offer.chunks_url && kind == PackageKind::appimage;
  auto package = TRY(differential ? download_differential_and_verify(offer, offer.executable_path, std::move(on_chunk),
                                                                     std::move(on_finish))
                                  : download_and_verify(offer, std::move(on_chunk), std::move(on_finish)));
  return install(std::move(package), offer.executable_path, kind);
}

}  // namespace quorvel::update
