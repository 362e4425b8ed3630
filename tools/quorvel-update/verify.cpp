// verify: checks a package against its minisign signature file exactly as the
// shell checks a downloaded update.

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
#include <vector>

#include "commands.hpp"
#include "config/app_config.hpp"
#include "update/error.hpp"
#include "update/minisign.hpp"

namespace quorvel::update_tool {
namespace {

// The package, mapped read-only: one pass over it without a copy.
class MappedFile {
 public:
  static update::Result<MappedFile> open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return update::fail(path + ": " + std::strerror(errno));
    MappedFile file;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int e = errno;
      ::close(fd);
      return update::fail(path + ": " + std::strerror(e));
    }
    file.size_ = static_cast<std::size_t>(st.st_size);
    if (file.size_ > 0) {
      void* p = ::mmap(nullptr, file.size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) {
        const int e = errno;
        ::close(fd);
        return update::fail(path + ": " + std::strerror(e));
      }
      ::madvise(p, file.size_, MADV_SEQUENTIAL);
      file.data_ = p;
    }
    ::close(fd);
    return file;
  }
  MappedFile(MappedFile&& other) noexcept : data_(std::exchange(other.data_, nullptr)), size_(other.size_) {}
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile() {
    if (data_) ::munmap(data_, size_);
  }
  std::span<const std::uint8_t> bytes() const { return {static_cast<const std::uint8_t*>(data_), data_ ? size_ : 0}; }

 private:
  MappedFile() = default;
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

std::optional<std::vector<std::uint8_t>> read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

int fail_with(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

int run_verify(std::span<const std::string> args) {
  std::vector<std::string> positional;
  std::optional<std::string> pubkey;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--pubkey") {
      if (i + 1 >= args.size() || pubkey) return usage_error();
      pubkey = args[++i];
    } else if (args[i].starts_with("--")) {
      return usage_error();
    } else {
      positional.push_back(args[i]);
    }
  }
  if (positional.size() != 2) return usage_error();

  if (!pubkey) {
    const auto services = config::service_settings();
    const auto it = services.find("updater");
    if (it == services.end() || !it->second.contains("pubkey") || !it->second["pubkey"].is_string())
      return fail_with("no built-in update public key; pass --pubkey");
    pubkey = it->second["pubkey"].get<std::string>();
  }

  const auto signature_file = read_small_file(positional[1]);
  if (!signature_file) return fail_with(positional[1] + ": " + std::strerror(errno));
  auto package = MappedFile::open(positional[0]);
  if (!package) return fail_with(package.error().message);

  auto verified = update::verify(package->bytes(), *pubkey, update::encode_base64(*signature_file));
  if (!verified) return fail_with(verified.error().message);
  std::puts("Signature verified");
  return 0;
}

}  // namespace

QUORVEL_UPDATE_COMMAND(verify, "verify", "verify FILE SIGNATURE-FILE [--pubkey KEY]", run_verify);

}  // namespace quorvel::update_tool
