#include "update/download_install.hpp"

#include "update/install.hpp"
#include "update/marker.hpp"

namespace quorvel::update {

Result<void> download_and_install(const UpdateOffer& offer, ProgressFn on_chunk, std::function<void()> on_finish) {
  auto package = TRY(download_and_verify(offer, std::move(on_chunk), std::move(on_finish)));
  return install(std::move(package), offer.executable_path, package_kind());
}

}  // namespace quorvel::update
