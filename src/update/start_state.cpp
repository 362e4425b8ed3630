/*
 * Gathers, in one plain value, what the update client needs to know of the program's environment,
 * package and certificates.
 */
#include "update/start_state.hpp"

#include <system_error>
#include <utility>

#include "base/env.hpp"
#include "base/start.hpp"
#include "update/marker.hpp"

namespace quorvel::update {
namespace {

// The first place of the wanted type wins. status() follows links, so a link to a bundle counts; a
// place that cannot be examined is passed over like a missing one.
template <std::size_t N>
std::optional<std::filesystem::path> first_existing(const std::array<std::string_view, N>& places, bool directory) {
  for (std::string_view place : places) {
    std::error_code ec;
    const auto status = std::filesystem::status(place, ec);
    if (!ec && (directory ? std::filesystem::is_directory(status) : std::filesystem::is_regular_file(status)))
      return std::filesystem::path(place);
  }
  return std::nullopt;
}

}  // namespace

CertificateStore certificate_store_named(std::optional<std::string> file, std::optional<std::string> directory) {
  CertificateStore store;
  // A given value is taken as it stands, even if nothing exists there; the search is only for an
  // unset one.
  if (file) store.file = std::move(*file);
  else store.file = first_existing(certificate_bundle_places, false);
  if (directory) store.directory = std::move(*directory);
  else store.directory = first_existing(certificate_directory_places, true);
  return store;
}

StartState capture_start_state() {
  const auto log = base::env("QUORVEL_UPDATE_LOG");
  // Unset, empty and "0" leave the log off; any other value, even "false", turns it on.
  return {.certificates = certificate_store_named(base::env("SSL_CERT_FILE"), base::env("SSL_CERT_DIR")),
          .program_file = base::start_snapshot().program_file(),
          .kind = package_kind(),
          .log = log && !log->empty() && *log != "0"};
}

}  // namespace quorvel::update
