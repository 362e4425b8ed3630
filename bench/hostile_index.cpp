// Benchmark driver: a chunk index that an endpoint could serve to make a
// client's differential update as large as the format lets it, against an
// old file the attacker has (old releases are public). One chunk of OLD is
// real, so the attempt goes past "nothing to reuse"; every other chunk and
// sub-chunk is made up. The index reads: its counts, sizes and lengths are
// all in range and add up.
// hostile-index KIND OLD-FILE INDEX-OUT PACKAGE-OUT
//   total-4g  the largest total the format takes (4 GiB), 16 KiB chunks of
//             256 sub-chunks each: 67 M sub-chunk records (537 MB)
//   ceiling   the same, below the client's 2 GiB ceiling: 33 M records
//   chunks    the most chunks a base can hold (8 MiB), every other one the
//             old file's, so that nearly every chunk is a piece of its own
// PACKAGE-OUT is made a sparse file of the index's total size.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "update/delta/chunk_index.hpp"
#include "update/delta/chunker.hpp"

namespace {

using namespace quorvel::update::delta;

class Writer {
 public:
  explicit Writer(const char* path) : out_(path, std::ios::binary | std::ios::trunc) {}
  void put(std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) buffer_.push_back(static_cast<char>(v >> (8 * i)));
    flush_if_full();
  }
  void put(const std::uint8_t* data, std::size_t size) {
    buffer_.insert(buffer_.end(), data, data + size);
    flush_if_full();
  }
  bool finish() {
    out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    out_.close();
    return !out_.fail();
  }

 private:
  void flush_if_full() {
    if (buffer_.size() < (std::size_t{1} << 20)) return;
    out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    buffer_.clear();
  }
  std::ofstream out_;
  std::vector<char> buffer_;
};

// A made-up digest: the counter's bytes.
template <std::size_t N>
std::array<std::uint8_t, N> made_up(std::uint64_t n) {
  std::array<std::uint8_t, N> digest{};
  std::memcpy(digest.data(), &n, std::min(N, sizeof n));
  digest[N - 1] = 0xa5;
  return digest;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage: hostile-index total-4g|ceiling|chunks OLD-FILE INDEX-OUT PACKAGE-OUT\n", stderr);
    return 2;
  }
  const std::string_view kind = argv[1];
  std::ifstream in(argv[2], std::ios::binary);
  const std::vector<std::uint8_t> old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (old.empty()) {
    std::fputs("the old file is empty or unreadable\n", stderr);
    return 1;
  }
  const ChunkParams params{1u << 10, 4u << 10, 16u << 10}, fine{64, 64, 64};
  const auto old_chunks = chunk_bytes(old, params);
  // The real chunk: the old file's first one, or its shortest (not its last)
  // where many copies must fit the ceiling.
  Chunk real = old_chunks.front();
  if (kind == "chunks")
    real = *std::min_element(old_chunks.begin(), old_chunks.end() - 1,
                             [](const Chunk& a, const Chunk& b) { return a.length < b.length; });
  const auto real_fine = fine_chunks(std::span(old).subspan(real.offset, real.length), 0, fine);

  // The chunks: REAL where copy is true, else a made-up one of LENGTH.
  struct Shape {
    std::uint64_t count;  // made-up chunks
    std::uint32_t length;
    bool alternate;  // REAL before each made-up chunk, not only the first
  };
  Shape shape{};
  if (kind == "total-4g") {
    shape = {(max_indexed_size - real.length) / params.max_size, params.max_size, false};
  } else if (kind == "ceiling") {
    shape = {((std::uint64_t{2} << 30) - real.length) / params.max_size, params.max_size, false};
  } else if (kind == "chunks") {
    shape = {((max_index_size - index_header_size) / index_record_size) / 2, params.min_size, true};
  } else {
    std::fputs("unknown kind\n", stderr);
    return 2;
  }
  const std::uint64_t reals = shape.alternate ? shape.count : 1;
  const std::uint32_t made_up_subs = shape.length / fine.max_size;
  const std::uint64_t chunks = reals + shape.count;
  const std::uint64_t subs = reals * real_fine.size() + shape.count * made_up_subs;
  const std::uint64_t total = reals * real.length + shape.count * shape.length;

  Writer out(argv[3]);
  out.put(reinterpret_cast<const std::uint8_t*>(index_magic.data()), index_magic.size());
  for (const std::uint64_t v : {std::uint64_t{index_version}, std::uint64_t{index_digest_blake2b_128},
                                std::uint64_t{index_chunker_gear}, std::uint64_t{params.min_size},
                                std::uint64_t{params.avg_size}, std::uint64_t{params.max_size}})
    out.put(v, 4);
  out.put(total, 8);
  out.put(chunks, 4);
  out.put(fine.min_size, 4);
  out.put(fine.avg_size, 4);
  out.put(fine.max_size, 4);
  out.put(subs, 4);
  out.put(0, 4);
  const auto real_record = [&] {
    out.put(real.length | static_cast<std::uint32_t>(real_fine.size() - 1) << 24, 4);
    out.put(real.digest.data(), real.digest.size());
  };
  for (std::uint64_t i = 0; i < shape.count; ++i) {
    if (i == 0 || shape.alternate) real_record();
    out.put(shape.length | (made_up_subs - 1) << 24, 4);
    const auto digest = made_up<digest_size>(i);
    out.put(digest.data(), digest.size());
  }
  std::uint64_t n = 0;
  for (std::uint64_t i = 0; i < shape.count; ++i) {
    if (i == 0 || shape.alternate)
      for (const auto& sub : real_fine) {
        out.put(sub.length, 2);
        out.put(sub.digest.data(), sub.digest.size());
      }
    for (std::uint32_t k = 0; k < made_up_subs; ++k) {
      out.put(fine.max_size, 2);
      const auto digest = made_up<fine_digest_size>(++n);
      out.put(digest.data(), digest.size());
    }
  }
  if (!out.finish()) {
    std::perror(argv[3]);
    return 1;
  }
  const int package = ::open(argv[4], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (package < 0 || ::ftruncate(package, static_cast<off_t>(total)) != 0) {
    std::perror(argv[4]);
    return 1;
  }
  ::close(package);
  std::printf("{\"total\":%llu,\"chunks\":%llu,\"sub_chunks\":%llu}\n", static_cast<unsigned long long>(total),
              static_cast<unsigned long long>(chunks), static_cast<unsigned long long>(subs));
  return 0;
}
