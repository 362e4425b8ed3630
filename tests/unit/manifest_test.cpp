/*
 * Holds the readers of the update manifest and the updater settings to exact results: JSON goes
 * in, and the tests compare the fields that come out or the error message. The refusal tests run
 * tables of cases through one loop, and where a message comes from the URL or version parser,
 * url_error and version_error ask that parser for the expected text. Entry selection is tested on
 * manifests built by platforms(), which puts the key into each entry so that the result tells
 * which one was taken. No test depends on another; they share only the constant arch.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config/app_config.hpp"
#include "update/manifest.hpp"
#include "update/platform.hpp"
#include "update/settings.hpp"
#include "url/url.hpp"

namespace {

using namespace quorvel::update;
using nlohmann::json;

// Returns the message the URL parser itself gives for TEXT, so a table can expect that exact
// wording without copying it. A text that parses after all is reported by EXPECT_FALSE and gives
// an empty string, because a successful result has no error to read.
std::string url_error(std::string_view text) {
  auto parsed = quorvel::url::parse(text);
  EXPECT_FALSE(parsed) << text;
  return parsed ? std::string() : parsed.error().message;
}

// Does for versions what url_error does for URLs. A row passes the same string it puts into its
// document, down to the leading space in " 0.3.0", so the two agree even if the message quotes its
// input.
std::string version_error(std::string_view text) {
  auto parsed = parse_version(text);
  EXPECT_FALSE(parsed) << text;
  return parsed ? std::string() : parsed.error().message;
}

// A std::string, so that "linux-" + arch can be joined below. The expected keys follow the machine
// the tests run on; a fixed word such as x86_64 would fail on others.
const std::string arch(arch_word());

// How an expected message is compared: exactly, by its beginning, or by a
// part of it (for messages whose wording is ours alone).
enum class Match { exact, prefix, part };

// One document that must be refused. The document and the message own their text because many are
// joined at run time from flat_tail, url_error or version_error; the name is a literal and can
// stay a view.
struct Refusal {
  std::string_view name;
  std::string document;
  std::string message;
  // A row that leaves this out gets the zero value, which is Match::exact, the strictest
  // comparison.
  Match match;
};

TEST(Manifest, RefusesWhatIsNotAValidManifest) {
  // The rest of a valid flat manifest. It starts with a comma and brings the closing brace, so a
  // row that uses it must leave its own object open: {"version": 3 plus this tail is a complete
  // document whose one defect is the version.
  const std::string flat_tail = R"(, "url": "https://dl.example.test/q.AppImage", "signature": "c2ln"})";
  // Each document must still be well-formed JSON, since json::parse throws on anything else before
  // read_manifest is reached. The rollout rows tell a wrong value from a wrong type: 101 and -1
  // are integers and are quoted in the message, while 18446744073709551616 is 2 to the 64th, one
  // more than an unsigned 64-bit integer holds, so the JSON library stores it as a floating-point
  // number and it is refused like 50.5. The rows with the platform key "a" show that an entry is
  // checked whatever its key.
  const Refusal cases[] = {
      {"not an object", R"(["0.3.0"])", "expected the update manifest to be a JSON object", Match::part},
      {"no version", R"({"notes": "x")" + flat_tail, "missing field `version`", Match::exact},
      {"version null", R"({"version": null)" + flat_tail, "invalid type for `version`: expected a string, found null", Match::exact},
      {"version number", R"({"version": 3)" + flat_tail, "expected a string", Match::part},
      {"two parts", R"({"version": "0.3")" + flat_tail, version_error("0.3"), Match::exact},
      {"leading space", R"({"version": " 0.3.0")" + flat_tail, version_error(" 0.3.0"), Match::exact},
      {"capital V", R"({"version": "V0.3.0")" + flat_tail, version_error("V0.3.0"), Match::exact},
      {"version and name", R"({"version": "0.3.0", "name": "0.3.0")" + flat_tail, "duplicate field", Match::part},
      {"notes number", R"({"version": "0.3.0", "notes": 1)" + flat_tail, "invalid type for `notes`: expected a string", Match::part},
      {"pub_date number", R"({"version": "0.3.0", "pub_date": 1)" + flat_tail, "invalid type for `pub_date`", Match::part},
      {"flat without url", R"({"version": "0.3.0", "signature": "c2ln"})",
       "the `url` field was not set on the updater response", Match::exact},
      {"flat url null", R"({"version": "0.3.0", "url": null, "signature": "c2ln"})",
       "the `url` field was not set on the updater response", Match::exact},
      {"flat without signature", R"({"version": "0.3.0", "url": "https://dl.example.test/q"})",
       "the `signature` field was not set on the updater response", Match::exact},
      {"flat relative url", R"({"version": "0.3.0", "url": "q.AppImage", "signature": "c2ln"})", url_error("q.AppImage"), Match::exact},
      {"signature number", R"({"version": "0.3.0", "url": "https://dl.example.test/q", "signature": 7})",
       "invalid type for `signature`: expected a string", Match::part},
      {"platforms array", R"({"version": "0.3.0", "platforms": []})", "invalid type for `platforms`: expected an object", Match::part},
      {"entry not object", R"({"version": "0.3.0", "platforms": {"linux-x86_64": "x"}})", "invalid type for `platforms.linux-x86_64`", Match::part},
      {"entry without url", R"({"version": "0.3.0", "platforms": {"linux-x86_64": {"signature": "c2ln"}}})",
       "missing field `url` in `platforms.linux-x86_64`", Match::exact},
      {"entry without signature", R"({"version": "0.3.0", "platforms": {"linux-x86_64": {"url": "https://dl.example.test/q"}}})",
       "missing field `signature` in `platforms.linux-x86_64`", Match::exact},
      {"entry relative url", R"({"version": "0.3.0", "platforms": {"a": {"url": "/q", "signature": "c2ln"}}})", url_error("/q"), Match::exact},
      {"entry url number", R"({"version": "0.3.0", "platforms": {"a": {"url": 1, "signature": "c2ln"}}})", "expected a string", Match::part},
      {"platform form, bad top-level url", R"({"version": "0.3.0", "url": "nowhere", "platforms": {}})", url_error("nowhere"), Match::exact},
      {"platform form, bad top-level signature", R"({"version": "0.3.0", "signature": [], "platforms": {}})", "expected a string", Match::part},
      {"rollout above 100", R"({"version": "0.3.0", "rollout_percent": 101)" + flat_tail,
       "invalid value for `rollout_percent`: expected an integer from 0 to 100, found 101", Match::exact},
      {"rollout negative", R"({"version": "0.3.0", "rollout_percent": -1)" + flat_tail,
       "invalid value for `rollout_percent`: expected an integer from 0 to 100, found -1", Match::exact},
      {"rollout far too large", R"({"version": "0.3.0", "rollout_percent": 18446744073709551616)" + flat_tail,
       "invalid type for `rollout_percent`: expected an integer from 0 to 100, found number", Match::exact},
      {"rollout as text", R"({"version": "0.3.0", "rollout_percent": "50")" + flat_tail,
       "invalid type for `rollout_percent`: expected an integer from 0 to 100, found string", Match::exact},
      {"rollout with a fraction", R"({"version": "0.3.0", "rollout_percent": 50.5)" + flat_tail,
       "invalid type for `rollout_percent`: expected an integer from 0 to 100, found number", Match::exact},
      {"rollout written as a float", R"({"version": "0.3.0", "rollout_percent": 50.0)" + flat_tail,
       "invalid type for `rollout_percent`: expected an integer from 0 to 100, found number", Match::exact},
      {"rollout boolean", R"({"version": "0.3.0", "rollout_percent": true)" + flat_tail,
       "invalid type for `rollout_percent`: expected an integer from 0 to 100, found boolean", Match::exact},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_manifest(json::parse(c.document));
    // This has to be an ASSERT, because the next line reads the error and an accepted document has
    // none. It ends the whole test, so the rows after a failing one are not tried.
    ASSERT_FALSE(read);
    const std::string& got = read.error().message;
    switch (c.match) {
      case Match::exact: EXPECT_EQ(got, c.message); break;
      case Match::prefix: EXPECT_TRUE(got.starts_with(c.message)) << got; break;
      // The message is streamed as well, since EXPECT_NE alone would print two positions and not
      // the text that was searched.
      case Match::part: EXPECT_NE(got.find(c.message), std::string::npos) << got; break;
    }
  }
}

TEST(Manifest, PublicationDateMustBeAnRfc3339DateTimeWithOffset) {
  // The edges that must pass: lower-case t and z, a leap day in a leap year, second 60 for a leap
  // second, a fraction of any length shown here, the offset -00:00, the year 0000 and the largest
  // offset, +23:59.
  for (std::string_view good : {"2025-01-31T12:00:00Z", "2025-01-31t12:00:00z", "2024-02-29T23:59:60.123+05:30",
                                "2025-01-31T12:00:00-00:00", "0000-01-01T00:00:00.000000001+23:59"}) {
    json doc = {{"version", "0.3.0"}, {"url", "https://dl.example.test/q"}, {"signature", "c2ln"}, {"pub_date", good}};
    auto read = read_manifest(doc);
    ASSERT_TRUE(read) << good << ": " << read.error().message;
    // The date is kept as it was written, not normalised: the lower-case form comes back in lower
    // case and second 60 stays 60.
    EXPECT_EQ(read->pub_date, std::string(good));
  }
  // Each of these breaks one rule. 2025 is no leap year, April has 30 days, hour 24, minute 60,
  // second 61 and offset hour 24 are one too many, and a decimal point needs a digit after it. The
  // offset is required and needs its colon, the fields have fixed widths, seconds cannot be left
  // out, and nothing may follow the offset.
  for (std::string_view bad : {"2025-01-31", "2025-01-31T12:00:00", "2025-01-31 12:00:00Z", "2025-02-29T12:00:00Z",
                               "2025-04-31T12:00:00Z", "2025-13-01T00:00:00Z", "2025-00-10T00:00:00Z", "2025-01-31T24:00:00Z",
                               "2025-01-31T12:60:00Z", "2025-01-31T12:00:61Z", "2025-01-31T12:00:00.Z",
                               "2025-01-31T12:00:00+24:00", "2025-01-31T12:00:00+0100", "2025-01-31T12:00:00Zx",
                               "25-01-31T12:00:00Z", "2025-1-31T12:00:00Z", "2025-01-31T12:00Z", ""}) {
    // The other fields are the ones accepted above, so a refusal can only come from the date.
    json doc = {{"version", "0.3.0"}, {"url", "https://dl.example.test/q"}, {"signature", "c2ln"}, {"pub_date", bad}};
    auto read = read_manifest(doc);
    ASSERT_FALSE(read) << "accepted: " << bad;
    EXPECT_TRUE(read.error().message.starts_with("invalid value for `pub_date`: ")) << read.error().message;
    // Something must follow the prefix, so that the message gives a reason and not just the
    // field's name. The reason's wording is left open.
    EXPECT_GT(read.error().message.size(), std::string_view("invalid value for `pub_date`: ").size());
  }
}

TEST(Manifest, ReadsBothForms) {
  // A null in an optional field counts as absent: "platforms": null leaves the manifest in its
  // flat form, and "name": null does not clash with version, while two strings are a duplicate
  // field in the refusal table. The unknown field extra is no reason to refuse.
  const json flat = json::parse(R"({"version": "vv0.3.0-rc.1+7", "notes": null, "pub_date": null, "platforms": null,
      "url": "https://dl.example.test/q.AppImage", "signature": "c2ln", "extra": [1], "name": null})");
  auto read = read_manifest(flat);
  ASSERT_TRUE(read) << read.error().message;
  // Both leading v's are dropped and the pre-release and build parts are kept. Only the lower-case
  // letter is treated so; "V0.3.0" is refused above.
  EXPECT_EQ(read->version.text(), "0.3.0-rc.1+7");
  EXPECT_FALSE(read->platform_form);
  EXPECT_FALSE(read->notes);
  EXPECT_FALSE(read->pub_date);
  EXPECT_EQ(read->url->href(), "https://dl.example.test/q.AppImage");
  EXPECT_EQ(read->signature, "c2ln");
  // The whole parsed document is kept beside the fields read from it, including extra, which no
  // field holds.
  EXPECT_EQ(read->document, flat);

  // Here name stands in for the missing version and loses its v in the same way. The boolean
  // with_elevated_task in one entry does not hinder the reading of that entry.
  auto named = read_manifest(json::parse(R"({"name": "v1.4.0", "notes": "n", "platforms": {
      "linux-x86_64": {"url": "https://dl.example.test/a", "signature": "YQ==", "with_elevated_task": false},
      "linux-aarch64": {"url": "https://dl.example.test/b", "signature": "Yg=="}}})"));
  ASSERT_TRUE(named) << named.error().message;
  EXPECT_EQ(named->version.text(), "1.4.0");
  EXPECT_EQ(named->notes, "n");
  EXPECT_TRUE(named->platform_form);
  // In the platform form the URLs live in the entries, so the top-level one stays empty when the
  // document gives none.
  EXPECT_FALSE(named->url);
  ASSERT_EQ(named->platforms.size(), 2u);
  EXPECT_EQ(named->platforms.at("linux-aarch64").url.href(), "https://dl.example.test/b");
  EXPECT_EQ(named->platforms.at("linux-x86_64").signature, "YQ==");
}

TEST(Manifest, RolloutShareIsEveryoneUnlessGiven) {
  // Unlike flat_tail above, this has neither a leading comma nor a closing brace. A row's field
  // brings its own trailing comma, so the empty field also gives valid JSON: {"version": "0.3.0",
  // then nothing, then the URL.
  const std::string flat = R"("url": "https://dl.example.test/q", "signature": "c2ln")";
  struct Case {
    std::string field;
    unsigned share;
  } cases[] = {{"", 100}, {R"("rollout_percent": null,)", 100}, {R"("rollout_percent": 0,)", 0},
               {R"("rollout_percent": 37,)", 37}, {R"("rollout_percent": 100,)", 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    auto read = read_manifest(json::parse(R"({"version": "0.3.0", )" + c.field + flat + "}"));
    ASSERT_TRUE(read) << read.error().message;
    // An absent field and a null both mean 100, but a written 0 must stay 0. A reader that took
    // zero for "not given" would offer a stopped rollout to everyone.
    EXPECT_EQ(read->rollout_percent, c.share);
  }
  // Built in code, a share is a signed integer.
  auto built = read_manifest(json{{"version", "0.3.0"}, {"url", "https://dl.example.test/q"}, {"signature", "c2ln"},
                                  {"rollout_percent", 25}});
  // json::parse stores a non-negative number as unsigned, while the int literal 25 is stored as
  // signed. The table above therefore never tries the signed kind with a valid share, and a reader
  // that asked for unsigned alone would fail only here.
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(built->rollout_percent, 25u);
}

// A platform entry may name the chunk index of its package. Readers that do
// not know the field read the manifest as if it were not there; a value this
// reader cannot use is dropped, never a reason to refuse the manifest.
TEST(Manifest, AChunkIndexIsOptionalAndNeverRefusesTheManifest) {
  // The first value goes into the chunks field; the second is the URL expected back, or a null
  // pointer where the field must be dropped. The unusable ones are a JSON null, a number, a
  // relative URL and an object.
  const std::pair<json, const char*> values[] = {
      {"https://dl.example.test/a.AppImage.chunks", "https://dl.example.test/a.AppImage.chunks"},
      {nullptr, nullptr},
      {7, nullptr},
      {"a.chunks", nullptr},
      {json::object({{"url", "https://dl.example.test/a.chunks"}}), nullptr},
  };
  for (const auto& [value, expected] : values) {
    SCOPED_TRACE(value.dump());
    // The chunks key is written for each row, so the null row tests a field that is present and
    // null, not a missing one.
    json doc = {{"version", "0.3.0"},
                {"platforms", {{"linux-x86_64", {{"url", "https://dl.example.test/a"}, {"signature", "YQ=="}, {"chunks", value}}}}}};
    auto read = read_manifest(doc);
    ASSERT_TRUE(read) << read.error().message;
    const auto& entry = read->platforms.at("linux-x86_64");
    // The entry's own URL must survive whatever chunks holds: dropping the index must not drop the
    // entry.
    EXPECT_EQ(entry.url.href(), "https://dl.example.test/a");
    if (expected) {
      ASSERT_TRUE(entry.chunks);
      EXPECT_EQ(entry.chunks->href(), expected);
    } else {
      EXPECT_FALSE(entry.chunks);
    }
  }
}

// The region index beside it: read only with a chunk index, and dropped
// like it when unusable.
TEST(Manifest, ARegionIndexIsReadOnlyBesideAChunkIndex) {
  struct Case {
    json chunks, regions;
    const char* expected;
  };
  // The third row is the one to keep in mind: the region URL is good, but the relative chunk URL
  // is dropped and takes the region index with it. In the last three the chunk index is good or
  // the region index is at fault, and only the regions are lost.
  const Case cases[] = {
      {"https://dl.example.test/a.chunks", "https://dl.example.test/a.regions", "https://dl.example.test/a.regions"},
      {nullptr, "https://dl.example.test/a.regions", nullptr},
      {"a.chunks", "https://dl.example.test/a.regions", nullptr},
      {"https://dl.example.test/a.chunks", "a.regions", nullptr},
      {"https://dl.example.test/a.chunks", 7, nullptr},
      {"https://dl.example.test/a.chunks", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunks.dump() + " " + c.regions.dump());
    json entry = {{"url", "https://dl.example.test/a"}, {"signature", "YQ=="}, {"regions", c.regions}};
    // A null here means that the chunks field is left out altogether, while regions is written
    // even when it is null.
    if (!c.chunks.is_null()) entry["chunks"] = c.chunks;
    json doc = {{"version", "0.3.0"}, {"platforms", {{"linux-x86_64", entry}}}};
    auto read = read_manifest(doc);
    ASSERT_TRUE(read) << read.error().message;
    const auto& got = read->platforms.at("linux-x86_64");
    if (c.expected) {
      ASSERT_TRUE(got.regions);
      EXPECT_EQ(got.regions->href(), c.expected);
    } else {
      EXPECT_FALSE(got.regions);
    }
  }
}

// Builds a platform-form manifest through read_manifest itself. Each entry's signature is its key
// and its URL ends in that key, so a test can tell from the entry alone which key was chosen.
Manifest platforms(std::initializer_list<std::string_view> keys) {
  json doc = {{"version", "0.2.5"}, {"platforms", json::object()}};
  for (auto key : keys)
    doc["platforms"][std::string(key)] = {{"url", "https://dl.example.test/" + std::string(key)}, {"signature", key}};
  auto read = read_manifest(doc);
  EXPECT_TRUE(read) << read.error().message;
  // A function that returns a value cannot use ASSERT, so a failed read is reported above and an
  // empty manifest is returned, which lets the table that called this still be built.
  return read.value_or(Manifest{});
}

// The order is part of the result: the key with the package kind comes before the plain one, and
// choose_entry is expected to take the first that is present. An unknown kind has no key of its
// own.
TEST(Manifest, CandidateKeys) {
  EXPECT_EQ(candidate_keys(PackageKind::appimage), (std::vector<std::string>{"linux-" + arch + "-appimage", "linux-" + arch}));
  EXPECT_EQ(candidate_keys(PackageKind::deb), (std::vector<std::string>{"linux-" + arch + "-deb", "linux-" + arch}));
  EXPECT_EQ(candidate_keys(PackageKind::unknown), (std::vector<std::string>{"linux-" + arch}));
}

TEST(Manifest, ChoosesTheFirstFittingEntry) {
  const std::string with_kind = "linux-" + arch + "-appimage", plain = "linux-" + arch;
  struct Case {
    std::string_view name;
    Manifest manifest;
    // Without a target the candidate keys are tried in order. With one, that key alone counts: the
    // last row has both usual keys present and is still refused.
    std::optional<std::string_view> target;
    PackageKind kind;
    std::string chosen;  // signature of the chosen entry, or the exact error
    bool ok;
  } cases[] = {
      {"kind key first", platforms({plain, with_kind}), std::nullopt, PackageKind::appimage, with_kind, true},
      {"plain key next", platforms({plain, "linux-other"}), std::nullopt, PackageKind::appimage, plain, true},
      {"keys are case-sensitive", platforms({"Linux-" + arch}), std::nullopt, PackageKind::appimage,
       "None of the fallback platforms `[\"" + with_kind + "\", \"" + plain + "\"]` were found in the response `platforms` object", false},
      {"unknown kind, plain key only", platforms({with_kind}), std::nullopt, PackageKind::unknown,
       "None of the fallback platforms `[\"" + plain + "\"]` were found in the response `platforms` object", false},
      {"target found", platforms({plain, "beos-m68k"}), "beos-m68k", PackageKind::appimage, "beos-m68k", true},
      {"target is the only key", platforms({plain, with_kind}), "beos-m68k", PackageKind::appimage,
       "the platform `beos-m68k` was not found in the response `platforms` object", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entry = choose_entry(c.manifest, c.target, c.kind);
    // Stops before the wrong side of the result is read: the entry when there is an error, or the
    // error when there is an entry.
    ASSERT_EQ(bool(entry), c.ok);
    if (c.ok) {
      EXPECT_EQ(entry->signature, c.chosen);
      // Signature and URL must come from the same entry; a URL paired with another entry's
      // signature could not be verified.
      EXPECT_EQ(entry->url.href(), "https://dl.example.test/" + c.chosen);
    } else {
      EXPECT_EQ(entry.error().message, c.chosen);
    }
  }

  // A flat manifest has a single package, so neither the target nor the kind plays a part. Even
  // beos-m68k, which a platform manifest without that key refuses, gets the flat URL.
  auto flat = read_manifest(json::parse(R"({"version": "0.3.0", "url": "https://dl.example.test/f", "signature": "c2ln"})"));
  ASSERT_TRUE(flat);
  for (auto target : {std::optional<std::string_view>{}, std::optional<std::string_view>{"beos-m68k"}})
    for (auto kind : {PackageKind::appimage, PackageKind::unknown}) {
      auto entry = choose_entry(*flat, target, kind);
      ASSERT_TRUE(entry);
      EXPECT_EQ(entry->url.href(), "https://dl.example.test/f");
      EXPECT_EQ(entry->signature, "c2ln");
    }
}

TEST(Manifest, EncodesTheVersionForUrls) {
  EXPECT_EQ(encode_version("1.0.0+7"), "1.0.0%2B7");
  EXPECT_EQ(encode_version("0.2.5-rc.1"), "0.2.5-rc.1");
  // The length is given because the text holds a zero byte, at which a plain literal would end.
  // Control characters, 0x7f and the bytes of a non-ASCII letter are encoded, each as % and two
  // capital hex digits; the space, %, ~ and / stay as they are.
  EXPECT_EQ(encode_version(std::string_view("a\x00\x1f \x7f%~\xc3\xa9/", 10)), "a%00%1F %7F%~%C3%A9/");
}

TEST(Manifest, ExpandsEndpointPlaceholders) {
  // A parsed URL spells the braces of its path as %7B and %7D, as the settings test below shows,
  // so expansion has to find placeholders in that form as well as in the query.
  auto endpoint = quorvel::url::parse("https://up.example.test/u/{{target}}/{{arch}}/{{current_version}}?b={{bundle_type}}");
  ASSERT_TRUE(endpoint) << endpoint.error().message;
  auto expanded = expand_endpoint(*endpoint, "0.2.5", "linux", "aarch64", "appimage");
  ASSERT_TRUE(expanded) << expanded.error().message;
  EXPECT_EQ(expanded->path(), "/u/linux/aarch64/0.2.5");
  EXPECT_EQ(expanded->query(), "b=appimage");

  auto twice = quorvel::url::parse("https://up.example.test/{{current_version}}/{{current_version}}?v={{current_version}}");
  ASSERT_TRUE(twice);
  // Each occurrence is replaced, in the path and in the query. The version comes in already
  // encoded, and its %2B must come out unchanged: encoding it a second time would give %252B.
  auto built = expand_endpoint(*twice, encode_version("1.0.0+7"), "linux", "x86_64", "deb");
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(built->href(), "https://up.example.test/1.0.0%2B7/1.0.0%2B7?v=1.0.0%2B7");

  auto in_host = quorvel::url::parse("https://{{target}}.example.test/");
  ASSERT_TRUE(in_host) << in_host.error().message;
  // The braces are accepted in a host, but the value put in their place may not be. The result
  // must be parsed again, with the error that the filled-in text gives on its own.
  auto broken = expand_endpoint(*in_host, "0.2.5", "bad host", "x86_64", "deb");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, url_error("https://bad host.example.test/"));
}

TEST(Settings, ReadsTheUpdaterObject) {
  // Option names are read in both spellings, with hyphens and in camel case, and this object mixes
  // them.
  auto read = read_settings(json::parse(R"({"endpoints": ["https://up.example.test/latest.json", "https://b.example.test/{{target}}"],
      "pubkey": "a2V5", "dangerous-accept-invalid-certs": true, "dangerousAcceptInvalidHostnames": true, "windows": {"installMode": "quiet"}})"));
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_EQ(read->endpoints.size(), 2u);
  EXPECT_EQ(read->endpoints[1].href(), "https://b.example.test/%7B%7Btarget%7D%7D");
  EXPECT_EQ(read->pubkey, "a2V5");
  // Not in the document, so it must default to the strict setting.
  EXPECT_FALSE(read->dangerous_insecure_transport_protocol);
  EXPECT_TRUE(read->dangerous_accept_invalid_certs);
  EXPECT_TRUE(read->dangerous_accept_invalid_hostnames);
  EXPECT_EQ(read->windows, json({{"installMode", "quiet"}}));

  // The settings built into the program go through the same reader, so a mistake in them fails
  // here and not first at run time.
  auto builtin = quorvel::config::service_settings();
  auto configured = read_settings(builtin.at("updater"));
  ASSERT_TRUE(configured) << configured.error().message;
  ASSERT_EQ(configured->endpoints.size(), 1u);
  EXPECT_EQ(configured->endpoints[0].scheme(), "https");
}

TEST(Settings, EndpointsMustBeHttpsUnlessAllowedOtherwise) {
  const std::string secure = "The configured updater endpoint must use a secure protocol like `https`.";
  // Each endpoint is checked, not just the first: in the second row an https URL is followed by an
  // ftp one. Writing the option as false is the same as leaving it out. An empty or missing list
  // of endpoints is accepted as long as there is a pubkey.
  struct Case {
    std::string_view document;
    std::string message;  // empty: accepted
  } cases[] = {
      {R"({"endpoints": ["http://up.example.test/"], "pubkey": "k"})", secure},
      {R"({"endpoints": ["https://a.example.test/", "ftp://up.example.test/"], "pubkey": "k"})", secure},
      {R"({"endpoints": ["http://up.example.test/"], "pubkey": "k", "dangerousInsecureTransportProtocol": false})", secure},
      {R"({"endpoints": ["http://up.example.test/"], "pubkey": "k", "dangerousInsecureTransportProtocol": true})", ""},
      {R"({"endpoints": ["http://up.example.test/"], "pubkey": "k", "dangerous-insecure-transport-protocol": true})", ""},
      {R"({"endpoints": [], "pubkey": "k"})", ""},
      {R"({"pubkey": "k"})", ""},
      {R"({"endpoints": ["up.example.test"], "pubkey": "k"})", url_error("up.example.test")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    auto read = read_settings(json::parse(c.document));
    if (c.message.empty())
      EXPECT_TRUE(read) << read.error().message;
    else
      EXPECT_EQ(read ? std::string("(accepted)") : read.error().message, c.message);
  }
  // Wrong types and a missing pubkey, which unlike the endpoints is required. Only the refusal is
  // checked here, not its wording.
  for (std::string_view bad : {R"({"endpoints": "https://a.example.test/", "pubkey": "k"})",
                               R"({"endpoints": [1], "pubkey": "k"})", R"({"endpoints": []})", R"({"pubkey": 1})",
                               R"({"pubkey": "k", "dangerousAcceptInvalidCerts": "yes"})", R"({"pubkey": "k", "windows": 1})",
                               R"([])"}) {
    auto read = read_settings(json::parse(bad));
    EXPECT_FALSE(read) << bad;
  }
}

}  // namespace
