#include "update/download_install.hpp"

#include "update/install.hpp"
#include "update/start_state.hpp"

namespace quorvel::update {

namespace {

Result<StagedPackage> download(const UpdateOffer& offer, PackageKind kind, ProgressFn on_chunk,
                               std::function<void()> on_finish) {
  // Only an AppImage replaces a file whose chunks the new one can reuse.
  const bool differential = offer.chunks_url && kind == PackageKind::appimage;
  return differential ? download_differential_and_verify(offer, offer.executable_path, std::move(on_chunk),
                                                         std::move(on_finish))
                      : download_and_verify(offer, std::move(on_chunk), std::move(on_finish));
}

}  // namespace

Result<void> download_and_install(const UpdateOffer& offer, ProgressFn on_chunk, std::function<void()> on_finish) {
  const PackageKind kind = start_state().kind;
  auto package = TRY(download(offer, kind, std::move(on_chunk), std::move(on_finish)));
  return install(std::move(package), offer.executable_path, kind);
}

Result<void> download_and_install(const UpdateOffer& offer, const ProgressReport& report) {
  const PackageKind kind = start_state().kind;
  UpdateProgress progress;
  ProgressFn on_chunk;
  if (report) {
    on_chunk = [&](std::size_t chunk, std::optional<std::uint64_t> total) {
      progress.received += chunk;
      progress.expected = total;
      report(progress);
    };
  }
  auto package = TRY(download(offer, kind, std::move(on_chunk), {}));
  if (report) {
    progress.stage = UpdateProgress::Stage::install;
    report(progress);
  }
  return install(std::move(package), offer.executable_path, kind);
}

}  // namespace quorvel::update
