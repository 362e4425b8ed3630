#include "update/download.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/fd.hpp"
#include "update/delta/assemble.hpp"
#include "update/http.hpp"
#include "update/log.hpp"
#include "update/minisign.hpp"

namespace quorvel::update {
namespace {

// Feeds the package to the signature check on a thread of its own while the
// body is still arriving: hashing is as slow as receiving, so doing both on
// one thread would nearly double the time. It reads back what was written,
// a slice at a time, from the file (the page cache, in practice).
class BackgroundHash {
 public:
  BackgroundHash(SignatureCheck& check, int fd) : check_(check), fd_(fd), worker_([this] { run(); }) {}
  ~BackgroundHash() { finish(); }
  BackgroundHash(const BackgroundHash&) = delete;
  BackgroundHash& operator=(const BackgroundHash&) = delete;

  // SIZE bytes of the file are written.
  void written(std::uint64_t size) {
    bool wake = false;
    {
      std::lock_guard lock(state_lock_);
      // The worker takes whole slices; waking it for every small chunk would
      // cost more than the hashing saves.
      wake = size / slice != published_ / slice;
      published_ = size;
    }
    if (wake) wake_.notify_one();
  }

  // Waits until every written byte is hashed; a read failure is reported.
  Result<void> finish() {
    if (worker_.joinable()) {
      {
        std::lock_guard lock(state_lock_);
        done_ = true;
      }
      wake_.notify_one();
      worker_.join();
    }
    if (read_error_) return fail(*read_error_);
    return {};
  }

 private:
  static constexpr std::size_t slice = std::size_t{1} << 20;

  void run() {
    std::vector<std::uint8_t> buffer(slice);
    std::uint64_t hashed = 0;
    for (;;) {
      std::uint64_t end = 0;
      {
        std::unique_lock lock(state_lock_);
        wake_.wait(lock, [&] { return published_ - hashed >= slice || done_; });
        if (published_ == hashed) return;
        end = std::min<std::uint64_t>(published_, hashed + slice);
      }
      const auto want = static_cast<std::size_t>(end - hashed);
      const ssize_t got = ::pread(fd_, buffer.data(), want, static_cast<off_t>(hashed));
      if (got <= 0) {
        if (got < 0 && errno == EINTR) continue;
        read_error_ = got < 0 ? os_error("cannot read the downloaded package back", errno)
                              : Error{"cannot read the downloaded package back: it is shorter than written"};
        return;
      }
      check_.update({buffer.data(), static_cast<std::size_t>(got)});
      hashed += static_cast<std::uint64_t>(got);
    }
  }

