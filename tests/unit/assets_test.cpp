/*
 * Checks the pictures and the loading page built into the program against the files in the source
 * tree, and the rules by which an asset set turns a request path into a stored entry. The stored
 * page is a Brotli stream that lookups decompress. The lookup tests borrow that same stream under
 * made-up keys or damage copies of it, so they rely on the built-in set having an entry for the
 * page. The icon tests read image headers byte by byte and decode no picture.
 */
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/assets.hpp"
#include "toolkit/assets.hpp"

namespace {

using quorvel::toolkit::AssetEntry;
using quorvel::toolkit::AssetSet;

// A file that can't be opened fails the test but doesn't stop it: the caller goes on with an empty
// string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Paths are joined to a directory fixed at build time, so the tests don't depend on where they are
// run from.
std::string source(const std::string& rel) { return std::string(QUORVEL_SOURCE_DIR) + "/" + rel; }

// Gives an empty vector when the entry is absent. The tests that build on the stream assert its
// size first.
std::vector<std::uint8_t> stored_loading_page() {
  const AssetEntry* entry = quorvel::config::built_in_assets().find("/index.html");
  if (!entry) return {};
  return {entry->brotli.begin(), entry->brotli.end()};
}

TEST(BuiltInAssets, EveryPathGivesTheLoadingPage) {
  const std::string page = read_file(source("dist/index.html"));
  ASSERT_EQ(page.size(), 80u);
  ASSERT_TRUE(page.ends_with("starting\xE2\x80\xA6</body>"));

  AssetSet assets = quorvel::config::built_in_assets();
  // Besides plain paths these include an escaped byte that is not UTF-8 (%FF), an escaped NUL and
  // a cut-off escape (/a%). None may fail, since each falls back to the index page.
  for (const char* path : {"/", "", "/index.html", "/index%2Ehtml", "/index%2ehtml", "/index",
                           "/anything/else", "index.html", "/%FF", "/index%00.html", "/a%"}) {
    SCOPED_TRACE(path);
    auto asset = assets.lookup(path);
    ASSERT_TRUE(asset.has_value()) << asset.error().message;
    EXPECT_EQ(asset->key, "/index.html");
    EXPECT_EQ(asset->mime_type, "text/html");
    EXPECT_EQ(asset->bytes, page);
  }
  // Stored compressed, not as the page itself.
  EXPECT_LT(stored_loading_page().size(), page.size());
}

TEST(AssetLookup, TriesKeyThenHtmlThenIndexAndFailsWithoutIndex) {
  const std::vector<std::uint8_t> stream = stored_loading_page();
  ASSERT_FALSE(stream.empty());
  // Every entry holds the same stream, so the key in the result is what tells which rule matched.
  const AssetEntry entries[] = {
      {"/app.css", stream},
      {"/about.html", stream},
      {"/docs/index.html", stream},
      {"/docs.html", stream},
      {"/caf\xC3\xA9.js", stream},
  };
  AssetSet assets{entries};
  AssetSet copy = assets;  // a copy shares the same stored data

  struct Case {
    const char* path;
    const char* key;  // nullptr: not found
    const char* mime;
  };
  for (const Case& c : {
           Case{"/app.css", "/app.css", "text/css"},
           Case{"/about", "/about.html", "text/html"},
           Case{"/docs", "/docs.html", "text/html"},
           Case{"/docs/", "/docs/index.html", "text/html"},
           Case{"/caf%C3%A9.js", "/caf\xC3\xA9.js", "text/javascript"},
           Case{"/app%2Ecss", "/app.css", "text/css"},
           Case{"/", nullptr, nullptr},
           Case{"/missing", nullptr, nullptr},
           Case{"/caf%E9.js", nullptr, nullptr},  // Latin-1, not UTF-8
       }) {
    SCOPED_TRACE(c.path);
    auto asset = copy.lookup(c.path);
    if (c.key == nullptr) {
      ASSERT_FALSE(asset.has_value());
      // The message quotes the path as it was asked for, with its escapes left in.
      EXPECT_EQ(asset.error().message, std::string("asset not found: ") + c.path);
    } else {
      ASSERT_TRUE(asset.has_value()) << asset.error().message;
      EXPECT_EQ(asset->key, c.key);
      EXPECT_EQ(asset->mime_type, c.mime);
      EXPECT_EQ(asset->bytes.size(), 80u);
    }
  }
}

TEST(AssetLookup, CorruptStreamIsAnError) {
  const std::vector<std::uint8_t> good = stored_loading_page();
  ASSERT_GT(good.size(), 4u);
  const std::vector<std::uint8_t> truncated(good.begin(), good.end() - 3);
  std::vector<std::uint8_t> trailing = good;
  trailing.push_back(0x00);
  // The list in the loop below needs pointers of one type. This reference makes the address a
  // pointer to const like the other three.
  const std::vector<std::uint8_t>& trailing_c = trailing;
  const std::vector<std::uint8_t> garbage(64, 0xFF);
  const std::vector<std::uint8_t> empty;

  for (const std::vector<std::uint8_t>* stream : {&truncated, &trailing_c, &garbage, &empty}) {
    const AssetEntry entries[] = {{"/index.html", *stream}};
    auto asset = AssetSet{entries}.lookup("/");
    // The message is evaluated only when the expectation fails, that is when there is a value to
    // read.
    EXPECT_FALSE(asset.has_value()) << "decoded " << asset->bytes.size() << " bytes";
  }
}

TEST(WindowIcon, IsTheCommittedRawPicture) {
  auto icon = quorvel::config::built_in_window_icon();
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  EXPECT_EQ(std::string(icon.rgba.begin(), icon.rgba.end()),
            read_file(source("config/icons/window-icon.rgba")));
  bool any_visible = false;
  // Each pixel is four bytes with alpha last, so alpha sits at 3, 7, 11 and so on. 32 x 32 x 4
  // gives the 4096 bytes.
  for (std::size_t i = 3; i < icon.rgba.size(); i += 4) any_visible |= icon.rgba[i] != 0;
  EXPECT_TRUE(any_visible);
}

TEST(IconFiles, PngsHaveTheirSizes) {
  struct Case {
    const char* file;
    std::uint32_t size;
  };
  for (const Case& c : {Case{"32x32.png", 32}, Case{"128x128.png", 128}, Case{"128x128@2x.png", 256},
                        Case{"hicolor/16x16.png", 16}, Case{"hicolor/24x24.png", 24},
                        Case{"hicolor/32x32.png", 32}, Case{"hicolor/48x48.png", 48},
                        Case{"hicolor/64x64.png", 64}, Case{"hicolor/128x128.png", 128},
                        Case{"hicolor/256x256.png", 256}, Case{"hicolor/512x512.png", 512}}) {
    SCOPED_TRACE(c.file);
    const std::string png = read_file(source(std::string("config/icons/") + c.file));
    // The signature (8), the chunk length and type (4 + 4), the 13 bytes of IHDR and its CRC (4)
    // make 33, so the reads up to byte 25 stay inside.
    ASSERT_GE(png.size(), 33u);
    ASSERT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    ASSERT_EQ(png.substr(12, 4), "IHDR");
    // PNG numbers are big-endian: 00 00 01 00 gives 256. The cast stops bytes from 0x80 up being
    // sign-extended.
    auto be32 = [&](std::size_t at) {
      std::uint32_t v = 0;
      for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(png[at + i]);
      return v;
    };
    EXPECT_EQ(be32(16), c.size);
    EXPECT_EQ(be32(20), c.size);
    EXPECT_EQ(png[25], 6) << "colour type RGBA";
  }
  EXPECT_EQ(read_file(source("config/icons/icon.icns")).substr(0, 4), "icns");
  // ICO header: reserved 0, type 1, four pictures (16, 32, 48 and 256).
  EXPECT_EQ(read_file(source("config/icons/icon.ico")).substr(0, 6), std::string("\0\0\1\0\4\0", 6));
}

}  // namespace
