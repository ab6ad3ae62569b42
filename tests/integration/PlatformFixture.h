// PlatformFixture - a real platform on loopback for the integration tests of the OS layer.
//
// The server side runs on the test's thread through the platform's loop; a blocking client that
// must wait on the server runs on a thread of its own (WhileLooping).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SMTPServer/connection/Socket.h"
#include "os/AsioPlatform.h"

#include <asio/ip/tcp.hpp>

namespace smtp::testing {

// Whether the loopback interface has IPv6 (::1).
inline bool LoopbackIPv6() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io);
  asio::error_code error;
  probe.open(asio::ip::tcp::v6(), error);
  if (!error) probe.bind({asio::ip::address_v6::loopback(), 0}, error);
  return !error;
}

// Records what a socket raises; optional hooks act on it.
struct SocketLog final : SocketEvents {
  std::vector<std::string> events;
  std::vector<int32_t> requests;
  int32_t lastBytesTotal = 0;
  std::function<void(int32_t)> onRequest;
  std::function<void(int32_t)> onArrival;
  std::function<void()> onClose;

  void ConnectionRequest(int32_t requestID) override {
    requests.push_back(requestID);
    if (onRequest) onRequest(requestID);
  }
  void DataArrival(int32_t bytesTotal) override {
    events.push_back("DataArrival");
    lastBytesTotal = bytesTotal;
    if (onArrival) onArrival(bytesTotal);
  }
  void Close() override {
    events.push_back("Close");
    if (onClose) onClose();
  }
  void OutputDrained() override { events.push_back("OutputDrained"); }
  void TlsStarted(const NegotiatedTls&) override { events.push_back("TlsStarted"); }
  void TlsFailed(const std::string& reason) override { events.push_back("TlsFailed " + reason); }
};

class PlatformFixture : public ::testing::Test {
 protected:
  PlatformFixture() { UseLimits({}); }

  // Starts over on a platform with these limits (before anything else in a test).
  void UseLimits(const os::SocketLimits& limits) {
    listener.reset();
    platform = std::make_unique<os::AsioPlatform>(limits);
    listener = platform->CreateSocket(listenLog);
  }

  os::AsioLoop& Loop() { return platform->Loop(); }

  // Listens on 127.0.0.1 on a port of the system's choice; returns it.
  uint16_t Listen(const std::string& address = "127.0.0.1") {
    listener->LocalPort(0);
    if (!address.empty()) listener->Bind(0, address);
    listener->Listen();
    return static_cast<uint16_t>(listener->LocalPort());
  }

  bool RunUntil(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return Loop().RunUntil(done, timeout);
  }

  // Waits for the next connection request and accepts it onto a new socket reporting to log.
  // (A request that its handler leaves is closed, so the accept happens inside the handler.)
  std::unique_ptr<Socket> AcceptNext(SocketLog& log) {
    auto socket = platform->CreateSocket(log);
    bool accepted = false;
    listenLog.onRequest = [&](int32_t requestID) {
      if (accepted) return;
      socket->Accept(requestID);
      accepted = true;
    };
    EXPECT_TRUE(RunUntil([&] { return accepted; }));
    listenLog.onRequest = nullptr;
    return socket;
  }

  // Runs work on a thread of its own while the loop runs; returns its result.
  template <class Work>
  auto WhileLooping(Work work) {
    std::promise<decltype(work())> promise;
    auto result = promise.get_future();
    std::thread worker([&] {
      try {
        promise.set_value(work());
      } catch (...) {
        promise.set_exception(std::current_exception());
      }
      Loop().Post([] {});  // wakes the loop, which then finds the result ready
    });
    RunUntil([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
             std::chrono::seconds(60));
    worker.join();
    return result.get();
  }

  std::unique_ptr<os::AsioPlatform> platform;
  SocketLog listenLog;
  std::unique_ptr<Socket> listener;
};

}  // namespace smtp::testing
