#pragma once
// What the update client takes from the program it serves, as the program
// was when it started: where the trusted certificates are, which file holds
// the program (the one an AppImage update replaces) and how it was packaged.
//
// A program that links the client (tools, tests) captures it during its own
// static initialisation (start_state.cpp). The shell loads the client as a
// module (update-client.so) and hands it the state it captured itself
// (module/entry.cpp): the module is loaded on a thread of its own, long after
// the start, when changing the environment is no longer safe and the
// executable may already have been replaced.

#include <filesystem>

#include "base/error.hpp"
#include "update/http.hpp"
#include "update/package_kind.hpp"

namespace quorvel::update {

struct StartState {
  CertificateStore certificates;
  Result<std::filesystem::path> program_file = fail("not captured");  // APPIMAGE, else the executable
  PackageKind kind = PackageKind::unknown;                             // the program's package-kind marker
};

const StartState& start_state();

}  // namespace quorvel::update
