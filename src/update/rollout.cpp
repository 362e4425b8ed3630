/*
 * Decides from local data whether this machine is offered a version. offered_in_rollout settles
 * shares of 0 and 100 at once; otherwise it takes the first valid identity from the files, hashes
 * it with product and version into a bucket and compares that with the share.
 */
#include "update/rollout.hpp"

#include <sodium.h>

#include <array>
#include <fstream>

namespace quorvel::update {
namespace {

constexpr std::size_t machine_id_length = 32;

std::optional<std::string> machine_id_in(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte for the newline and one to expose longer content: 32 digits and a newline read as 33
  // bytes and pass, while 33 digits and a newline fill all 34 and fail the length check.
  std::array<char, machine_id_length + 2> buffer{};
  in.read(buffer.data(), buffer.size());
  std::string text(buffer.data(), static_cast<std::size_t>(in.gcount()));
  if (text.ends_with('\n')) text.pop_back();
  if (text.size() != machine_id_length) return std::nullopt;
  for (char& c : text) {
    // Folded to lower case so that the same identity hashes to the same bucket however it was
    // written.
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return text;
}

}  // namespace

std::vector<std::filesystem::path> default_machine_id_files() {
  return {"/etc/machine-id", "/var/lib/dbus/machine-id"};
}

std::optional<std::string> read_machine_id(std::span<const std::filesystem::path> files) {
  for (const auto& file : files)
    if (auto id = machine_id_in(file)) return id;
  return std::nullopt;
}

unsigned rollout_bucket(std::string_view machine_id, std::string_view product, std::string_view version) {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  // BLAKE2b-512 of the fields, each ended by a NUL (none of them holds one);
  // the digest's first eight bytes, little-endian, modulo 100.
  crypto_generichash_blake2b_state state{};
  crypto_generichash_blake2b_init(&state, nullptr, 0, crypto_generichash_blake2b_BYTES_MAX);
  for (std::string_view field : {std::string_view("quorvel rollout"), machine_id, product, version}) {
    crypto_generichash_blake2b_update(&state, reinterpret_cast<const unsigned char*>(field.data()), field.size());
    crypto_generichash_blake2b_update(&state, reinterpret_cast<const unsigned char*>(""), 1);
  }
  std::array<unsigned char, crypto_generichash_blake2b_BYTES_MAX> digest{};
  crypto_generichash_blake2b_final(&state, digest.data(), digest.size());
  std::uint64_t value = 0;
  // Starts at byte 7 so that byte 0 ends up lowest on any processor: a digest beginning 01 02 and
  // then six zero bytes gives 513, bucket 13.
  for (std::size_t i = 8; i-- > 0;) value = (value << 8) | digest[i];
  return static_cast<unsigned>(value % 100);
}

bool offered_in_rollout(unsigned percent, const RolloutIdentity& identity, std::string_view version) {
  if (percent >= 100) return true;
  if (percent == 0) return false;
  const auto machine_id = read_machine_id(identity.machine_id_files);
  // Bucket 13 is offered the version at 14 percent but not at 13, and stays included as the share
  // grows.
  return machine_id && rollout_bucket(*machine_id, identity.product, version) < percent;
}

}  // namespace quorvel::update