  SignatureCheck& check_;
  const int fd_;
  std::mutex state_lock_;
  std::condition_variable wake_;
  std::uint64_t published_ = 0;
  bool done_ = false;
  std::optional<Error> read_error_;
  std::thread worker_;  // last: starts once everything above exists
};

// The package file mapped read-only, for a legacy ("Ed") signature, which
// covers the bytes themselves and so needs them all at once.
class MappedPackage {
 public:
  MappedPackage(int fd, std::uint64_t size) : size_(static_cast<std::size_t>(size)) {
    if (size_ == 0) return;
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) data_ = static_cast<const std::uint8_t*>(p);
  }
  ~MappedPackage() {
    if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  }
  MappedPackage(const MappedPackage&) = delete;
  MappedPackage& operator=(const MappedPackage&) = delete;
  bool failed() const { return size_ > 0 && !data_; }
  std::span<const std::uint8_t> bytes() const { return {data_, data_ ? size_ : 0}; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_;
};

// The offer's request settings for the package: no time-out, and an Accept
// header unless the caller gave one.
RequestOptions package_request(const UpdateOffer& offer) {
  RequestOptions options = offer.request;
  options.timeout.reset();
  if (!has_header(options.headers, "Accept")) options.headers.emplace_back("Accept", "application/octet-stream");
  return options;
}

// The signature check of a staged package once every byte is written and
// HASHED (the hashing worker's result).
Result<void> verify_staged(SignatureCheck& signature, Result<void> hashed, const StagedPackage& package,
                           const UpdateOffer& offer) {
  TRY(std::move(hashed));
  if (signature.needs_whole_package()) {
    const MappedPackage whole(package.fd(), package.size());
    if (whole.failed()) return fail(os_error("cannot read the downloaded package back", errno));
    TRY(signature.finish(whole.bytes()));
  } else {
    TRY(signature.finish({}));
  }
  // An old package with its genuine signature, offered as a newer version,
  // is refused when its signature names its own version.
  return check_signed_version(signature.trusted_comment(), offer.version);
}

// The package assembled from OLD_FILE's chunks and range requests into
// PACKAGE, hashed as it is written, then verified. FETCHED counts the body
// bytes received, whatever the outcome.
Result<void> differential_package(StagedPackage& package, const UpdateOffer& offer,
                                  const std::filesystem::path& old_file, const ProgressFn& on_chunk,
                                  std::uint64_t ceiling, std::uint64_t& fetched) {
  base::UniqueFd old(::open(old_file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!old.valid()) return fail(os_error(old_file.string(), errno));
  auto signature = SignatureCheck::prepare(offer.settings.pubkey, offer.signature);
  TRY(signature.readable());
  BackgroundHash hashing(signature, package.fd());

  delta::DeltaOutput output;
  output.ceiling = ceiling;
  output.on_size = [&](std::uint64_t total) -> Result<void> {
    if (total > ceiling) return fail("the package's size of " + std::to_string(total) + " bytes is above the ceiling");
    return package.reserve(total);
  };
  output.on_bytes = [&](std::span<const std::uint8_t> bytes) -> Result<void> {
    if (bytes.size() > ceiling - package.size())
      return fail("the package grew past the ceiling of " + std::to_string(ceiling) + " bytes");
    TRY(package.append(bytes));
    hashing.written(package.size());
    return {};
  };
  std::optional<std::uint64_t> total;
  output.on_network = [&](std::size_t received) {
    fetched += received;
    if (on_chunk) on_chunk(received, total);
  };
  output.on_plan = [&](std::uint64_t range_bytes) {
    total = fetched + range_bytes;
    if (on_chunk) on_chunk(0, total);
  };
  auto assembled =
      delta::fetch_differential(offer.download_url, *offer.chunks_url, offer.regions_url, package_request(offer),
                                                old.get(), output);
  auto hashed = hashing.finish();
  TRY(std::move(assembled));
  return verify_staged(signature, std::move(hashed), package, offer);
}

}  // namespace

Result<StagedPackage> download_differential_and_verify(const UpdateOffer& offer, const std::filesystem::path& old_file,
                                                       ProgressFn on_chunk, std::function<void()> on_finish,
                                                       std::uint64_t ceiling) {
  auto package = TRY(StagedPackage::create(offer.kind, offer.executable_path));
  TRY(download_differential_into(package, offer, old_file, std::move(on_chunk), std::move(on_finish), ceiling));
  return package;
}

Result<void> download_differential_into(StagedPackage& package, const UpdateOffer& offer,
                                        const std::filesystem::path& old_file, ProgressFn on_chunk,
                                        std::function<void()> on_finish, std::uint64_t ceiling) {
  std::uint64_t fetched = 0;
  if (offer.chunks_url) {
    // Any failure of the differential path only costs what it fetched.
    auto assembled = differential_package(package, offer, old_file, on_chunk, ceiling, fetched);
    if (assembled) {
      if (on_finish) on_finish();
      return {};
    }
    log_event("the differential download fell back to the whole package: " + assembled.error().message);
    TRY(package.clear());
  }
  if (fetched == 0 || !on_chunk)
    return download_into(package, offer, std::move(on_chunk), std::move(on_finish), ceiling);
  ProgressFn after = [fetched, on_chunk = std::move(on_chunk)](std::size_t chunk, std::optional<std::uint64_t> total) {
    on_chunk(chunk, total ? std::optional(fetched + *total) : std::nullopt);
  };
  return download_into(package, offer, std::move(after), std::move(on_finish), ceiling);
}

Result<StagedPackage> download_and_verify(const UpdateOffer& offer, ProgressFn on_chunk,
                                          std::function<void()> on_finish, std::uint64_t ceiling) {
  auto package = TRY(StagedPackage::create(offer.kind, offer.executable_path));
  TRY(download_into(package, offer, std::move(on_chunk), std::move(on_finish), ceiling));
  return package;
}

Result<void> download_into(StagedPackage& package, const UpdateOffer& offer, ProgressFn on_chunk,
                           std::function<void()> on_finish, std::uint64_t ceiling) {
  const RequestOptions options = package_request(offer);

  // Prepared before the request, so that a signature that cannot be decoded,
  // or was made with another key, fails before any byte is fetched, and a
  // prehashed one is hashed while the body arrives.
  auto signature = SignatureCheck::prepare(offer.settings.pubkey, offer.signature);
  TRY(signature.readable());
  auto too_large = [&](std::uint64_t size) {
    return Error{"the package's declared size of " + std::to_string(size) + " bytes is above the ceiling of " +
                 std::to_string(ceiling) + " bytes"};
  };
  std::optional<std::uint64_t> total;
  long status = 0;
  std::optional<Error> refused;  // the body would pass its ceiling
  std::uint64_t received = 0;

  BackgroundHash hashing(signature, package.fd());

  ResponseHandlers handlers;
  handlers.on_head = [&](const ResponseHead& head) {
    status = head.status;
    if (status < 200 || status > 299) return false;
    total = head.content_length();
    if (total && *total > ceiling) {
      refused = too_large(*total);
      return false;
    }
    if (total) {
      if (auto room = package.reserve(*total); !room) {
        refused = std::move(room.error());
        return false;
      }
    }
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
    TRY(package.append(chunk));
    hashing.written(package.size());
    return {};
  };

  auto response = get(offer.download_url, options, handlers);
  auto hashed = hashing.finish();
  if (refused) return fail(std::move(*refused));
  TRY(std::move(response));
  if (status < 200 || status > 299)
    return fail("`Download request failed with status: " + std::to_string(status) + " " +
                std::string(reason_phrase(status)) + "`");
  if (on_finish) on_finish();
  return verify_staged(signature, std::move(hashed), package, offer);
}

Result<void> verify_package(const StagedPackage& package, const UpdateOffer& offer) {
  auto signature = SignatureCheck::prepare(offer.settings.pubkey, offer.signature);
  TRY(signature.readable());
  Result<void> hashed;
  if (!signature.needs_whole_package()) {
    std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
    for (std::uint64_t at = 0; at < package.size();) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), package.size() - at));
      const ssize_t got = ::pread(package.fd(), buffer.data(), want, static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        hashed = got < 0 ? fail(os_error("cannot read the downloaded package back", errno))
                         : fail("cannot read the downloaded package back: it is shorter than written");
        break;
      }
      signature.update({buffer.data(), static_cast<std::size_t>(got)});
      at += static_cast<std::uint64_t>(got);
    }
  }
  return verify_staged(signature, std::move(hashed), package, offer);
}

}  // namespace quorvel::update
