// The OS layer's outbound connections over real loopback TCP and UNIX sockets: the peer is the
// platform's own listening socket, or a UNIX acceptor on the same loop.
#include "os/AsioOutbound.h"

#include <gtest/gtest.h>

#include <asio/local/stream_protocol.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <memory>
#include <string>
#include <vector>

#include "PlatformFixture.h"
#include "TempDir.h"
#include "os/AsioContext.h"

namespace smtp::testing {
namespace {

// Records what an outbound connection raises, fetching what arrives.
struct OutboundLog final : OutboundEvents {
  std::vector<std::string> events;
  std::string received;
  OutboundConnection* connection = nullptr;
  void Connected() override { events.push_back("Connected"); }
  void DataArrival(size_t) override {
    std::string data;
    connection->GetData(data);
    received += data;
  }
  void Ended(const std::string& reason) override { events.push_back("Ended " + reason); }
  bool HasEnded() const { return !events.empty() && events.back().starts_with("Ended"); }
};

class AsioOutboundTest : public PlatformFixture {
 protected:
  std::unique_ptr<OutboundConnection> Open(const std::string& address, OutboundLog& log) {
    std::string error;
    auto parsed = ParseEndpointAddress(address, &error);
    EXPECT_TRUE(parsed) << error;
    auto connection = platform->ConnectTo(*parsed, log);
    log.connection = connection.get();
    return connection;
  }

  // A port nothing listens on: one the system gave a moment ago.
  uint16_t ClosedPort() {
    asio::ip::tcp::acceptor probe(os::AsioContext(*platform),
                                  {asio::ip::make_address("127.0.0.1"), 0});
    return probe.local_endpoint().port();
  }
};

TEST_F(AsioOutboundTest, TextGoesBothWaysInOrderAndThePeersCloseEndsIt) {
  std::vector<std::string> hosts{"127.0.0.1", "localhost"};  // a name: each address in turn
  if (LoopbackIPv6()) hosts.push_back("[::1]");
  for (const std::string& host : hosts) {
    SCOPED_TRACE(host);
    const uint16_t port = Listen(host == "[::1]" ? "::1" : "127.0.0.1");
    OutboundLog log;
    auto connection = Open("inet:" + host + ":" + std::to_string(port), log);
    connection->Send("first\n");  // before Connected: it waits for it
    SocketLog serverLog;
    auto server = AcceptNext(serverLog);
    ASSERT_TRUE(RunUntil([&] { return !log.events.empty(); }));
    EXPECT_EQ(log.events, std::vector<std::string>{"Connected"});
    connection->Send("second\n");
    std::string got;
    serverLog.onArrival = [&](int32_t) {
      std::string data;
      server->GetData(data);
      got += data;
    };
    ASSERT_TRUE(RunUntil([&] { return got == "first\nsecond\n"; })) << got;
    server->SendData("answer\n");
    server->Close();
    ASSERT_TRUE(RunUntil([&] { return log.HasEnded(); }));
    EXPECT_EQ(log.received, "answer\n");
    EXPECT_EQ(log.events, (std::vector<std::string>{"Connected", "Ended closed by the peer"}));
    listener->Close();
  }
}

TEST_F(AsioOutboundTest, WhatCannotBeOpenedEndsWithWhyAndNeverConnects) {
  integration::TempDir dir;
  const std::vector<std::string> addresses{
      "inet:127.0.0.1:" + std::to_string(ClosedPort()),
      "unix:" + (dir.Path() / "absent.sock").string(),
      "unix:" + std::string(200, 'x'),  // longer than a UNIX socket's path may be
  };
  for (const std::string& address : addresses) {
    SCOPED_TRACE(address);
    OutboundLog log;
    auto connection = Open(address, log);
    ASSERT_TRUE(RunUntil([&] { return log.HasEnded(); }));
    ASSERT_EQ(log.events.size(), 1u);
    EXPECT_TRUE(log.events[0].starts_with("Ended cannot connect: ")) << log.events[0];
    EXPECT_GT(log.events[0].size(), std::string("Ended cannot connect: ").size());
  }
}

TEST_F(AsioOutboundTest, UnixSocketCarriesTextAndCloseSendsWhatWasHandedOverFirst) {
  integration::TempDir dir;
  const std::string path = (dir.Path() / "peer.sock").string();
  asio::local::stream_protocol::acceptor acceptor(os::AsioContext(*platform),
                                                  asio::local::stream_protocol::endpoint(path));
  asio::local::stream_protocol::socket peer(os::AsioContext(*platform));
  bool accepted = false;
  acceptor.async_accept(peer, [&](const asio::error_code& error) { accepted = !error; });
  OutboundLog log;
  auto connection = Open("unix:" + path, log);
  ASSERT_TRUE(RunUntil([&] { return accepted && !log.events.empty(); }));
  EXPECT_EQ(log.events, std::vector<std::string>{"Connected"});
  asio::write(peer, asio::buffer(std::string("hello\n")));
  ASSERT_TRUE(RunUntil([&] { return log.received == "hello\n"; }));
  // Closed at once after a Send: the text still reaches the peer, then its end; no event after.
  connection->Send("bye\n");
  connection->Close();
  asio::write(peer, asio::buffer(std::string("late\n")));
  std::string got;
  bool ended = false;
  std::function<void()> read;
  std::string room(64, '\0');
  read = [&] {
    peer.async_read_some(asio::buffer(room), [&](const asio::error_code& error, size_t n) {
      got.append(room.data(), n);
      if (error) {
        ended = true;
        return;
      }
      read();
    });
  };
  read();
  ASSERT_TRUE(RunUntil([&] { return ended; }));
  EXPECT_EQ(got, "bye\n");
  Loop().RunUntil([] { return false; }, std::chrono::milliseconds(0));
  EXPECT_EQ(log.events, std::vector<std::string>{"Connected"});
  EXPECT_EQ(log.received, "hello\n");
}

}  // namespace
}  // namespace smtp::testing
