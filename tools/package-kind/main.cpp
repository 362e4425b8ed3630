// quorvel-package-kind FILE [deb|rpm|appimage]
// quorvel-package-kind --list
// With a kind word: rewrites the three code bytes after the marker prefix in
// FILE. Without: prints the kind word FILE carries. The prefix must occur
// exactly once, otherwise the file is left alone. --list prints the kind
// words it accepts (the Linux packages), one line, for make-packages.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"
#include "update/marker.hpp"

namespace {

using quorvel::update::marker_prefix;
using quorvel::update::marker_size;

int failure(const std::string& message) {
  std::fprintf(stderr, "quorvel-package-kind: %s\n", message.c_str());
  return 1;
}

// "deb rpm appimage", or joined by another separator.
std::string linux_words(std::string_view separator) {
  std::string words;
  for (const auto& entry : quorvel::update::package_kinds) {
    if (!entry.linux_package) continue;
    if (!words.empty()) words += separator;
    words += entry.word;
  }
  return words;
}

int usage() {
  std::fprintf(stderr, "usage: quorvel-package-kind FILE [%s]\n       quorvel-package-kind --list\n",
               linux_words("|").c_str());
  return 2;
}

bool read_all(int fd, std::vector<char>& out) {
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.insert(out.end(), buffer, buffer + n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) return usage();
  if (argc == 2 && std::string_view(argv[1]) == "--list") {
    std::printf("%s\n", linux_words(" ").c_str());
    return 0;
  }
  const std::string path = argv[1];
  std::string_view code;
  if (argc == 3) {
    const auto kind = quorvel::update::linux_package_kind(argv[2]);
    if (!kind) return usage();
    code = quorvel::update::code_of_kind(*kind);
  }

  const quorvel::base::UniqueFd file(::open(path.c_str(), argc == 3 ? O_RDWR : O_RDONLY));
  if (!file.valid()) return failure(quorvel::os_error(path, errno).message);
  std::vector<char> bytes;
  if (!read_all(file.get(), bytes)) return failure(quorvel::os_error(path, errno).message);

  const std::string_view all(bytes.data(), bytes.size());
  const auto at = all.find(marker_prefix);
  if (at == std::string_view::npos) return failure(path + ": no package kind marker found");
  if (all.find(marker_prefix, at + 1) != std::string_view::npos)
    return failure(path + ": the package kind marker prefix occurs more than once");
  if (at + marker_size > all.size()) return failure(path + ": the package kind marker is cut short");

  if (argc == 2) {
    const auto word = quorvel::update::kind_word(quorvel::update::kind_of_code(all.substr(at + marker_prefix.size(), 3)));
    std::printf("%.*s\n", static_cast<int>(word.size()), word.data());
    return 0;
  }
  const auto offset = static_cast<off_t>(at + marker_prefix.size());
  if (::pwrite(file.get(), code.data(), code.size(), offset) != static_cast<ssize_t>(code.size()))
    return failure(quorvel::os_error(path, errno).message);
  if (::fsync(file.get()) != 0) return failure(quorvel::os_error(path, errno).message);
  return 0;
}
