#pragma once
// The update client as a module of its own, update-client.so, which the shell
// loads when it first checks for an update (load.hpp) instead of with the
// program: libcurl, libarchive, libsodium and what they pull in (TLS, LDAP,
// SSH, ...) are then relocated on the update check's thread once the main
// window's page has loaded, not before the first window.
//
// The shell and the module are built together from the same sources, so the
// functions below pass the client's own C++ types. The module checks that it
// was built for the interface the loader asks for (`build_id`), as a running
// program may find a newer module installed beside it. No exception crosses:
// the module turns any that escapes the client into an error.

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "update/client.hpp"
#include "update/install.hpp"
#include "update/progress.hpp"
#include "update/semver.hpp"
#include "update/settings.hpp"
#include "update/start_state.hpp"

namespace quorvel::update::module {

struct Functions {
  // The offer of a newer version, or none. PRODUCT (the application
  // identifier) goes into the staged-rollout bucket with the machine's own
  // identity.
  Result<std::optional<UpdateOffer>> (*check)(const UpdateSettings& settings, const Version& running,
                                              std::string_view product);
  // The offered package downloaded and verified, in its scratch folder; owned
  // by the caller until given to `install` or `discard`.
  Result<StagedPackage*> (*download_and_verify)(const UpdateOffer& offer);
  void (*discard)(StagedPackage* package);
  // Takes PACKAGE (verified) whether or not it succeeds.
  Result<void> (*install)(StagedPackage* package, const std::filesystem::path& executable_path);
  // Differential where the offer and the package kind allow it; REPORT (when
  // set) is told how it goes, on the calling thread.
  Result<void> (*download_and_install)(const UpdateOffer& offer, const ProgressReport& report);
  // On the application's exit path: removes what packages are staged and
  // not being installed, and stages no more.
  void (*abandon)();
};

// The one symbol the module exports (extern "C"): the functions for a loader
// of build BUILD_ID, with the state the program captured at its start; null
// when the module was built for another interface.
inline constexpr const char* entry_symbol = "quorvel_update_client";
using Entry = const Functions* (*)(std::string_view build_id, const StartState& state);

}  // namespace quorvel::update::module
