// The OS layer's socket guarantees over real loopback connections.
#include "os/AsioSocket.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "LoopbackClient.h"
#include "PlatformFixture.h"
#include "SMTPServer/types/SMTPError.h"

namespace smtp::testing {
namespace {

using std::chrono::milliseconds;

// Each test starts from the fixture's fresh listener and plays the remote peer through a
// LoopbackClient. Client calls that must wait for the server go through WhileLooping, since the
// server side only advances while the loop turns.
class AsioSocketTest : public PlatformFixture {};

std::string Numbered(int from, int to) {
  std::string text;
  for (int i = from; i < to; ++i) text += "line " + std::to_string(i) + "\r\n";
  return text;
}

TEST_F(AsioSocketTest, RepliesReachThePeerInCallOrderWithinAndAcrossRounds) {
  LoopbackClient client(Listen());
  SocketLog log;
  auto session = AcceptNext(log);
  // These 2000 lines are handed over in one go, before the loop turns again, so they pile up as
  // one long backlog that must keep its order.
  for (int i = 0; i < 2000; ++i) session->SendData("line " + std::to_string(i) + "\r\n");
  for (int round = 0; round < 50; ++round) {
    // round is captured by value because the handler runs after the for loop has moved on. The
    // last handler, round 49, ends with 2000 + 49 * 20 + 19 = 2999, so the numbering runs on from
    // the first batch without a gap.
    Loop().Post([&, round] {
      for (int i = 0; i < 20; ++i) {
        session->SendData("line " + std::to_string(2000 + round * 20 + i) + "\r\n");
      }
    });
  }
  const std::string want = Numbered(0, 3000);
  std::string got = WhileLooping([&] { return client.ReadUntil("line 2999\r\n"); });
  EXPECT_EQ(got, want);
}

TEST_F(AsioSocketTest, StateReadsZeroOnlyWhenClosedAndNeitherZeroNorSevenOncePeerHasGone) {
  EXPECT_EQ(listener->State(), sckClosed);
  const uint16_t port = Listen();
  EXPECT_EQ(listener->State(), sckListening);

  struct Case {
    const char* name;
    bool reset;  // the peer resets instead of ending its stream
  };
  // Both endings use the same listener with a new connection each, and a reset must look to the
  // server just like an orderly end: one Close event and no error.
  for (const Case& c : {Case{"orderly end", false}, Case{"reset", true}}) {
    SCOPED_TRACE(c.name);
    LoopbackClient client(port);
    SocketLog log;
    auto session = AcceptNext(log);
    EXPECT_EQ(session->State(), sckConnected);
    if (c.reset) {
      client.Reset();
    } else {
      client.ShutdownWrite();
    }
    ASSERT_TRUE(RunUntil([&] { return !log.events.empty(); }));
    EXPECT_EQ(log.events, std::vector<std::string>{"Close"});
    // Once the peer has gone the state stays in between until the server itself calls Close; only
    // that call brings it to sckClosed.
    EXPECT_NE(session->State(), sckClosed);
    EXPECT_NE(session->State(), sckConnected);
    session->SendData("after the peer has gone\r\n");  // lost, but no failure
    session->Close();
    EXPECT_EQ(session->State(), sckClosed);
  }
}

TEST_F(AsioSocketTest, DataArrivesBeforeTheEndOfAHalfClosedPeerWhoStillGetsItsReply) {
  LoopbackClient client(Listen());
  SocketLog log;
  auto session = AcceptNext(log);
  std::string received;
  // GetData replaces its argument, so each arrival is fetched into a fresh string and appended.
  // Fetching straight into received would lose the earlier pieces.
  log.onArrival = [&](int32_t) {
    std::string data;
    session->GetData(data);
    received += data;
  };
  // The peer's end does not close the server's own side: the handler can still send, and its Close
  // must let that reply out first.
  log.onClose = [&] {
    session->SendData("221 Goodbye\r\n");
    session->Close();
  };
  client.Send("QUIT\r\n");
  // This ends only the client's sending direction; it can still read the reply.
  client.ShutdownWrite();
  std::string reply = WhileLooping([&] { return client.ReadToEnd(); });
  EXPECT_EQ(received, "QUIT\r\n");
  // The Close in the log is the peer's end. The server's own Close inside the handler adds no
  // second one.
  EXPECT_EQ(log.events, (std::vector<std::string>{"DataArrival", "Close"}));
  EXPECT_EQ(reply, "221 Goodbye\r\n");
  EXPECT_TRUE(client.Ended());
}

// The last reply must not be lost to a reset, whatever the peer still sends or has sent unread.
TEST_F(AsioSocketTest, CloseDeliversPendingOutputThenEndsTheStreamInOrder) {
  struct Case {
    const char* name;
    size_t replyBytes;
    std::string unreadInput;  // sent by the peer and never fetched by the server
    bool peerKeepsSending;
  };
  // The 24 MiB reply cannot fit in the socket buffers, so most of it is still pending when Close
  // is called and has to be sent afterwards.
  const std::vector<Case> cases = {
      {"short reply", 13, "", false},
      {"reply far beyond the kernel's buffers", 24u << 20, "", false},
      {"peer's input left unread", 13, "NOOP\r\nNOOP\r\nNOOP\r\n", false},
      {"peer pipelines on after the close", 64u << 10, "NOOP\r\n", true},
  };
  // Room for the largest reply among the closed connections (whose memory is bounded in total).
  os::SocketLimits limits;
  limits.maxLingeringMemory = 64u << 20;
  UseLimits(limits);
  const uint16_t port = Listen();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackClient client(port);
    SocketLog log;
    auto session = AcceptNext(log);
    // The wait makes sure the input has reached the server before the close. Nothing fetches it,
    // and closing a TCP socket over unread input can send a reset that destroys the reply in
    // flight.
    if (!c.unreadInput.empty()) {
      client.Send(c.unreadInput);
      ASSERT_TRUE(RunUntil([&] { return !log.events.empty(); }));
    }
    // The two bytes of the line end count towards replyBytes: 13 gives eleven x's and CR LF.
    std::string reply(c.replyBytes - 2, 'x');
    reply += "\r\n";
    session->SendData(reply);
    session->Close();
    // The socket reads as closed at once, although its output may still be on the way.
    EXPECT_EQ(session->State(), sckClosed);
    std::string got = WhileLooping([&] {
      if (c.peerKeepsSending) {
        // The result of Send is ignored, since the server may have ended the connection by then;
        // what counts is that the reply still arrives whole.
        for (int i = 0; i < 100; ++i) client.Send("NOOP\r\n", milliseconds(200));
      }
      return client.ReadToEnd();
    });
    EXPECT_EQ(got.size(), reply.size());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of text.
    EXPECT_TRUE(got == reply);
    EXPECT_TRUE(client.Ended());
    EXPECT_FALSE(client.WasReset());
  }
}

TEST_F(AsioSocketTest, ALocalCloseRaisesNoEventAndDropsThoseAlreadyQueued) {
  LoopbackClient client(Listen());
  SocketLog log;
  auto session = AcceptNext(log);
  client.Send("HELO x\r\n");
  client.ShutdownWrite();
  // Let the arrival and the end be queued, but not dispatched.
  const size_t before = Loop().Queue().Waiting();
  // PollIo takes in network events without dispatching them, so both stay in the queue: one entry
  // for the arrival, one for the peer's end. The wait gives up after 2000 rounds of a millisecond.
  for (int i = 0; i < 2000 && Loop().Queue().Waiting() < before + 2; ++i) {
    Loop().PollIo();
    std::this_thread::sleep_for(milliseconds(1));
  }
  ASSERT_GE(Loop().Queue().Waiting(), before + 2);
  session->Close();
  // The loop now dispatches for 100 ms, long enough for the two queued events to reach the log if
  // Close had not dropped them.
  RunUntil([] { return false; }, milliseconds(100));
  EXPECT_TRUE(log.events.empty());
}

TEST_F(AsioSocketTest, ASocketDestroyedRightAfterItsLastLineStillDeliversItAndEnds) {
  const uint16_t port = Listen();
  // The reject path: a socket of its own for the turned-away client, gone once it has sent.
  listenLog.onRequest = [&](int32_t requestID) {
    // Both locals die when the handler returns, the socket before the log it reports to. The line
    // must therefore go out without the socket object.
    SocketLog ignored;
    auto reject = platform->CreateSocket(ignored);
    reject->Accept(requestID);
    reject->SendData("421 No more user. Try again later!\r\n");
    reject->Close();
  };
  LoopbackClient client(port);
  std::string got = WhileLooping([&] { return client.ReadToEnd(); });
  EXPECT_EQ(got, "421 No more user. Try again later!\r\n");
  EXPECT_TRUE(client.Ended());
  // The connection outlives its socket object but not for good: the loop's count must fall back to
  // zero.
  EXPECT_TRUE(RunUntil([&] { return Loop().OpenConnections() == 0; }));
}

// The client's address is read once, at Accept, and stays readable after the close.
TEST_F(AsioSocketTest, RemoteAddressIsThePeersEndAsAccepted) {
  SocketLog log;
  EXPECT_EQ(platform->CreateSocket(log)->RemoteAddress().IP, "");
  LoopbackClient client(Listen());
  auto session = AcceptNext(log);
  EXPECT_EQ(session->RemoteAddress().IP, "127.0.0.1");
  EXPECT_EQ(session->RemoteAddress().Port, int32_t{client.LocalPort()});
  session->Close();
  EXPECT_EQ(session->RemoteAddress().Port, int32_t{client.LocalPort()});
}

// The local end is where the client connected: the listener's address and port.
TEST_F(AsioSocketTest, LocalAddressIsWhereTheClientConnected) {
  SocketLog log;
  EXPECT_EQ(platform->CreateSocket(log)->LocalAddress().IP, "");
  const uint16_t port = Listen();
  LoopbackClient client(port);
  auto session = AcceptNext(log);
  EXPECT_EQ(session->LocalAddress().IP, "127.0.0.1");
  EXPECT_EQ(session->LocalAddress().Port, int32_t{port});
}

TEST_F(AsioSocketTest, GetDataMovesEverythingReceivedSoFar) {
  LoopbackClient client(Listen());
  SocketLog log;
  auto session = AcceptNext(log);
  client.Send("first ");
  client.Send("second ");
  client.Send("third\r\n");
  // TCP may deliver the three sends in one piece or several, so the test waits for the running
  // total of unfetched bytes: 6 + 7 + 7 = 20.
  ASSERT_TRUE(RunUntil([&] { return log.lastBytesTotal == 20; }));
  // The old content shows that GetData overwrites its argument; the second fetch shows that having
  // nothing to read gives an empty string, not a failure.
  std::string data = "left over";
  session->GetData(data);
  EXPECT_EQ(data, "first second third\r\n");
  session->GetData(data);
  EXPECT_EQ(data, "");
}

TEST_F(AsioSocketTest, ReadingPausesWhileTooMuchTextWaitsUnfetched) {
  os::SocketLimits limits;
  limits.maxUnreadInput = 64u << 10;
  limits.readChunk = 16u << 10;
  UseLimits(limits);
  LoopbackClient client(Listen());
  SocketLog log;
  auto session = AcceptNext(log);
  int32_t mostWaiting = 0;
  std::string received;
  bool fetching = false;
  log.onArrival = [&](int32_t bytesTotal) {
    mostWaiting = std::max(mostWaiting, bytesTotal);
    if (!fetching) return;
    std::string data;
    session->GetData(data);
    received += data;
  };
  std::string sent;
  for (int i = 0; sent.size() < (8u << 20); ++i) sent += "block " + std::to_string(i) + "\r\n";
  // The client sends from a thread of its own, because its Send has to stall once the server stops
  // reading, while this thread keeps the loop turning.
  auto sender = std::async(std::launch::async, [&] { return client.Send(sent); });
  RunUntil([] { return false; }, milliseconds(500));  // a slow slot: nothing fetched
  EXPECT_LE(mostWaiting, static_cast<int32_t>(limits.maxUnreadInput));
  EXPECT_GT(mostWaiting, 0);
  // The flag is set before the fetch so that later arrivals are taken by the handler. The fetch
  // itself is what lets the paused reading go on; received is still empty here, so overwriting it
  // loses nothing.
  fetching = true;
  session->GetData(received);
  EXPECT_TRUE(RunUntil([&] { return received.size() == sent.size(); }, std::chrono::seconds(60)));
  EXPECT_TRUE(sender.get());
  EXPECT_TRUE(received == sent);
}

// Receive buffers go round (handed over, given back by GetData, left to the next connection)
// keeping their old text past their size: none of it may show. Each connection sends large text
// of a letter of its own, then a short line, into a buffer the caller reuses.
TEST_F(AsioSocketTest, BuffersThatGoRoundNeverShowTheirOldText) {
  std::string buffer;
  const uint16_t port = Listen();
  for (char letter : {'a', 'b', 'c'}) {
    SCOPED_TRACE(letter);
    LoopbackClient client(port);
    SocketLog log;
    auto session = AcceptNext(log);
    std::string received;
    log.onArrival = [&](int32_t) {
      session->GetData(buffer);
      received += buffer;
    };
    const std::string large(1u << 20, letter);
    ASSERT_TRUE(client.Send(large));
    ASSERT_TRUE(RunUntil([&] { return received.size() >= large.size(); }));
    const std::string line = std::string("end of ") + letter + "\r\n";
    ASSERT_TRUE(client.Send(line));
    ASSERT_TRUE(RunUntil([&] { return received.size() >= large.size() + line.size(); }));
    EXPECT_TRUE(received == large + line);
    session->Close();
  }
}

TEST_F(AsioSocketTest, ReadingPausesWhileTooMuchOutputWaitsForAPeerThatDoesNotRead) {
  os::SocketLimits limits;
  limits.maxPendingOutput = 64u << 10;
  limits.maxUnreadInput = 64u << 10;
  limits.readChunk = 16u << 10;
  UseLimits(limits);
  LoopbackClient client(Listen());
  client.SetReceiveBuffer(64 << 10);
  SocketLog log;
  auto socket = AcceptNext(log);
  auto* session = static_cast<os::AsioSocket*>(socket.get());
  constexpr size_t kAmplification = 4;  // reply bytes per byte received
  size_t received = 0;
  size_t mostPending = 0;
  // Each byte received produces four of output, so one full read of 16 KiB already yields 64 KiB,
  // the whole output bound.
  log.onArrival = [&](int32_t) {
    std::string data;
    session->GetData(data);
    received += data.size();
    session->SendData(std::string(data.size() * kAmplification, 'r'));
    mostPending = std::max(mostPending, session->PendingOutput());
  };
  constexpr size_t kOffered = 64u << 20;
  // The client pipelines without reading; its sends must stall once the server stops reading.
  size_t accepted = WhileLooping([&] {
    size_t sent = 0;
    const std::string block(16u << 10, 'c');
    while (sent < kOffered && client.Send(block, milliseconds(1000))) sent += block.size();
    return sent;
  });
  // A Send that could not finish within its second ended the client's loop before all 64 MiB were
  // taken: the server had stopped reading.
  EXPECT_LT(accepted, kOffered);
  // Text read before the pause becomes output once its handler runs (and GetData reads once
  // more before its handler has replied).
  EXPECT_LE(mostPending, limits.maxPendingOutput + 2 * kAmplification * limits.maxUnreadInput);
  // Once it reads, everything flows again.
  const size_t want = accepted * kAmplification;
  size_t got = WhileLooping([&] { return client.Read(want, std::chrono::seconds(60)).size(); });
  EXPECT_EQ(got, want);
}

TEST_F(AsioSocketTest, OutputFullHoldsFromTheBoundUntilThePeerHasTakenHalfOfIt) {
  os::SocketLimits limits;
  limits.maxPendingOutput = 256u << 10;
  UseLimits(limits);
  LoopbackClient client(Listen());
  client.SetReceiveBuffer(16 << 10);
  SocketLog log;
  auto socket = AcceptNext(log);
  // One byte short of the bound is not yet full. The second send brings the sum to exactly 16 MiB:
  // 262143 + 16515073 = 16777216.
  socket->SendData(std::string(limits.maxPendingOutput - 1, 'r'));
  EXPECT_FALSE(socket->OutputFull());
  // More than the kernel's buffers on both sides take.
  const size_t total = 16u << 20;
  socket->SendData(std::string(total - limits.maxPendingOutput + 1, 'r'));
  EXPECT_TRUE(socket->OutputFull());
  RunUntil([] { return false; }, milliseconds(100));
  EXPECT_TRUE(socket->OutputFull());  // the peer has not read
  EXPECT_TRUE(log.events.empty());
  const size_t got = WhileLooping([&] { return client.Read(total).size(); });
  EXPECT_EQ(got, total);
  EXPECT_FALSE(socket->OutputFull());
  // The whole drain raises a single OutputDrained, not one for each piece the peer takes.
  EXPECT_EQ(log.events, std::vector<std::string>{"OutputDrained"});
}

// Closed connections whose peers do not read: past either bound the oldest are reset, and the
// rest still deliver everything.
TEST_F(AsioSocketTest, ClosedConnectionsStillDrainingAreBoundedOldestCutFirst) {
  struct Case {
    const char* label;
    size_t maxLingering;
    size_t maxLingeringMemory;
    size_t kept;
  };
  const size_t output = 2u << 20;  // beyond what the client's receive buffer takes
  // Each case lets just one bound act. Five outputs of 2 MiB stay far below 64 MiB, so the count
  // of 3 decides; in the second case two outputs would pass 3 MiB, so one connection is kept.
  const Case cases[] = {
      {"count", 3, 64u << 20, 3},
      {"memory", 64, 3u << 20, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    os::SocketLimits limits;
    limits.maxLingering = c.maxLingering;
    limits.maxLingeringMemory = c.maxLingeringMemory;
    UseLimits(limits);
    const uint16_t port = Listen();
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < 5; ++i) {
      clients.push_back(std::make_unique<LoopbackClient>(port));
      clients.back()->SetReceiveBuffer(64 << 10);
      // The log and the socket die at the end of each turn, so the closed connection lives on only
      // among the loop's lingering ones.
      SocketLog log;
      auto socket = AcceptNext(log);
      socket->SendData(std::string(output, 'r'));
      socket->Close();
      RunUntil([] { return false; }, milliseconds(20));
    }
    EXPECT_EQ(Loop().Lingering().Count(), c.kept);
    for (size_t i = 0; i < clients.size(); ++i) {
      // With 5 clients and 3 kept, clients 0 and 1 are cut; with 1 kept, clients 0 to 3. A cut
      // client may have received part of its output, so only the others' sizes are checked.
      const bool cut = i + c.kept < clients.size();
      const size_t got =
          WhileLooping([&] { return clients[i]->ReadToEnd(std::chrono::seconds(20)).size(); });
      EXPECT_EQ(clients[i]->WasReset(), cut) << i;
      if (!cut) {
        EXPECT_EQ(got, output) << i;
      }
    }
  }
}

TEST_F(AsioSocketTest, PortZeroWithNoAddressListensOnEveryLocalAddress) {
  const uint16_t port = Listen("");
  EXPECT_GT(port, 0);
  std::vector<std::string> hosts = {"127.0.0.1"};
  // The IPv6 loopback is tried only where the machine has one.
  if (LoopbackIPv6()) hosts.push_back("::1");
  for (const auto& host : hosts) {
    SCOPED_TRACE(host);
    LoopbackClient client(port, host);
    SocketLog log;
    auto session = AcceptNext(log);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->State(), sckConnected);
  }
}

