/*
 * Checks signature verification against keys and signatures made by the minisign program, which
 * has to be installed. SetUpTestSuite runs it once and leaves the key texts, a package and its
 * signatures in the shared `fixture`, which the tests read and do not change. Tests edit copies of
 * those texts, wrap them in base64 and compare the resulting message. Verification is one call to
 * verify, or SignatureCheck as prepare, update for each chunk, then finish with the whole data.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "loopback_https.hpp"
#include "update/minisign.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvel::update;
using quorvel::Result;

using Bytes = std::vector<std::uint8_t>;

// Compared in full by the tests. This one means that well-formed data does not match its
// signature; the next, that a text or record is malformed.
constexpr std::string_view failed = "The signature verification failed";
constexpr std::string_view invalid = "Invalid encoding in minisign data";
constexpr std::string_view unsupported = "This signature algorithm is not supported by this implementation";
constexpr std::string_view other_key = "The signature was created with a different key than the one provided";

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
std::string b64(std::string_view s) { return encode_base64(bytes_of(s)); }

// Decoded bytes are never more than the characters they come from, so the text's length is room
// enough. With no end pointer given, libsodium fails unless the whole text is used up.
Bytes unb64(std::string_view s) {
  Bytes out(s.size());
  std::size_t n = 0;
  EXPECT_EQ(sodium_base642bin(out.data(), out.size(), s.data(), s.size(), nullptr, &n, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  out.resize(n);
  return out;
}
std::string text_b64(const Bytes& b) { return encode_base64(b); }

// Decodes, changes and encodes again, so the base64 stays correct and the fault lies inside the
// record.
void record_edit(std::string& line, const std::function<void(Bytes&)>& change) {
  Bytes r = unb64(line);
  change(r);
  line = text_b64(r);
}

// Raises an even base64 digit to the next odd one, as `A` (0) to `B` (1); C must be in the
// alphabet. The text of a 64-byte signature ends in `==`, and its last digit holds 2 bits of data
// and 4 spare bits that must be zero, so this sets a spare bit and leaves the data bits alone.
void set_low_bit(char& c) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  c = alphabet[alphabet.find(c) | 1];
}

void run_or_fail(const std::vector<std::string>& argv) {
  ASSERT_EQ(quorvel::testing::run(argv), 0) << argv[0] << " " << argv[1] << " failed";
}

// Splits without keeping the line feeds. A final line feed adds no empty line, so a text gives the
// same lines with or without it.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1)
    lines.push_back(text.substr(start, lf - start));
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}
// Ends the last line too, so rejoining with CRLF changes the line ends and nothing else.
std::string join_lines(const std::vector<std::string>& lines, std::string_view eol = "\n") {
  std::string out;
  for (const auto& l : lines) out += l + std::string(eol);
  return out;
}

// Keys, a package and signatures, all made once by the real minisign.
struct Fixture {
  fs::path dir;
  std::string pub, other_pub;  // key files as text
  Bytes secret;                // Ed25519 secret key of `pub`, for re-signing the global signature
  Bytes package;
  std::string prehashed, legacy, other_key_sig, empty_prehashed, empty_legacy;  // signature files as text
};

Fixture* fixture = nullptr;

class Minisign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // sodium_init returns 1 when it has already run, so 0 and 1 both pass.
    ASSERT_GE(sodium_init(), 0);
    auto* f = new Fixture;
    std::string templ = (fs::temp_directory_path() / "minisign-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    f->dir = templ;
    const auto p = [f](std::string_view name) { return (f->dir / name).string(); };
    // `-W` leaves the secret key without a password, which lets the setup read it from the file
    // below.
    run_or_fail({"minisign", "-G", "-W", "-p", p("k.pub"), "-s", p("k.sec")});
    run_or_fail({"minisign", "-G", "-W", "-p", p("o.pub"), "-s", p("o.sec")});

    std::mt19937 rng(7);
    f->package.resize(300'001);
    for (auto& b : f->package) b = static_cast<std::uint8_t>(rng());
    std::ofstream(p("pkg"), std::ios::binary).write(reinterpret_cast<const char*>(f->package.data()),
                                                     std::streamsize(f->package.size()));
    std::ofstream(p("empty"), std::ios::binary).close();

    // Without extra options minisign signs a hash of the file; `-l` asks for the legacy form, made
    // over the file itself. Later tests build on the fixed trusted comment.
    const auto sign = [&](std::vector<std::string> extra, std::string_view file, std::string_view key, std::string_view out) {
      std::vector<std::string> argv = {"minisign", "-S", "-s", p(key), "-m", p(file), "-x", p(out), "-t", "release 0.3.0"};
      argv.insert(argv.end(), extra.begin(), extra.end());
      run_or_fail(argv);
      return slurp(p(out));
    };
    f->prehashed = sign({}, "pkg", "k.sec", "pkg.ed");
    f->legacy = sign({"-l"}, "pkg", "k.sec", "pkg.l");
    f->other_key_sig = sign({}, "pkg", "o.sec", "pkg.o");
    f->empty_prehashed = sign({}, "empty", "k.sec", "empty.ed");
    f->empty_legacy = sign({"-l"}, "empty", "k.sec", "empty.l");
    f->pub = slurp(p("k.pub"));
    f->other_pub = slurp(p("o.pub"));

    // Unencrypted secret key record: algorithm, kdf, checksum algorithm,
    // salt (32), opslimit, memlimit, key id (8), secret key (64), checksum.
    const Bytes record = unb64(lines_of(slurp(p("k.sec"))).at(1));
    ASSERT_EQ(record.size(), 158u);
    ASSERT_EQ(record[2], 0);  // no key derivation: -W
    // The fields before the secret key take 2 + 2 + 2 + 32 + 8 + 8 + 8 = 62 bytes, so it runs from
    // 62 to 126; the 32-byte checksum brings the record to 158.
    f->secret.assign(record.begin() + 62, record.begin() + 126);
    fixture = f;
  }
  static void TearDownTestSuite() {
    if (fixture) fs::remove_all(fixture->dir);
    delete fixture;
    fixture = nullptr;
  }

  // Adds the outer base64 that verify expects around both texts, so the tests can edit the plain
  // text.
  static Result<void> check(const Bytes& data, const std::string& pub_text, const std::string& sig_text) {
    return verify(data, b64(pub_text), b64(sig_text));
  }
};

// Turns success into a text too, so one comparison covers both outcomes.
std::string message_of(const Result<void>& r) { return r ? std::string("(verified)") : r.error().message; }

TEST_F(Minisign, RealSignaturesVerify) {
  const auto& f = *fixture;
  const auto crlf = [](const std::string& t) { return join_lines(lines_of(t), "\r\n"); };
  const auto no_final_lf = [](std::string t) { return t.substr(0, t.size() - 1); };
  struct Case {
    std::string_view name;
    const Bytes* data;
    std::string pub, sig;
  } cases[] = {
      {"prehashed", &f.package, f.pub, f.prehashed},
      {"legacy", &f.package, f.pub, f.legacy},
      {"prehashed, CRLF", &f.package, crlf(f.pub), crlf(f.prehashed)},
      {"legacy, CRLF", &f.package, crlf(f.pub), crlf(f.legacy)},
      {"no final line feed", &f.package, no_final_lf(f.pub), no_final_lf(f.prehashed)},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(check(*c.data, c.pub, c.sig)), "(verified)") << c.name;

  // Empty data has signatures of its own that verify; the package's signatures must fail on it, so
  // emptiness is not taken as a match.
  const Bytes empty;
  EXPECT_EQ(message_of(check(empty, f.pub, f.empty_prehashed)), "(verified)");
  EXPECT_EQ(message_of(check(empty, f.pub, f.empty_legacy)), "(verified)");
  EXPECT_EQ(message_of(check(empty, f.pub, f.prehashed)), failed);
  EXPECT_EQ(message_of(check(empty, f.pub, f.legacy)), failed);
}

TEST_F(Minisign, ChunkedHashingMatchesTheWholeCheck) {
  const auto& f = *fixture;
  for (const auto* sig : {&f.prehashed, &f.legacy}) {
    auto checking = SignatureCheck::prepare(b64(f.pub), b64(*sig));
    const std::span<const std::uint8_t> all(f.package);
    // Chunks grow as 1, 4, 13, 40, 121 bytes and so on, the last one cut to what remains. The
    // order in the loop header counts: `at` moves by the old step before the step grows.
    for (std::size_t at = 0, step = 1; at < all.size(); at += step, step = step * 3 + 1)
      checking.update(all.subspan(at, std::min(step, all.size() - at)));
    // finish still gets the whole data, which a legacy signature needs, since it covers the bytes
    // and not their hash.
    EXPECT_EQ(message_of(checking.finish(all)), "(verified)");
  }
  Bytes changed = f.package;
  changed[changed.size() / 2] ^= 1;
  EXPECT_EQ(message_of(check(changed, f.pub, f.prehashed)), failed);
  EXPECT_EQ(message_of(check(changed, f.pub, f.legacy)), failed);
}

// Line-level edits of the key text (K) or the signature text (S).
TEST_F(Minisign, MalformedOrForeignTextsFailWithTheirMessage) {
  const auto& f = *fixture;
  using Edit = std::function<void(std::vector<std::string>& key, std::vector<std::string>& sig)>;
  // Lines count from 0: s[1] is the signature record, s[2] the trusted comment, s[3] the global
  // signature and k[1] the key record. A prehashed signature marked legacy is well formed and
  // fails later, because the package itself is then checked in place of its hash.
  struct Case {
    std::string_view name;
    Edit edit;
    std::string_view message;
  } cases[] = {
      {"another key's signature", [&](auto&, auto& s) { s = lines_of(f.other_key_sig); }, other_key},
      {"another key", [&](auto& k, auto&) { k = lines_of(f.other_pub); }, other_key},
      {"trusted comment edited", [](auto&, auto& s) { s[2] += "!"; }, failed},
      {"trusted comment emptied", [](auto&, auto& s) { s[2] = "trusted comment: "; }, failed},
      {"third line without the prefix", [](auto&, auto& s) { s[2] = "trusted comment:release 0.3.0"; }, invalid},
      {"third line capitalised", [](auto&, auto& s) { s[2][0] = 'T'; }, invalid},
      {"global signature missing", [](auto&, auto& s) { s.resize(3); }, invalid},
      {"global signature short", [](auto&, auto& s) { record_edit(s[3], [](Bytes& r) { r.pop_back(); }); }, invalid},
      {"global signature flipped", [](auto&, auto& s) { record_edit(s[3], [](Bytes& r) { r[5] ^= 1; }); }, failed},
      {"global padding dropped", [](auto&, auto& s) { s[3].resize(s[3].size() - 1); }, invalid},
      {"global padding gone", [](auto&, auto& s) { s[3].resize(s[3].size() - 2); }, invalid},
      {"global leftover bits set", [](auto&, auto& s) { set_low_bit(s[3][s[3].size() - 3]); }, invalid},
      {"global with a space", [](auto&, auto& s) { s[3].insert(4, " "); }, invalid},
      {"global in url-safe alphabet", [](auto&, auto& s) {
         // Bytes of FB give a text with both `+` and `/` in it (FB FB FB encodes to `+/v7`), so
         // the next line is sure to change something.
         record_edit(s[3], [](Bytes& r) { r.assign(64, 0xFB); });
         for (auto& c : s[3]) c = c == '+' ? '-' : c == '/' ? '_' : c;
       }, invalid},
      {"signature record short", [](auto&, auto& s) { record_edit(s[1], [](Bytes& r) { r.pop_back(); }); }, invalid},
      {"signature record not base64", [](auto&, auto& s) { s[1][10] = '*'; }, invalid},
      {"signature algorithm Ex", [](auto&, auto& s) { record_edit(s[1], [](Bytes& r) { r[1] = 'x'; }); }, unsupported},
      {"signature algorithm ed", [](auto&, auto& s) { record_edit(s[1], [](Bytes& r) { r[0] = 'e'; }); }, unsupported},
      {"prehashed marked legacy", [](auto&, auto& s) { record_edit(s[1], [](Bytes& r) { r[1] = 'd'; }); }, failed},
      {"signature only two lines", [](auto&, auto& s) { s.resize(2); }, invalid},
      {"key record short", [](auto& k, auto&) { record_edit(k[1], [](Bytes& r) { r.pop_back(); }); }, invalid},
      {"key record padded", [](auto& k, auto&) { k[1] += "="; }, invalid},
      {"key only one line", [](auto& k, auto&) { k.resize(1); }, invalid},
      {"key algorithm Fd", [](auto& k, auto&) { record_edit(k[1], [](Bytes& r) { r[0] = 'F'; }); }, unsupported},
      {"key algorithm ED", [](auto& k, auto&) { record_edit(k[1], [](Bytes& r) { r[1] = 'D'; }); }, "(verified)"},
      {"untrusted comments ignored", [](auto& k, auto& s) { k[0] = "anything"; s[0].clear(); }, "(verified)"},
      {"lines past the fourth ignored", [](auto& k, auto& s) { k.push_back("junk"); s.push_back("junk"); }, "(verified)"},
  };
  for (const auto& c : cases) {
    auto key = lines_of(f.pub), sig = lines_of(f.prehashed);
    c.edit(key, sig);
    EXPECT_EQ(message_of(check(f.package, join_lines(key), join_lines(sig))), c.message) << c.name;
  }
}

// The key check comes first, as when everything is read before verifying.
TEST_F(Minisign, OuterBase64AndUtf8) {
  const auto& f = *fixture;
  const std::string good_key = b64(f.pub), good_sig = b64(f.prehashed);
  // Correct base64 around bytes that are not UTF-8, so the outer decoding passes. Paired below
  // with a signature that is not base64, it must still yield the message about the key.
  const std::string not_utf8 = b64("untrusted comment: \xff\xfe\n");
  // `YWJ=` is `YWI=`, the base64 of `ab`, with a spare bit set; a lax decoder would give the same
  // two bytes for both.
  struct Case {
    std::string_view name;
    std::string key, sig;
    std::string_view part;  // a piece of the expected message
  } cases[] = {
      {"key not base64", "@@@@", good_sig, "base64"},
      {"key without padding", b64("ab").substr(0, 3), good_sig, "base64"},
      {"key leftover bits", "YWJ=", good_sig, "base64"},
      {"key with a newline", good_key.substr(0, 8) + "\n" + good_key.substr(8), good_sig, "base64"},
      {"signature not base64", good_key, good_sig + "!", "base64"},
      {"signature without padding", good_key, b64("abcd").substr(0, 6), "base64"},
      {"key not UTF-8", not_utf8, "@@@@", "must be the base64 text of a signature file"},
      {"signature not UTF-8", good_key, not_utf8, "must be the base64 text of a signature file"},
      {"empty key", "", good_sig, invalid},
      {"empty signature", good_key, "", invalid},
  };
  for (const auto& c : cases) {
    auto r = verify(fixture->package, c.key, c.sig);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message.find(c.part), std::string::npos) << c.name << ": " << r.error().message;
    if (c.part == "must be the base64 text of a signature file") {
      EXPECT_NE(r.error().message.find(not_utf8), std::string::npos) << "the given text is quoted";
    }
  }
  // prepare() keeps the error for finish(); update() in between is harmless.
  auto checking = SignatureCheck::prepare("@@@@", good_sig);
  checking.update(fixture->package);
  EXPECT_NE(message_of(checking.finish(fixture->package)).find("base64"), std::string::npos);
}

// S + L verifies under lax rules (same point), so the global signature is made
// afresh over the altered bytes to leave the S check as the only obstacle.
TEST_F(Minisign, RejectsANonCanonicalS) {
  const auto& f = *fixture;
  static constexpr std::uint8_t group_order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                   0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  // The turn without the addition is the control: it shows that the new global signature is right,
  // so a failure in the other turn is due to S.
  for (bool add_order : {false, true}) {
    for (const auto* original : {&f.prehashed, &f.legacy}) {
      auto sig = lines_of(*original);
      Bytes record = unb64(sig[1]);
      ASSERT_EQ(record.size(), 74u);
      if (add_order) {
        unsigned carry = 0;
        // S fills bytes 42 to 73, after the algorithm (2), key id (8) and R (32). Both numbers are
        // little-endian, so the carry runs upwards: a sum of 0x1A0 leaves 0xA0 and carries 1.
        for (std::size_t i = 0; i < 32; ++i) {
          const unsigned sum = record[42 + i] + group_order[i] + carry;
          record[42 + i] = static_cast<std::uint8_t>(sum);
          carry = sum >> 8;
        }
        // S is below the order and the order below 2^253, so the sum fits in 32 bytes.
        ASSERT_EQ(carry, 0u);
      }
      sig[1] = text_b64(record);
      // 17 is the length of `trusted comment: `, which the global signature does not cover.
      const std::string comment = sig[2].substr(17);
      // Skips algorithm and key id: the global signature covers the 64 signature bytes followed by
      // the comment text.
      Bytes global_message(record.begin() + 10, record.end());
      global_message.insert(global_message.end(), comment.begin(), comment.end());
      Bytes global(crypto_sign_BYTES);
      ASSERT_EQ(crypto_sign_detached(global.data(), nullptr, global_message.data(), global_message.size(), f.secret.data()), 0);
      sig[3] = text_b64(global);
      EXPECT_EQ(message_of(check(f.package, f.pub, join_lines(sig))), add_order ? failed : "(verified)");
    }
  }
}

}  // namespace
