// The entry of update-client.so: the client's functions, behind the
// interface of interface.hpp. Built into the module only.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "update/download.hpp"
#include "update/download_install.hpp"
#include "update/module/build_id.hpp"
#include "update/module/interface.hpp"

namespace quorvel::update {
namespace {

std::optional<StartState> given_state;

}  // namespace

// The module's answer to start_state(): what the program handed over.
// `quorvel_update_client` sets it before any function can be called.
const StartState& start_state() { return *given_state; }

namespace {

// Whatever the client lets escape becomes an error here, on this side.
template <typename F>
auto guarded(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    return fail(std::string("update client: ") + e.what());
  } catch (...) {
    return fail("update client: unexpected failure");
  }
}

void no_progress(std::size_t, std::optional<std::uint64_t>) {}
void no_finish() {}

Result<std::optional<UpdateOffer>> check(const UpdateSettings& settings, const Version& running,
                                         std::string_view product) {
  return guarded([&]() -> Result<std::optional<UpdateOffer>> {
    CallerSettings caller;
    caller.rollout.product = std::string(product);
    auto client = TRY(UpdateClient::obtain(settings, running, std::move(caller)));
    return client.check();
  });
}

Result<StagedPackage*> download(const UpdateOffer& offer) {
  return guarded([&]() -> Result<StagedPackage*> {
    auto package = TRY(download_and_verify(offer, no_progress, no_finish));
    return std::make_unique<StagedPackage>(std::move(package)).release();
  });
}

void discard(StagedPackage* package) { std::unique_ptr<StagedPackage> gone(package); }

Result<void> install_package(StagedPackage* package, const std::filesystem::path& executable_path) {
  std::unique_ptr<StagedPackage> owned(package);
  return guarded([&]() -> Result<void> { return install(std::move(*owned), executable_path, start_state().kind); });
}

Result<void> download_then_install(const UpdateOffer& offer, const ProgressReport& report) {
  return guarded([&]() -> Result<void> { return download_and_install(offer, report); });
}

constexpr module::Functions functions{
    .check = check,
    .download_and_verify = download,
    .discard = discard,
    .install = install_package,
    .download_and_install = download_then_install,
    .abandon = abandon_staged_packages,
};

}  // namespace
}  // namespace quorvel::update

extern "C" [[gnu::visibility("default")]] const quorvel::update::module::Functions* quorvel_update_client(
    std::string_view build_id, const quorvel::update::StartState& state) {
  using namespace quorvel::update;
  if (build_id != module::build_id) return nullptr;
  // Loaded once (the loader keeps it), so this is set once, before any use.
  if (!given_state) given_state = state;
  return &functions;
}
