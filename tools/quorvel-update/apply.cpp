// apply: verifies a package exactly as a downloaded update is verified and
// only then installs it, as the shell would after an accepted update.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "commands.hpp"
#include "config/app_config.hpp"
#include "update/error.hpp"
#include "update/install.hpp"
#include "update/marker.hpp"
#include "update/minisign.hpp"

namespace quorvel::update_tool {
namespace {

// The package, mapped read-only, so it is in memory once as in the shell.
class MappedPackage {
 public:
  static update::Result<MappedPackage> open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return update::fail(path + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return update::fail(path + ": " + std::strerror(err));
    }
    MappedPackage package;
    package.size_ = static_cast<std::size_t>(st.st_size);
    if (package.size_ > 0) {
      void* p = ::mmap(nullptr, package.size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      if (p == MAP_FAILED) {
        const int err = errno;
        ::close(fd);
        return update::fail(path + ": " + std::strerror(err));
      }
      package.data_ = p;
    }
    ::close(fd);
    return package;
  }
  MappedPackage(MappedPackage&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MappedPackage& operator=(MappedPackage&&) = delete;
  ~MappedPackage() {
    if (data_) ::munmap(data_, size_);
  }
  std::span<const std::uint8_t> bytes() const { return {static_cast<const std::uint8_t*>(data_), data_ ? size_ : 0}; }

 private:
  MappedPackage() = default;
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

int fail_with(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

int run_apply(std::span<const std::string> args) {
  std::vector<std::string> positional;
  std::optional<std::string> executable, pubkey, kind_text;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::optional<std::string>* option = args[i] == "--executable" ? &executable
                                         : args[i] == "--pubkey"   ? &pubkey
                                         : args[i] == "--kind"     ? &kind_text
                                                                   : nullptr;
    if (option) {
      if (i + 1 >= args.size() || *option) return usage_error();
      *option = args[++i];
    } else if (args[i].starts_with("--")) {
      return usage_error();
    } else {
      positional.push_back(args[i]);
    }
  }
  if (positional.size() != 2 || !executable || executable->empty()) return usage_error();

  update::PackageKind kind = update::package_kind();
  if (kind_text) {
    if (*kind_text != "appimage" && *kind_text != "deb" && *kind_text != "rpm") return usage_error();
    kind = update::parse_kind_word(*kind_text);
  }

  if (!pubkey) {
    const auto services = config::service_settings();
    const auto it = services.find("updater");
    if (it == services.end() || !it->second.contains("pubkey") || !it->second["pubkey"].is_string())
      return fail_with("no built-in update public key; pass --pubkey");
    pubkey = it->second["pubkey"].get<std::string>();
  }

  std::ifstream signature_in(positional[1], std::ios::binary);
  if (!signature_in) return fail_with(positional[1] + ": " + std::strerror(errno));
  const std::vector<std::uint8_t> signature_file((std::istreambuf_iterator<char>(signature_in)),
                                                 std::istreambuf_iterator<char>());
  if (signature_in.bad()) return fail_with(positional[1] + ": cannot be read");

  auto package = MappedPackage::open(positional[0]);
  if (!package) return fail_with(package.error().message);

  // The offer carries the signature file as base64 text.
  if (auto verified = update::verify(package->bytes(), *pubkey, update::encode_base64(signature_file)); !verified)
    return fail_with(verified.error().message);
  if (auto installed = update::install(package->bytes(), *executable, kind); !installed)
    return fail_with(installed.error().message);
  std::printf("Installed %s\n", executable->c_str());
  return 0;
}

}  // namespace

QUORVEL_UPDATE_COMMAND(apply, "apply",
                       "apply PACKAGE SIGNATURE-FILE --executable PATH [--pubkey KEY] [--kind appimage|deb|rpm]",
                       run_apply);

}  // namespace quorvel::update_tool
