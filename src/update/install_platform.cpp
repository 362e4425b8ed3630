// Whether a verified package is the right kind for this installation. A
// genuine signature says who made a package, not which machine it is for:
// an AppImage for another architecture, put in place, would never start
// again, so what the package itself says is read before anything is changed.

#include <archive.h>
#include <archive_entry.h>
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ascii.hpp"
#include "base/fd.hpp"
#include "update/install_detail.hpp"

namespace quorvel::update::install_detail {
namespace fs = std::filesystem;

namespace {

// The architecture names of this build as Debian and RPM spell them.
struct ArchNames {
  // A single name, left empty for an architecture the list below doesn't know.
  std::string_view deb;
  // Several names may fit one machine; the first is the one shown in error messages.
  std::vector<std::string_view> rpm;
};

const ArchNames& this_arch() {
  // Built on the first call and shared from then on, so references to it and views into it stay
  // valid.
  static const ArchNames names =
#if defined(__x86_64__) && defined(__LP64__)
      {"amd64", {"x86_64"}};
#elif defined(__aarch64__)
      {"arm64", {"aarch64"}};
#elif defined(__i386__)
      {"i386", {"i386", "i486", "i586", "i686"}};
#elif defined(__arm__) && defined(__ARM_PCS_VFP)
      {"armhf", {"armv7hl", "armhfp"}};
#elif defined(__arm__)
      {"armel", {"armv7l", "armv5tel"}};
#elif defined(__riscv) && __riscv_xlen == 64
      {"riscv64", {"riscv64"}};
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
      {"ppc64el", {"ppc64le"}};
#elif defined(__s390x__)
      {"s390x", {"s390x"}};
#elif defined(__loongarch64)
      {"loong64", {"loongarch64"}};
#else
      // Unknown here: only packages for every architecture qualify.
      {"", {}};
#endif
  return names;
}

std::string this_arch_text() {
  const auto& names = this_arch();
  // An empty list means an unknown architecture, so front() must not be reached in that case.
  return names.rpm.empty() ? std::string("this machine") : std::string(names.rpm.front());
}

// Reads at an absolute offset and leaves the descriptor's own position alone. A count below
// into.size() means the file ended early; that is not an error here, so callers compare the count
// with what they need.
Result<std::size_t> read_at(int fd, std::span<std::uint8_t> into, std::uint64_t offset, const fs::path& path) {
  std::size_t done = 0;
  while (done < into.size()) {
    const ssize_t n = ::pread(fd, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
    // A signal that interrupts the read is no failure: the same range is asked for again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error("cannot read", path, errno));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// --- AppImage ---------------------------------------------------------------

using Ident = std::array<std::uint8_t, sizeof(Elf64_Ehdr)>;

std::uint16_t machine_of(const Ident& head) {
  // e_machine is at the same offset in both classes.
  const unsigned lo = head[18], hi = head[19];
  // The file's own byte order decides which byte is the high one. A little-endian x86-64 program
  // holds 0x3E 0x00 here, giving (0x00 << 8) | 0x3E = 62.
  return static_cast<std::uint16_t>(head[EI_DATA] == ELFDATA2MSB ? (lo << 8) | hi : (hi << 8) | lo);
}

// The ELF identity of the running program: this machine's class, byte order
// and architecture, whatever it is.
const std::optional<Ident>& own_ident() {
  // Worked out once per process. A failure is remembered as well, so each later AppImage check is
  // refused too.
  static const std::optional<Ident> ident = []() -> std::optional<Ident> {
    base::UniqueFd self(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    Ident head{};
    if (!self.valid() || ::pread(self.get(), head.data(), head.size(), 0) != static_cast<ssize_t>(head.size()))
      return std::nullopt;
    return head;
  }();
  return ident;
}

}  // namespace

// Compares the package's header with that of the running program, not with a table, so it also
// works on architectures this_arch() has no name for; this_arch_text() serves just the messages.
Result<void> check_appimage_platform(int fd, const fs::path& path) {
  const std::string refused = "the package is not an AppImage for " + this_arch_text() + ": ";
  Ident head{};
  const std::size_t got = TRY(read_at(fd, head, 0, path));
  // The buffer has the size of the 64-bit header (64 bytes), but a file with just the 52 of the
  // 32-bit one passes. All bytes examined below lie under offset 20, so they have been read by
  // then.
  if (got < sizeof(Elf32_Ehdr) || std::memcmp(head.data(), ELFMAG, SELFMAG) != 0)
    return fail(refused + "it is not an ELF program");
  const auto& own = own_ident();
  if (!own) return fail(refused + "cannot read this program's own ELF header");
  if (head[EI_CLASS] != (*own)[EI_CLASS])
    return fail(refused + "it is a " + (head[EI_CLASS] == ELFCLASS64 ? "64" : "32") + "-bit program");
  // Byte order is settled before the machine numbers, so both are decoded the same way when they
  // are compared.
  if (head[EI_DATA] != (*own)[EI_DATA]) return fail(refused + "its byte order is another");
  if (machine_of(head) != machine_of(*own))
    return fail(refused + "it is built for another architecture (ELF machine " + std::to_string(machine_of(head)) +
                ", this one's is " + std::to_string(machine_of(*own)) + ")");
  if (head[8] != 'A' || head[9] != 'I' || head[10] != 0x02) return fail(refused + "it has no AppImage type-2 magic");
  return {};
}

namespace {

// --- deb --------------------------------------------------------------------

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// The current entry's content, up to LIMIT bytes; nullopt past that.
std::optional<std::vector<std::uint8_t>> entry_data(archive* a, std::size_t limit) {
  // LIMIT itself is still accepted. A read error and too much content both give nullopt, while an
  // entry without content gives an empty vector.
  std::vector<std::uint8_t> data;
  std::array<std::uint8_t, 1 << 14> buffer{};
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (n == 0) return data;
    // Tested before the insert, so the vector doesn't grow past LIMIT whatever size the archive
    // declares.
    if (data.size() + static_cast<std::size_t>(n) > limit) return std::nullopt;
    data.insert(data.end(), buffer.begin(), buffer.begin() + n);
  }
}

// The Architecture field of a control file's first paragraph.
std::optional<std::string> control_architecture(std::string_view control) {
  while (!control.empty()) {
    const auto end = control.find('\n');
    // On a last line without a newline, end is npos and substr takes all that is left; the next
    // statement then empties control, which ends the loop.
    std::string_view line = control.substr(0, end);
    control = end == std::string_view::npos ? std::string_view{} : control.substr(end + 1);
    // An empty line closes the first paragraph; fields after it don't count.
    if (line.empty()) break;
    const auto colon = line.find(':');
    // A line that starts with a space or tab continues the field before it, so "Architecture:"
    // inside a long description is not mistaken for the field.
    if (colon == std::string_view::npos || line[0] == ' ' || line[0] == '\t') continue;
    if (!base::equals_ignoring_ascii_case(line.substr(0, colon), "Architecture")) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
      value.remove_suffix(1);
    // Copied, because the view points into the caller's buffer. "Architecture: amd64\r" gives
    // "amd64"; a field without a value gives an empty string, not nullopt.
    return std::string(value);
  }
  return std::nullopt;
}

// A .deb is an ar archive whose control.tar member, compressed or not, is a tar archive holding
// the control file. The outer reader finds that member, which is unpacked into memory and opened
// by a second reader.
Result<std::string> deb_architecture(int fd, const fs::path& path) {
  constexpr std::size_t control_limit = std::size_t{16} << 20;
  const std::string unreadable = "the package's control information cannot be read";
  std::unique_ptr<archive, ArchiveFree> outer(archive_read_new());
  if (!outer) return fail(unreadable + ": out of memory");
  archive_read_support_format_ar(outer.get());
  // libarchive reads from the descriptor's current position, which earlier writes or reads may
  // have moved. The position is moved again by the reading here.
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail(os_error("cannot read", path, errno));
  if (archive_read_open_fd(outer.get(), fd, 1 << 16) != ARCHIVE_OK) return fail(unreadable);
  archive_entry* entry = nullptr;
  // Any status but ARCHIVE_OK, a warning included, ends the search, and the package is then
  // refused.
  while (archive_read_next_header(outer.get(), &entry) == ARCHIVE_OK) {
    const char* name = archive_entry_pathname(entry);
    // The prefix covers control.tar as well as names with a compression suffix, such as
    // control.tar.gz or control.tar.xz.
    if (!name || !std::string_view(name).starts_with("control.tar")) continue;
    auto tar = entry_data(outer.get(), control_limit);
    if (!tar) return fail(unreadable);
    // Declared after tar and so destroyed before it: the inner reader works directly on tar's
    // bytes.
    std::unique_ptr<archive, ArchiveFree> inner(archive_read_new());
    if (!inner) return fail(unreadable + ": out of memory");
    archive_read_support_filter_all(inner.get());
    archive_read_support_format_tar(inner.get());
    if (archive_read_open_memory(inner.get(), tar->data(), tar->size()) != ARCHIVE_OK) return fail(unreadable);
    // This reuses entry, so the outer entry and its name are gone from here on. That does no harm,
    // as every path below returns without going back to the outer loop.
    while (archive_read_next_header(inner.get(), &entry) == ARCHIVE_OK) {
      const std::string_view file = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
      if (file != "./control" && file != "control") continue;
      // The limit is applied again because it held for the compressed bytes before, and a small
      // member can expand to a very large file.
      auto control = entry_data(inner.get(), control_limit);
      if (!control) return fail(unreadable);
      auto arch = control_architecture({reinterpret_cast<const char*>(control->data()), control->size()});
      if (!arch) return fail("the package names no architecture");
      return *arch;
    }
    return fail(unreadable + ": no control file");
  }
  return fail(unreadable + ": no control archive");
}

// --- rpm --------------------------------------------------------------------

std::uint32_t be32(const std::uint8_t* p) {
  // Each byte is widened to unsigned before its shift, since a byte of 0x80 or more shifted by 24
  // wouldn't fit a signed int. The bytes 00 00 03 FE give 1022.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The ARCH tag of the main header, after the 96-byte lead and the signature
// header (padded to 8 bytes).
Result<std::string> rpm_architecture(int fd, const fs::path& path) {
  constexpr std::uint32_t tag_arch = 1022, type_string = 6;
  constexpr std::uint32_t entries_limit = 1 << 16, store_limit = 64u << 20;
  const std::string unreadable = "the package's header cannot be read";
  std::uint64_t offset = 96;
  // The first round steps over the signature header, the second reads the main one; both begin
  // with the same 16-byte introduction.
  for (int header = 0; header < 2; ++header) {
    std::array<std::uint8_t, 16> intro{};
    if (TRY(read_at(fd, intro, offset, path)) != intro.size()) return fail(unreadable);
    if (intro[0] != 0x8E || intro[1] != 0xAD || intro[2] != 0xE8 || intro[3] != 0x01) return fail(unreadable);
    const std::uint32_t count = be32(&intro[8]), store_size = be32(&intro[12]);
    // Both numbers come from the file, so they are bounded before anything is allocated: at most 1
    // MiB for the index and 64 MiB for the store.
    if (count > entries_limit || store_size > store_limit) return fail(unreadable);
    const std::uint64_t size = 16 + std::uint64_t{count} * 16 + store_size;
    if (header == 0) {
      // With 5 entries and a store of 100 bytes, size is 16 + 80 + 100 = 196, rounded up to 200,
      // so the main header is looked for at 96 + 200 = 296.
      offset += (size + 7) / 8 * 8;
      continue;
    }
    std::vector<std::uint8_t> index(std::size_t{count} * 16);
    std::vector<std::uint8_t> store(store_size);
    if (TRY(read_at(fd, index, offset + 16, path)) != index.size()) return fail(unreadable);
    if (TRY(read_at(fd, store, offset + 16 + index.size(), path)) != store.size()) return fail(unreadable);
    // Each index entry is four big-endian 32-bit numbers: tag, type, offset into the store, and
    // count. The first entry with the wanted tag decides.
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* e = &index[i * 16];
      if (be32(e) != tag_arch) continue;
      const std::uint32_t at = be32(e + 8);
      // The offset must lie inside the store before a pointer is formed from it; with an empty
      // store every offset is refused.
      if (be32(e + 4) != type_string || at >= store.size()) return fail(unreadable);
      const auto* begin = reinterpret_cast<const char*>(store.data() + at);
      const auto length = ::strnlen(begin, store.size() - at);
      // Reaching the end of the store means the string has no terminator. With 10 bytes, an offset
      // of 6 and no zero byte after it, length is 4 and 6 + 4 == 10, so the header is refused.
      if (at + length == store.size()) return fail(unreadable);
      return std::string(begin, length);
    }
    return fail("the package names no architecture");
  }
  return fail(unreadable);
}

}  // namespace

Result<void> check_package_platform(PackageKind kind, int fd, const fs::path& path) {
  const auto& names = this_arch();
  if (kind == PackageKind::deb) {
    const std::string arch = TRY(deb_architecture(fd, path));
    // The emptiness test matters on an unknown architecture: without it, a package whose
    // Architecture field is empty would equal the empty name and be accepted.
    if (arch == "all" || (!names.deb.empty() && arch == names.deb)) return {};
    return fail("the package is for architecture " + arch + ", not this machine's " +
                (names.deb.empty() ? std::string("(unknown)") : std::string(names.deb)));
  }
  if (kind == PackageKind::rpm) {
    const std::string arch = TRY(rpm_architecture(fd, path));
    if (arch == "noarch") return {};
    // One match is enough: a 32-bit x86 build takes i386 as well as i686. With no names known the
    // loop does nothing, and anything but noarch is refused.
    for (std::string_view own : names.rpm)
      if (arch == own) return {};
    return fail("the package is for architecture " + arch + ", not this machine's " + this_arch_text());
  }
  return {};
}

}  // namespace quorvel::update::install_detail
