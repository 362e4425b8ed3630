#include "inputs.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include "config/app_config.hpp"
#include "update/minisign.hpp"

namespace quorvel::update_tool {

namespace {
update::Result<MappedFile> os_error(const std::string& path, int err) {
  return update::fail(path + ": " + std::strerror(err));
}
}  // namespace

update::Result<MappedFile> MappedFile::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return os_error(path, err);
  }
  MappedFile file;
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size > 0) {
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      const int err = errno;
      ::close(fd);
      return os_error(path, err);
    }
    // One pass from start to end: read ahead.
    ::madvise(p, size, MADV_SEQUENTIAL);
    file.data_ = p;
    file.size_ = size;
  }
  ::close(fd);
  return file;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

update::Result<std::string> signature_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return update::fail(path + ": " + std::strerror(errno));
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return update::fail(path + ": cannot be read");
  return update::encode_base64(bytes);
}

update::Result<std::string> built_in_pubkey() {
  const auto services = config::service_settings();
  const auto it = services.find("updater");
  if (it == services.end() || !it->second.contains("pubkey") || !it->second["pubkey"].is_string())
    return update::fail("no built-in update public key; pass --pubkey");
  return it->second["pubkey"].get<std::string>();
}

update::Result<MappedFile> verified_package(const std::string& package_path, const std::string& signature_path,
                                           const std::optional<std::string>& pubkey) {
  auto key = pubkey ? update::Result<std::string>(*pubkey) : built_in_pubkey();
  if (!key) return std::unexpected(std::move(key.error()));
  const auto signature = signature_text(signature_path);
  if (!signature) return std::unexpected(signature.error());
  auto package = MappedFile::open(package_path);
  if (!package) return package;
  if (auto verified = update::verify(package->bytes(), *key, *signature); !verified)
    return std::unexpected(std::move(verified.error()));
  return package;
}

int fail_with(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

}  // namespace quorvel::update_tool