TEST_F(AsioSocketTest, ListeningAgainOnTheSamePortSucceedsAtOnce) {
  // On every address, as again below: a port free on 127.0.0.1 alone may be held on another
  // loopback address by another program's connection, as a busy machine's often is.
  const uint16_t port = Listen("");
  {
    LoopbackClient client(port);
    SocketLog log;
    auto session = AcceptNext(log);
    session->SendData("bye\r\n");
    session->Close();  // the server ends first, so its side waits in TIME_WAIT
    WhileLooping([&] { return client.ReadToEnd(); });
    ASSERT_TRUE(RunUntil([&] { return Loop().OpenConnections() == 0; }));
  }
  listener->Close();
  SocketLog log2;
  auto again = platform->CreateSocket(log2);
  again->LocalPort(port);
  ASSERT_NO_THROW(again->Listen());
  EXPECT_EQ(again->LocalPort(), port);
  LoopbackClient client(port);
  EXPECT_TRUE(RunUntil([&] { return !log2.requests.empty(); }));
}

// Workers' platforms of one SharedPort: the later listeners, on every local address too, take the
// port the first got for port 0; a listener of its own cannot take that port beside them.
TEST_F(AsioSocketTest, ListenersOfOneSharedPortListenOnThePortTheFirstGot) {
  auto sharedPort = std::make_shared<os::SharedPort>();
  std::vector<std::unique_ptr<os::AsioPlatform>> workers;
  // The logs are created at their full number up front, because each listener keeps reporting to
  // the one it was given and a growing vector would move them.
  std::vector<SocketLog> logs(3);
  std::vector<std::unique_ptr<Socket>> listeners;
  for (auto& log : logs) {
    workers.push_back(std::make_unique<os::AsioPlatform>(os::SocketLimits{}, sharedPort));
    listeners.push_back(workers.back()->CreateSocket(log));
    listeners.back()->LocalPort(0);
    ASSERT_NO_THROW(listeners.back()->Listen());
    EXPECT_EQ(listeners.back()->LocalPort(), listeners.front()->LocalPort());
  }
  // The fixture's own platform does not belong to the shared port, so its listener must be
  // refused.
  listener->LocalPort(listeners.front()->LocalPort());
  try {
    listener->Listen();
    ADD_FAILURE() << "listened beside the workers";
  } catch (const SMTPError& e) {
    EXPECT_NE(std::string(e.what()).find("in use"), std::string::npos) << e.what();
  }
}

