// The HTTPS layer's limits on transfers that do not move, against real
// listeners on loopback: a connection that never comes up, a server that
// never answers, a body that drips.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fd.hpp"
#include "loopback_https.hpp"
#include "update/http.hpp"

namespace quorvel::update {
namespace {

using namespace std::chrono_literals;
using testing::EnvScope;
using testing::LoopbackHttps;
using testing::ScratchDir;

// The limits every request of the client gets unless a test shortens them.
TEST(TransferLimits, ShippedValues) {
  EXPECT_EQ(connect_time_limit, 30s);
  EXPECT_EQ(stalled_transfer_time, 60s);
  EXPECT_EQ(slow_transfer_floor, 1024u);
  const RequestOptions defaults;
  EXPECT_EQ(defaults.connect_time, connect_time_limit);
  EXPECT_EQ(defaults.stall_time, stalled_transfer_time);
  EXPECT_EQ(defaults.rate_floor, slow_transfer_floor);
}

// A loopback TCP listener that never accepts. With FULL, its accept queue is
// filled first, so that a new connection's handshake is never answered.
class DeafListener {
 public:
  explicit DeafListener(bool full) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_.get(), 0), 0);
    EXPECT_EQ(::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
    // A backlog of 0 holds one established connection; the next SYN is
    // dropped while it waits.
    for (int i = 0; full && i < 2; ++i) {
      base::UniqueFd filler(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      (void)::connect(filler.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
      fillers_.push_back(std::move(filler));
    }
  }
  std::uint16_t port() const { return port_; }
  // Ends whatever waits on it (a reset), should a test give up on it.
  void close() {
    fd_.reset();
    fillers_.clear();
  }

 private:
  base::UniqueFd fd_;
  std::vector<base::UniqueFd> fillers_;
  std::uint16_t port_ = 0;
};

TEST(TransferLimits, AConnectionThatNeverComesUpEnds) {
  EnvScope env;
  testing::isolate(env);
  struct Case {
    const char* name;
    bool full;
  } cases[] = {
      {"TCP accepted, the TLS handshake never answered", false},
      {"the TCP handshake never answered", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeafListener listener(c.full);
    const auto target = url::parse("https://127.0.0.1:" + std::to_string(listener.port()) + "/m.json");
    ASSERT_TRUE(target);
    RequestOptions options;
    options.connect_time = 2s;
    auto pending = std::async(std::launch::async, [&] { return get(*target, options, {}); });
    // Well before the stall limit of 60 s could end it.
    const bool ended = pending.wait_for(45s) == std::future_status::ready;
    if (!ended) listener.close();
    EXPECT_TRUE(ended) << "the connection attempt went on";
    auto got = pending.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ErrorKind::no_response);
    EXPECT_NE(got.error().message.find("the connection was not up within 2 s"), std::string::npos)
        << got.error().message;
    EXPECT_EQ(got.error().message.find("too slow"), std::string::npos) << got.error().message;
  }
}

class SlowTransfer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    testing::write_file(*dir_ / "body", std::string(24 * 1024, 'q'));
    server_ = new LoopbackHttps(dir_->path());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  void SetUp() override { testing::isolate(env_); }

  static inline ScratchDir* dir_ = nullptr;
  static inline LoopbackHttps* server_ = nullptr;
  EnvScope env_;
};

// Below the floor on average over the window, however it arrives, a transfer
// is given up; one above it goes on for longer than the window.
TEST_F(SlowTransfer, BelowTheFloorOverTheWindowEnds) {
  struct Case {
    const char* path;
    bool ok;
    ErrorKind kind;
  } cases[] = {
      {"/silent/body", false, ErrorKind::no_response},        // no response at all
      {"/stall/body", false, ErrorKind::transfer},            // half of it, then nothing
      {"/drip/2/1000/body", false, ErrorKind::transfer},      // 2 B/s
      {"/drip/64/250/body", false, ErrorKind::transfer},      // 256 B/s
      {"/drip/1024/1500/body", false, ErrorKind::transfer},   // bursts, 683 B/s
      {"/drip/8192/1000/body", true, ErrorKind::transfer},    // 8 KiB/s for 3 s
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RequestOptions options;
    options.certificates = server_->trusted();
    options.stall_time = 2s;
    std::size_t received = 0;
    ResponseHandlers handlers;
    handlers.on_body = [&](std::span<const std::uint8_t> piece) -> Result<void> {
      received += piece.size();
      return {};
    };
    auto got = get(*url::parse(server_->url(c.path)), options, handlers);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->status, 200);
      EXPECT_EQ(received, 24u * 1024);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, c.kind);
      EXPECT_NE(got.error().message.find("too slow: less than 1024 bytes a second over 2 s"), std::string::npos)
          << got.error().message;
      EXPECT_LT(received, 24u * 1024);
    }
  }
}

}  // namespace
}  // namespace quorvel::update
