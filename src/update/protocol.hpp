#pragma once
// What the shell and its update helper (lib/Quorvel/update-helper) say to
// each other: one JSON object a line, requests on the helper's standard
// input, everything else on its standard output.
//
//   helper  {"protocol":1}                                  once, first
//   shell   {"request":"check","settings":S,"running":"0.2.5","product":"fenwold.quorvel","start":T}
//   shell   {"request":"download","offer":O}                the helper keeps the verified package
//   shell   {"request":"install"}                           the package it keeps
//   shell   {"request":"download_and_install","offer":O}
//   shell   {"request":"discard"}                           the package it keeps, if any
//   helper  {"scratch":"/tmp/.quorvel-appimage-Ab3dE9"}     a scratch folder, before anything is written there
//   helper  {"progress":{"stage":"download","received":N,"expected":N|null}}
//   helper  {"result":R}  or  {"error":"message"}           the one answer to each request, in order
//
// Everything the helper needs from the shell's start comes in the requests
// (T: the certificate store, the program file, the package kind); the offer
// O is what "check" answered, handed back whole.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "update/client.hpp"
#include "update/progress.hpp"
#include "update/settings.hpp"
#include "update/start_state.hpp"

namespace quorvel::update::protocol {

inline constexpr int version = 1;

// A line longer than this is no message of ours (an offer carries its
// manifest, which is at most 1 MiB).
inline constexpr std::size_t line_ceiling = std::size_t{4} << 20;

nlohmann::json hello();
// FIRST is the first message of the helper at HELPER: the hello of this
// protocol's version, or the failure that names both versions.
Result<void> check_hello(const nlohmann::json& first, std::string_view helper);

nlohmann::json encode(const StartState& start);
Result<StartState> decode_start(const nlohmann::json& value);
// In the form of the "updater" settings, read back by read_settings.
nlohmann::json encode(const UpdateSettings& settings);
nlohmann::json encode(const UpdateOffer& offer);
Result<UpdateOffer> decode_offer(const nlohmann::json& value);
nlohmann::json encode(const UpdateProgress& progress);
Result<UpdateProgress> decode_progress(const nlohmann::json& value);

struct CheckRequest {
  UpdateSettings settings;
  std::string running;  // the running version
  std::string product;  // the application identifier
  StartState start;
};
nlohmann::json encode(const CheckRequest& request);
Result<CheckRequest> decode_check(const nlohmann::json& request);

// Writes VALUE and a newline to FD, all of it.
Result<void> write_message(int fd, const nlohmann::json& value);

// Lines of JSON objects from a descriptor.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // One read(): false at the end of the stream.
  Result<bool> fill();
  // The next whole line that has arrived, if any; a line above the ceiling
  // is a failure.
  Result<std::optional<std::string>> take();
  // Reads until a whole line has arrived: nullopt at the end of the stream
  // (what is left without a newline is dropped).
  Result<std::optional<std::string>> next();

 private:
  int fd_;
  std::string buffer_;
};

// A line as a JSON object, or a failure that says what it was not.
Result<nlohmann::json> parse_message(std::string_view line);

}  // namespace quorvel::update::protocol