TEST_F(AsioSocketTest, FailuresToListenSayWhatFailed) {
  const uint16_t taken = Listen();
  struct Case {
    const char* name;
    int32_t port;
    std::string address;
    std::string wantInMessage;
  };
  const std::vector<Case> cases = {
      {"port in use", taken, "", "in use"},
      {"not an address", 0, "999.1.1.1", "not a local IP address"},
      {"not a local address", 0, "192.0.2.1", "bind"},
      {"port out of range", 70000, "", "not a TCP port"},
      {"negative port", -1, "", "not a TCP port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketLog log;
    auto socket = platform->CreateSocket(log);
    try {
      // A bad port may be refused here or in Listen; either way the error is caught below and the
      // socket must still read as closed.
      socket->LocalPort(c.port);
      if (!c.address.empty()) socket->Bind(0, c.address);
      socket->Listen();
      ADD_FAILURE() << "listened";
    } catch (const SMTPError& e) {
      EXPECT_EQ(e.Number(), ErrorNumber::SocketError);
      EXPECT_NE(std::string(e.what()).find(c.wantInMessage), std::string::npos) << e.what();
    }
    EXPECT_EQ(socket->State(), sckClosed);
  }
}

TEST_F(AsioSocketTest, ABurstOfClientsIsAllAcceptedWhilePendingRequestsAreBounded) {
  os::SocketLimits limits;
  limits.maxPendingRequests = 4;
  UseLimits(limits);
  const uint16_t port = Listen();
  std::vector<std::unique_ptr<Socket>> sessions;
  std::vector<std::unique_ptr<SocketLog>> logs;
  listenLog.onRequest = [&](int32_t requestID) {
    // Each log is allocated on its own so that its address holds while the vector grows; its
    // socket goes on reporting to it.
    logs.push_back(std::make_unique<SocketLog>());
    sessions.push_back(platform->CreateSocket(*logs.back()));
    sessions.back()->Accept(requestID);
    sessions.back()->SendData("hello " + std::to_string(sessions.size()) + "\r\n");
  };
  constexpr int kClients = 100;
  std::vector<LoopbackClient> clients;
  // All 100 clients connect before the loop turns, far more than the 4 requests that may be
  // pending, so the rest have to wait their turn without being refused.
  for (int i = 0; i < kClients; ++i) clients.emplace_back(port);
  ASSERT_TRUE(RunUntil([&] { return sessions.size() == kClients; }));
  for (auto& client : clients) {
    // The number in the greeting is not checked, since clients need not be accepted in the order
    // they are read here.
    EXPECT_TRUE(client.ReadUntil("\r\n").starts_with("hello "));
  }
}

}  // namespace
}  // namespace smtp::testing
