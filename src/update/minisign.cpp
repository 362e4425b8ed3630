/*
 * Checks a minisign signature in stages that share one State object. prepare() decodes the key and
 * signature texts, checks their layout, algorithm and key id, and starts a hash for "ED"; update()
 * feeds that hash; finish() verifies the package signature and then the global signature. A
 * failure in prepare() is stored in State, after which update() does nothing and finish() returns
 * it. verify() runs the stages in one call; the other free functions deal with the trusted
 * comment, its version field and base64.
 */
#include "update/minisign.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include <sodium.h>

#include "base/utf8.hpp"
#include "update/semver.hpp"

namespace quorvel::update {
namespace {

constexpr std::string_view invalid_encoding = "Invalid encoding in minisign data";
constexpr std::string_view unsupported_algorithm = "This signature algorithm is not supported by this implementation";
constexpr std::string_view different_key = "The signature was created with a different key than the one provided";
constexpr std::string_view verification_failed = "The signature verification failed";
constexpr std::string_view trusted_prefix = "trusted comment: ";

// Two algorithm bytes, the 8-byte key id and the 32-byte public key: 2 + 8 + 32 = 42. The
// signature record ends in a 64-byte signature instead: 2 + 8 + 64 = 74.
constexpr std::size_t key_record_size = 42;
constexpr std::size_t signature_record_size = 74;
constexpr std::size_t key_id_size = 8;

bool sodium_ready() {
  // sodium_init() returns 1 when the library was already set up, hence >= 0. The static keeps the
  // first result, a failure included, for the life of the process.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Standard alphabet, "=" padding required, leftover bits zero, nothing else.
Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  // Room for the largest result plus slack: 56 characters get a 45-byte buffer for 42 decoded
  // bytes, and resize() below cuts it to the real length. Empty text decodes to zero bytes without
  // an error.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  const int rc = sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                                   sodium_base64_VARIANT_ORIGINAL);
  const auto stopped = static_cast<std::size_t>(end ? end - text.data() : 0);
  // Given an end pointer, sodium_base642bin() can return 0 and leave trailing characters unread,
  // so the stopping place is tested as well as the return code.
  if (rc != 0 || stopped != text.size()) {
    if (stopped < text.size() && text[stopped] != '=')
      return fail("invalid base64: unexpected character at offset " + std::to_string(stopped));
    if (text.size() % 4 != 0) return fail("invalid base64: the length is not a multiple of 4 (padding missing?)");
    return fail("invalid base64: wrong padding or non-zero trailing bits");
  }
  out.resize(length);
  return out;
}

// Lines end at LF; a CR right before the LF goes with it. The last line may
// lack its LF.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The lines are views into the text, which must outlive them. Blank lines keep their place, so
  // callers can use fixed indexes; a final LF adds no empty line after it.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

Result<std::string> decode_text(std::string_view b64) {
  const auto bytes = TRY(decode_base64(b64));
  if (!base::is_valid_utf8(std::span(bytes)))
    return fail("invalid UTF-8 after decoding `" + std::string(b64) + "`: it must be the base64 text of a signature file");
  return std::string(bytes.begin(), bytes.end());
}

std::optional<std::vector<std::uint8_t>> decode_record(std::string_view line, std::size_t size) {
  auto bytes = decode_base64(line);
  if (!bytes || bytes->size() != size) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

// What prepare() learned and finish() needs. The fields taken from the two texts are filled
// together, once the checks in read() have passed.
struct SignatureCheck::State {
  std::optional<Error> error;
  bool prehashed = false;
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  std::array<std::uint8_t, crypto_sign_BYTES> global_signature{};
  std::string trusted_comment;
  // libsodium's BLAKE2b picks a vectorised compression function at run time;
  // measured faster here than the crypto library's portable one.
  crypto_generichash_blake2b_state hash{};
  bool hashing = false;

  void read(std::string_view pubkey_b64, std::string_view signature_b64) {
    auto key_text = decode_text(pubkey_b64);
    if (!key_text) return set(key_text.error().message);
    const auto key_lines = split_lines(*key_text);
    if (key_lines.size() < 2) return set(invalid_encoding);
    const auto key = decode_record(key_lines[1], key_record_size);
    if (!key) return set(invalid_encoding);
    if ((*key)[0] != 'E' || ((*key)[1] != 'd' && (*key)[1] != 'D')) return set(unsupported_algorithm);

    auto signature_text = decode_text(signature_b64);
    if (!signature_text) return set(signature_text.error().message);
    const auto lines = split_lines(*signature_text);
    if (lines.size() < 4) return set(invalid_encoding);
    const auto record = decode_record(lines[1], signature_record_size);
    if (!record || !lines[2].starts_with(trusted_prefix)) return set(invalid_encoding);
    const auto global = decode_record(lines[3], crypto_sign_BYTES);
    if (!global) return set(invalid_encoding);
    if ((*record)[0] != 'E' || ((*record)[1] != 'd' && (*record)[1] != 'D')) return set(unsupported_algorithm);

    // Bytes 2 to 9 of both records hold the key id. A match proves nothing by itself; it lets a
    // wrong key get a clearer message than a failed verification in finish() would give.
    if (!std::equal(record->begin() + 2, record->begin() + 2 + key_id_size, key->begin() + 2)) return set(different_key);

    // The signature's letter decides the mode; the key's letter may be either and has no say here.
    prehashed = (*record)[1] == 'D';
    std::copy(key->begin() + 2 + key_id_size, key->end(), public_key.begin());
    std::copy(record->begin() + 2 + key_id_size, record->end(), signature.begin());
    std::copy(global->begin(), global->end(), global_signature.begin());
    trusted_comment = lines[2].substr(trusted_prefix.size());
    if (prehashed) start_hash();
  }

  void start_hash() {
    hashing = crypto_generichash_blake2b_init(&hash, nullptr, 0, crypto_generichash_blake2b_BYTES_MAX) == 0;
    if (!hashing) set("BLAKE2b-512 could not be set up");
  }

  void set(std::string_view message) { error = Error{std::string(message)}; }
};

SignatureCheck::SignatureCheck(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is complete, because unique_ptr needs that to destroy it. A
// moved-from check has a null state_: it may be assigned to or destroyed, but not used.
SignatureCheck::SignatureCheck(SignatureCheck&&) noexcept = default;
SignatureCheck& SignatureCheck::operator=(SignatureCheck&&) noexcept = default;
SignatureCheck::~SignatureCheck() = default;

SignatureCheck SignatureCheck::prepare(std::string_view pubkey_b64, std::string_view signature_b64) {
  auto state = std::make_unique<State>();
  if (!sodium_ready())
    state->set("the signature library could not be initialised");
  else
    state->read(pubkey_b64, signature_b64);
  return SignatureCheck(std::move(state));
}

// False after an error too, as finish() then returns the error without looking at the data.
bool SignatureCheck::needs_whole_package() const { return !state_->error && !state_->prehashed; }

const std::string& SignatureCheck::trusted_comment() const { return state_->trusted_comment; }

Result<void> SignatureCheck::readable() const {
  if (state_->error) return fail(*state_->error);
  return {};
}

void SignatureCheck::update(std::span<const std::uint8_t> chunk) {
  if (state_->error || !state_->hashing || chunk.empty()) return;
  crypto_generichash_blake2b_update(&state_->hash, chunk.data(), chunk.size());
}

Result<void> SignatureCheck::finish(std::span<const std::uint8_t> whole_package) {
  State& s = *state_;
  if (s.error) return fail(*s.error);
  std::array<std::uint8_t, 64> digest{};
  static constexpr std::uint8_t nothing = 0;
  // An empty span may carry a null pointer; this gives libsodium a real address with length 0.
  std::span<const std::uint8_t> message = whole_package.empty() ? std::span(&nothing, 0) : whole_package;
  if (s.prehashed) {
    // Finalising uses up the hash state, so an "ED" check can be finished once and a second call
    // gets this error. An "Ed" check has no such state and can be repeated.
    if (!s.hashing) return fail("the signature check was already finished");
    s.hashing = false;
    if (crypto_generichash_blake2b_final(&s.hash, digest.data(), digest.size()) != 0) return fail("hashing the package failed");
    message = digest;
  }
  if (crypto_sign_verify_detached(s.signature.data(), message.data(), message.size(), s.public_key.data()) != 0)
    return fail(std::string(verification_failed));

  // The global signature covers the 64 signature bytes followed by the comment text without its
  // "trusted comment: " prefix. A changed comment therefore fails here even though the package
  // itself verified.
  std::vector<std::uint8_t> global_message(s.signature.begin(), s.signature.end());
  global_message.insert(global_message.end(), s.trusted_comment.begin(), s.trusted_comment.end());
  if (crypto_sign_verify_detached(s.global_signature.data(), global_message.data(), global_message.size(),
                                  s.public_key.data()) != 0)
    return fail(std::string(verification_failed));
  return {};
}

Result<void> verify(std::span<const std::uint8_t> data, std::string_view pubkey_b64, std::string_view signature_b64) {
  auto check = SignatureCheck::prepare(pubkey_b64, signature_b64);
  check.update(data);
  return check.finish(data);
}

Result<std::string> trusted_comment_of(std::string_view signature_b64) {
  const auto text = TRY(decode_text(signature_b64));
  const auto lines = split_lines(text);
  if (lines.size() < 4 || !lines[2].starts_with(trusted_prefix)) return fail(std::string(invalid_encoding));
  return std::string(lines[2].substr(trusted_prefix.size()));
}

// The first matching field wins, and the result is a view into the argument. "file:a
// version:0.3.0" gives "0.3.0"; a bare "version:" gives an empty value, which is not the same as
// nullopt.
std::optional<std::string_view> signed_version(std::string_view trusted_comment) {
  constexpr std::string_view blanks = " \t";
  constexpr std::string_view name = "version:";
  for (std::size_t at = 0; at < trusted_comment.size();) {
    at = trusted_comment.find_first_not_of(blanks, at);
    if (at == std::string_view::npos) break;
    const auto end = std::min(trusted_comment.find_first_of(blanks, at), trusted_comment.size());
    const std::string_view field = trusted_comment.substr(at, end - at);
    if (field.starts_with(name)) return field.substr(name.size());
    at = end;
  }
  return std::nullopt;
}

Result<void> check_signed_version(std::string_view trusted_comment, std::string_view offered_version) {
  const auto signed_text = signed_version(trusted_comment);
  if (!signed_text) return {};
  std::string_view text = *signed_text;
  while (text.starts_with('v')) text.remove_prefix(1);
  // With the "v" gone, "v0.3.0" matches an offered "0.3.0". A value that does not parse, the empty
  // one included, fails as a mismatch. Build parts count, so "0.3.0+1" does not match "0.3.0".
  auto version = parse_version(text);
  if (!version || version->text() != offered_version)
    return fail("The signature is for version " + std::string(*signed_text) + ", not for the offered version " +
                std::string(offered_version));
  return {};
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  // The macro counts the NUL: 42 bytes become 56 characters, so the buffer starts at 57.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

}  // namespace quorvel::update
