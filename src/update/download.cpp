#include "update/download.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "update/http.hpp"
#include "update/minisign.hpp"

namespace quorvel::update {
namespace {

std::size_t page_size() {
  static const std::size_t size = [] {
    long n = sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<std::size_t>(n) : std::size_t{4096};
  }();
  return size;
}

std::size_t round_to_pages(std::size_t n) {
  const std::size_t page = page_size();
  return (n + page - 1) / page * page;
}

// Feeds the package to the signature check on a thread of its own while the
// body is still arriving: hashing is as slow as receiving, so doing both on
// one thread would nearly double the time.
class BackgroundHash {
 public:
  BackgroundHash(SignatureCheck& check, PackageBuffer& package)
      : check_(check), package_(package), worker_([this] { run(); }) {}
  ~BackgroundHash() { finish(); }
  BackgroundHash(const BackgroundHash&) = delete;
  BackgroundHash& operator=(const BackgroundHash&) = delete;

  Result<void> append(std::span<const std::uint8_t> chunk) {
    if (chunk.size() > package_.capacity() - package_.size()) {
      // Growing may move the bytes: not while the worker reads them.
      std::lock_guard moving(bytes_lock_);
      TRY(package_.append(chunk));
    } else {
      TRY(package_.append(chunk));  // the worker never reads past `published_`
    }
    // The worker takes whole slices; waking it for every small chunk would
    // cost more than the hashing saves.
    bool wake = false;
    {
      std::lock_guard lock(state_lock_);
      wake = package_.size() / slice != published_ / slice;
      published_ = package_.size();
    }
    if (wake) wake_.notify_one();
    return {};
  }

  // Waits until every published byte is hashed.
  void finish() {
    if (!worker_.joinable()) return;
    {
      std::lock_guard lock(state_lock_);
      done_ = true;
    }
    wake_.notify_one();
    worker_.join();
  }

 private:
  static constexpr std::size_t slice = std::size_t{1} << 20;

  void run() {
    std::size_t hashed = 0;
    for (;;) {
      std::size_t end = 0;
      {
        std::unique_lock lock(state_lock_);
        wake_.wait(lock, [&] { return published_ - hashed >= slice || done_; });
        if (published_ == hashed) return;
        end = std::min(published_, hashed + slice);
      }
      std::lock_guard reading(bytes_lock_);
      check_.update({package_.data() + hashed, end - hashed});
      hashed = end;
    }
  }

  SignatureCheck& check_;
  PackageBuffer& package_;
  std::mutex bytes_lock_;  // held while the worker reads, and while the bytes move
  std::mutex state_lock_;
  std::condition_variable wake_;
  std::size_t published_ = 0;
  bool done_ = false;
  std::thread worker_;  // last: starts once everything above exists
};

}  // namespace

PackageBuffer::PackageBuffer(PackageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

PackageBuffer& PackageBuffer::operator=(PackageBuffer&& other) noexcept {
  if (this != &other) {
    PackageBuffer gone(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

PackageBuffer::~PackageBuffer() {
  if (data_) munmap(data_, capacity_);
}

Result<void> PackageBuffer::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return {};
  const std::size_t mapped = round_to_pages(capacity);
  if (mapped < capacity) return fail("package too large for memory");
  void* block = data_ ? mremap(data_, capacity_, mapped, MREMAP_MAYMOVE)
                      : mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return fail("cannot hold the package in memory: " + std::string(std::strerror(errno)));
  // Huge pages where the system allows them: a page fault per 4 KiB of a
  // package costs as much as receiving it.
  (void)madvise(block, mapped, MADV_HUGEPAGE);
  data_ = static_cast<std::uint8_t*>(block);
  capacity_ = mapped;
  return {};
}

Result<void> PackageBuffer::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  if (bytes.size() > capacity_ - size_) {
    // Doubling costs only address space: untouched pages take no memory, and
    // remapping moves page tables, not bytes.
    const std::size_t needed = size_ + bytes.size();
    if (needed < size_) return fail("package too large for memory");
    std::size_t grown = std::max(needed, capacity_ > 0 ? capacity_ * 2 : std::size_t{1} << 20);
    if (grown < capacity_) grown = needed;
    TRY(reserve(grown));
  }
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  return {};
}

Result<PackageBuffer> download_and_verify(const UpdateOffer& offer, ProgressFn on_chunk,
                                          std::function<void()> on_finish, std::uint64_t ceiling) {
  RequestOptions options = offer.request;
  options.timeout.reset();
  if (!has_header(options.headers, "Accept")) options.headers.emplace_back("Accept", "application/octet-stream");

  // Prepared before the request, so that a signature that cannot be decoded,
  // or was made with another key, fails before any byte is fetched, and a
  // prehashed one is hashed while the body arrives.
  auto signature = SignatureCheck::prepare(offer.settings.pubkey, offer.signature);
  TRY(signature.readable());
  auto too_large = [&](std::uint64_t size) {
    return Error{"the package's declared size of " + std::to_string(size) + " bytes is above the ceiling of " +
                 std::to_string(ceiling) + " bytes"};
  };
  PackageBuffer package;
  std::optional<std::uint64_t> total;
  long status = 0;
  std::optional<Error> refused;  // the body would pass its ceiling
  std::uint64_t received = 0;

  BackgroundHash hashing(signature, package);

  ResponseHandlers handlers;
  handlers.on_head = [&](const ResponseHead& head) {
    status = head.status;
    if (status < 200 || status > 299) return false;
    total = head.content_length();
    if (total && *total > ceiling) {
      refused = too_large(*total);
      return false;
    }
    // The declared length is only a hint for memory: a failed reservation
    // just means growing as the bytes come.
    if (total && *total <= SIZE_MAX) (void)package.reserve(static_cast<std::size_t>(*total));
    return true;
  };
  handlers.on_body = [&](std::span<const std::uint8_t> chunk) -> Result<void> {
    const std::uint64_t limit = total.value_or(ceiling);
    if (chunk.size() > limit - received) {
      refused = total ? Error{"the package body is longer than its declared " + std::to_string(*total) + " bytes"}
                      : Error{"the package body grew past the ceiling of " + std::to_string(ceiling) + " bytes"};
      return fail(*refused);
    }
    received += chunk.size();
    if (on_chunk) on_chunk(chunk.size(), total);
    return hashing.append(chunk);
  };

  auto response = get(offer.download_url, options, handlers);
  hashing.finish();
  if (refused) return fail(std::move(*refused));
  TRY(std::move(response));
  if (status < 200 || status > 299)
    return fail("`Download request failed with status: " + std::to_string(status) + " " +
                std::string(reason_phrase(status)) + "`");
  if (on_finish) on_finish();
  TRY(signature.finish(package.bytes()));
  // An old package with its genuine signature, offered as a newer version,
  // is refused when its signature names its own version.
  TRY(check_signed_version(signature.trusted_comment(), offer.version));
  return package;
}

}  // namespace quorvel::update
