#include "update/start_state.hpp"

#include <cstdlib>

#include "base/env.hpp"
#include "base/start.hpp"
#include "update/marker.hpp"

namespace quorvel::update {
namespace {

// Each variable that is unset is set to Debian's place, so that processes
// started later inherit them; a value someone already chose stays.
CertificateStore default_certificate_store() {
  setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", 0);
  setenv("SSL_CERT_DIR", "/etc/ssl/certs", 0);
  CertificateStore store;
  if (auto file = base::env("SSL_CERT_FILE")) store.file = *file;
  if (auto dir = base::env("SSL_CERT_DIR")) store.directory = *dir;
  return store;
}

StartState capture() {
  return {.certificates = default_certificate_store(),
          .program_file = base::start_snapshot().program_file(),
          .kind = package_kind()};
}

// During static initialisation, while the process has only its main thread:
// glibc's setenv is not safe against a getenv on another thread, and GTK and
// WebKit start threads of their own.
[[maybe_unused]] const bool captured_before_main = (start_state(), true);

}  // namespace

const StartState& start_state() {
  static const StartState state = capture();
  return state;
}

}  // namespace quorvel::update
