/*
 * Turns paths and the configuration into the inputs that subcommands work on, with failures handed
 * back as results that fail_with can print. verified_package joins the other pieces: it settles
 * the key, encodes the signature file, maps the package and returns the mapping only if the
 * signature verifies.
 */
#include "inputs.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include "base/fd.hpp"
#include "config/app_config.hpp"
#include "update/minisign.hpp"

namespace quorvel::update_tool {

// The descriptor closes on return, but a mapping stays valid without it; only munmap in the
// destructor ends it.
Result<MappedFile> MappedFile::open(const std::string& path) {
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(os_error(path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error(path, errno));
  MappedFile file;
  const auto size = static_cast<std::size_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file keeps a null pointer and size 0, and bytes()
  // is then an empty span.
  if (size > 0) {
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (p == MAP_FAILED) return fail(os_error(path, errno));
    // One pass from start to end: read ahead.
    ::madvise(p, size, MADV_SEQUENTIAL);
    file.data_ = p;
    file.size_ = size;
  }
  return file;
}

// The source is left null and empty, so just one of the two objects unmaps the memory.
MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

Result<std::string> signature_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(os_error(path, errno));
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(path + ": cannot be read");
  return update::encode_base64(bytes);
}

Result<std::string> built_in_pubkey() {
  const auto services = config::service_settings();
  const auto it = services.find("updater");
  if (it == services.end() || !it->second.contains("pubkey") || !it->second["pubkey"].is_string())
    return fail("no built-in update public key; pass --pubkey");
  return it->second["pubkey"].get<std::string>();
}

Result<MappedFile> verified_package(const std::string& package_path, const std::string& signature_path,
                                           const std::optional<std::string>& pubkey) {
  // The built-in key is looked up only when none was given, so a program without one still works
  // with --pubkey.
  const auto key = pubkey ? *pubkey : TRY(built_in_pubkey());
  const auto signature = TRY(signature_text(signature_path));
  auto package = TRY(MappedFile::open(package_path));
  TRY(update::verify(package.bytes(), key, signature));
  return package;
}

int fail_with(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

}  // namespace quorvel::update_tool
