#pragma once
// What the update client takes from the program it serves, as the program
// was when it started: where the trusted certificates are, which file holds
// the program (the one an AppImage update replaces) and how it was packaged.
// It is a plain value, handed to the client; the process environment is left
// as the program found it, so that what the program starts (its server, a
// restart) inherits the user's environment and not ours.
//
// It is captured once, where a program starts, while it has its main thread
// only (capture_start_state()), and passed to the client explicitly: the
// shell captures it before the toolkit starts and hands it to its update
// helper with every request (service/update_helper.hpp), as the executable
// may be replaced later and the environment is no longer safe to read.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "update/http.hpp"
#include "update/package_kind.hpp"

namespace quorvel::update {

struct StartState {
  CertificateStore certificates;
  Result<std::filesystem::path> program_file = fail("not captured");  // APPIMAGE, else the executable
  PackageKind kind = PackageKind::unknown;                             // the program's package-kind marker
  bool log = false;  // QUORVEL_UPDATE_LOG was set (not empty, not 0): the update task's debug log (log.hpp)
};

// Reads the certificate store's variables, the program file and the package
// kind marker now.
StartState capture_start_state();

// Where Linux distributions keep the system's trusted certificates, each list
// in the order it is tried: a bundle file (Debian, Ubuntu, Arch, Gentoo;
// Fedora, RHEL 6; openSUSE; OpenELEC; CentOS, RHEL 7; Alpine) and a directory
// of hashed certificates (SLES; Fedora, RHEL).
inline constexpr std::array<std::string_view, 6> certificate_bundle_places = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};
inline constexpr std::array<std::string_view, 2> certificate_directory_places = {
    "/etc/ssl/certs",
    "/etc/pki/tls/certs",
};

// The store that SSL_CERT_FILE and SSL_CERT_DIR name (FILE and DIRECTORY,
// their values, nullopt when unset), each one that is unset being the first
// of its well-known places that exists, if any. Nothing is changed.
CertificateStore certificate_store_named(std::optional<std::string> file, std::optional<std::string> directory);

}  // namespace quorvel::update
