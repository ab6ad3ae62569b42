// TLS on the real platform over loopback: implicit TLS with real OpenSSL, certificates from a
// test authority made at test time, the checks of ServerListen, old protocols, and reloads.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "LoopbackClient.h"
#include "PlatformFixture.h"
#include "SMTPServer/connection/SMTPServerModule.h"
#include "SMTPServer/control/SMTPServer.h"
#include "TestCertificates.h"
#include "TlsClient.h"
#include "os/SocketLimits.h"
#include "testkit/RecordingEvents.h"

namespace smtp::testing {
namespace {

// Drives the server with real encrypted clients and compares both sides: the text a client read,
// and the events or envelopes the server reported. A typical test adjusts the server, takes its
// port from Start and hands a client script to WhileLooping, which returns the script's transcript
// while the loop serves it. Failures inside a script are put into that transcript, so the
// comparison afterwards shows them. A script does not run on the loop's thread, so its changes to
// the server go through Loop().Post. The last test leaves the server idle and works on the
// platform's sockets directly.
const std::string kGreeting =
    "220-Zarvel SMTP OCX v1.0\r\n"
    "220-eMail: mail@smtp.invalid\r\n"
    "220 SMTP Server ready\r\n";

// The certificates are shared by the whole suite, while each test gets a new server and event log.
// The events member is declared before server and is therefore destroyed after it, so the sink
// outlives the component that reports to it.
class TlsTest : public PlatformFixture {
 protected:
  // Runs the openssl commands once for the suite. Both certificates are signed by the same
  // authority, so a verifying client accepts either one and tells them apart by common name,
  // "first" or "second".
  static void SetUpTestSuite() {
    certificates = std::make_unique<TestCertificates>();
    certificates->Issue("first");
    certificates->Issue("second");
  }
  static void TearDownTestSuite() { certificates.reset(); }

  void SetUp() override {
    listener.reset();  // the component brings its own
    server = std::make_unique<SMTPServer>(*platform);
    server->Advise(events);
    server->UserControl_InitProperties();
    // Port 0 lets the system pick a free port; Start reads the real one back once the server
    // listens.
    server->ServerPort(0);
    server->LocalIP("127.0.0.1");
    UseCertificate("first");
  }
  void TearDown() override { server.reset(); }

  // With no key given, the key file takes the certificate's name: "first" gives first.pem and
  // first.key. The files need not exist, and the reload test relies on this by passing "missing".
  void UseCertificate(const std::string& name, const std::string& key = {}) {
    server->Tls({Cert(name), Cert((key.empty() ? name : key) + ".key"), TlsMode::Implicit, false});
  }
  // Adds .pem only to a name without a dot: "first" becomes first.pem, while "first.key" stays as
  // it is. The path lies in the authority's directory whether or not the file is there.
  static std::string Cert(const std::string& file) {
    return certificates->Path(file.find('.') == std::string::npos ? file + ".pem" : file);
  }
  uint16_t Start() {
    server->ServerListen();
    return static_cast<uint16_t>(server->ListeningPort());
  }
  int16_t Sessions() const { return server->SessionTable().SessionCount; }

  static inline std::unique_ptr<TestCertificates> certificates;
  testkit::RecordingEvents events;
  std::unique_ptr<SMTPServer> server;
};

// Fits commands with a one-line reply, as it stops once the text read ends with a line break. A
// failed send is not reported here; it shows up as a missing reply in the transcript.
std::string Say(TlsClient& client, const std::string& line) {
  client.Send(line + "\r\n");
  return client.ReadUntil("\r\n");
}

// Opens a handshake over client and reads the head of the server's answer (a handshake record,
// type 22), then goes silent: the server's side waits for the rest of the client's.
std::string OpenHandshakeAndStall(LoopbackClient& client) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(context);
  // Memory BIOs keep OpenSSL off the network, so the function decides which bytes reach the socket
  // and can stop after the first flight. SSL_set_bio hands both to ssl, and SSL_free releases
  // them.
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  SSL_do_handshake(ssl);  // wants the server's answer: the client's first flight waits in out
  char* hello = nullptr;
  // The pointer leads into the memory of out and is no copy, so the bytes must be sent before
  // SSL_free.
  const long size = BIO_get_mem_data(out, &hello);
  const bool sent = size > 0 && client.Send({hello, static_cast<size_t>(size)});
  SSL_free(ssl);
  SSL_CTX_free(context);
  // Five bytes are exactly a TLS record header: one of type, two of version, two of length. Having
  // them proves that the server has taken up this handshake before the caller goes on.
  const std::string head = sent ? client.Read(5) : "";
  return head.size() >= 5 ? "record type " + std::to_string(static_cast<unsigned char>(head[0]))
                          : "no answer";
}

TEST_F(TlsTest, ImplicitTlsGreetsAfterTheHandshakeAndDeliversTheMessage) {
  const uint16_t port = Start();
  auto seen = WhileLooping([&] {
    TlsClient client(port, certificates->Authority());
    if (!client.Handshake()) return "handshake failed: " + client.Error();
    std::string all = client.PeerName() + " " + client.Protocol() + "\n";
    all += client.ReadUntil("220 SMTP Server ready\r\n");
    all += Say(client, "HELO client");
    all += Say(client, "MAIL FROM:<a@example.com>");
    all += Say(client, "RCPT TO:<b@example.com>");
    all += Say(client, "DATA");
    client.Send("Subject: over TLS\r\n\r\nHello\r\n.\r\n");
    all += client.ReadUntil("\r\n");
    all += Say(client, "QUIT");
    return all + client.ReadToEnd();
  });
  EXPECT_EQ(seen, "first TLSv1.3\n" + kGreeting +
                      "250 Ok\r\n250 Ok\r\n250 Ok\r\n"
                      "354 Start mail input; end with <CRLF>.<CRLF>\r\n"
                      "250 OK Mail received\r\n221 Goodbye\r\n");
  // The client can see the end of the stream before the server has counted the session down, so
  // the loop runs on until the count is 0. Only then is the last "Connections 0" sure to be in the
  // log.
  EXPECT_TRUE(RunUntil([&] { return Sessions() == 0; }));
  EXPECT_EQ(events.log,
            (std::vector<std::string>{"Startup", "Connections 1",
                                      "NewMailData FROM:<a@example.com>|TO:<b@example.com>|"
                                      "Subject: over TLS\r\n\r\nHello",
                                      "Connections 0"}));
}

// The envelope tells the protocol and cipher the client itself reports, whichever it offered.
TEST_F(TlsTest, TheMessageEnvelopeCarriesTheProtocolAndCipherTheClientAgreedOn) {
  struct Recorded : MessageEvents {
    std::vector<std::string> seen;
    MessageVerdict Message(const Envelope& e) override {
      seen.push_back(e.TlsProtocol + " " + e.TlsCipher);
      return MessageVerdict::Accept();
    }
  } messages;
  server->AdviseMessages(messages);
  const uint16_t port = Start();
  auto reported = WhileLooping([&] {
    std::vector<std::string> all;
    // 0 leaves the version open and makes the client verify the server; TLS1_2_VERSION is set as
    // both lowest and highest version, without verification. The two rounds thus agree on
    // different protocols.
    for (int version : {0, TLS1_2_VERSION}) {
      TlsClient client(port, certificates->Authority(), version);
      // A failed handshake returns a list of one entry, the error, so the size check below fails
      // and prints it.
      if (!client.Handshake()) return std::vector<std::string>{client.Error()};
      client.ReadUntil("220 SMTP Server ready\r\n");
      client.Send("HELO c\r\nMAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nDATA\r\n");
      client.ReadUntil("<CRLF>.<CRLF>\r\n");
      client.Send(".\r\n");
      client.ReadUntil("250 OK Mail received\r\n");
      all.push_back(client.Protocol() + " " + client.Cipher());
    }
    return all;
  });
  ASSERT_EQ(reported.size(), 2u) << reported[0];
  // The eight characters take in the space after the version, so the match is on the whole name.
  // The cipher is not fixed here, only required to equal what the envelope said.
  EXPECT_EQ(reported[0].substr(0, 8), "TLSv1.3 ");
  EXPECT_EQ(reported[1].substr(0, 8), "TLSv1.2 ");
  EXPECT_EQ(messages.seen, reported);
  server->UnadviseMessages(messages);
}

// Behind a balancer the header comes in clear before the client's handshake, often in the same
// segment as its first flight, which the handshake must still read.
TEST_F(TlsTest, ImplicitTlsBehindAProxyHeaderReadsTheHandshakeThatCameWithIt) {
  struct Recorded : MessageEvents {
    std::vector<std::string> clients;
    MessageVerdict Message(const Envelope& e) override {
      clients.push_back(e.ClientAddress + " " + std::to_string(e.ClientPort) + " " + e.TlsProtocol);
      return MessageVerdict::Accept();
    }
  } messages;
  server->AdviseMessages(messages);
  server->Proxy({{"127.0.0.1"}});
  const uint16_t port = Start();
  const std::string header = "PROXY TCP4 203.0.113.7 127.0.0.1 40001 465\r\n";
  auto seen = WhileLooping([&] {
    std::string all;
    // The first round sends the header in one write with the client's first flight, the second
    // sends it ahead on its own. Both ways of arriving must lead to the same session.
    for (bool together : {true, false}) {
      TlsClient client(port, certificates->Authority());
      if (!together) {
        client.SendClear(header);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the header alone first
      }
      if (!client.Handshake(together ? header : "")) return "handshake failed: " + client.Error();
      all += client.ReadUntil("220 SMTP Server ready\r\n") == kGreeting ? "greeted; " : "not; ";
      client.Send("HELO c\r\nMAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nDATA\r\n");
      client.ReadUntil("<CRLF>.<CRLF>\r\n");
      client.Send(".\r\nQUIT\r\n");
      // The read runs on to the 221, so it holds the replies to both the message and QUIT. Its
      // first 20 characters are exactly "250 OK Mail received".
      all += client.ReadUntil("221 Goodbye\r\n").substr(0, 20) + "; ";
    }
    return all;
  });
  EXPECT_EQ(seen, "greeted; 250 OK Mail received; greeted; 250 OK Mail received; ");
  EXPECT_EQ(messages.clients,
            (std::vector<std::string>{"203.0.113.7 40001 TLSv1.3", "203.0.113.7 40001 TLSv1.3"}));
  // The server belongs to the fixture and outlives this local sink, so the sink is withdrawn
  // before it goes out of scope.
  server->UnadviseMessages(messages);
}

TEST_F(TlsTest, CertificateOrKeyThatCannotBeUsedFailsServerListenNamingFileAndReason) {
  const std::string garbage = certificates->Path("garbage.pem");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // ServerListen reads it.
  std::ofstream(garbage) << "not a certificate\n";
  struct Case {
    std::string chain, key, named, reason;
  };
  // Each case breaks one thing: a missing chain, a missing key, a key that belongs to the other
  // certificate, and a file that holds no PEM block. In the third both files are sound by
  // themselves, and the key is the one to be named.
  const Case cases[] = {
      {Cert("missing"), Cert("first.key"), Cert("missing"), "No such file or directory"},
      {Cert("first"), Cert("missing.key"), Cert("missing.key"), "No such file or directory"},
      {Cert("first"), Cert("second.key"), Cert("second.key"), "key values mismatch"},
      {garbage, Cert("first.key"), garbage, "no start line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    server->Tls({c.chain, c.key, TlsMode::Implicit, false});
    try {
      server->ServerListen();
      ADD_FAILURE() << "ServerListen took it";
    } catch (const SMTPError& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find(c.named), std::string::npos) << text;
      EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    }
    EXPECT_EQ(server->ListeningPort(), 0);  // nothing listens
  }
}

TEST_F(TlsTest, ClientsThatFailTheHandshakeEndTheirSessionOnceAndOthersAreServed) {
  // The silent client ends only through this timeout, which has to strike before the client's own
  // reading gives up.
  server->Timeout(1);
  const uint16_t port = Start();
  auto seen = WhileLooping([&] {
    std::string all;
    {
      TlsClient old(port, certificates->Authority(), TLS1_VERSION);
      all += old.Handshake() ? "TLS 1.0 accepted\n" : "refused: " + old.Error() + "\n";
    }
    {
      LoopbackClient plain(port);  // speaks SMTP in clear to an encrypted port
      plain.Send("HELO x\r\n");
      all += "plain: [" + plain.ReadToEnd() + "]\n";
    }
    {
      LoopbackClient silent(port);  // never begins its handshake: timed out, nothing in clear
      all += "silent: [" + silent.ReadToEnd() + "]\n";
    }
    // Comes after the three failures on the same listener, so its greeting shows that none of them
    // stopped the server from accepting.
    TlsClient good(port, certificates->Authority());
    all += good.Handshake() ? good.ReadUntil("220 SMTP Server ready\r\n") : good.Error();
    return all;
  });
  EXPECT_NE(seen.find("refused: "), std::string::npos) << seen;
  // Only fragments are compared, since the rest of the refusal is OpenSSL's own wording.
  EXPECT_NE(seen.find("protocol version"), std::string::npos) << seen;
  EXPECT_NE(seen.find("plain: []\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("silent: []\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find(kGreeting), std::string::npos) << seen;
  EXPECT_TRUE(RunUntil([&] { return Sessions() == 0; }));  // each counted down once, at most
  EXPECT_EQ(events.log.back(), "Connections 0");
}

TEST_F(TlsTest, HandshakeStalledMidwayHoldsUpNoOtherSessionAndEndsOnceAtTheHangUp) {
  server->Timeout(0);  // never timed out: only its client ends it
  const uint16_t port = Start();
  auto seen = WhileLooping([&] {
    std::string all;
    // Held by pointer so that the script can close it at a chosen moment, after the other session
    // has ended. That fixes the order of the counts: 1, 2, then 1 and 0.
    auto stalled = std::make_unique<LoopbackClient>(port);
    all += OpenHandshakeAndStall(*stalled) + "\n";
    // Served whole while the other handshake waits.
    TlsClient other(port, certificates->Authority());
    if (!other.Handshake()) return all + "handshake failed: " + other.Error();
    all += other.ReadUntil("220 SMTP Server ready\r\n");
    for (const char* line : {"HELO x", "MAIL FROM:<a@x>", "RCPT TO:<b@y>", "DATA"}) {
      all += Say(other, line);
    }
    other.Send("while another waits\r\n.\r\n");
    all += other.ReadUntil("\r\n");
    all += Say(other, "QUIT") + other.ReadToEnd();
    stalled.reset();  // the client gives up mid-handshake
    return all;
  });
  EXPECT_EQ(seen, "record type 22\n" + kGreeting +
                      "250 Ok\r\n250 Ok\r\n250 Ok\r\n"
                      "354 Start mail input; end with <CRLF>.<CRLF>\r\n"
                      "250 OK Mail received\r\n221 Goodbye\r\n");
  EXPECT_TRUE(RunUntil([&] { return Sessions() == 0; }));
  EXPECT_EQ(events.log,
            (std::vector<std::string>{"Startup", "Connections 1", "Connections 2",
                                      "NewMailData FROM:<a@x>|TO:<b@y>|while another waits",
                                      "Connections 1", "Connections 0"}));
}

TEST_F(TlsTest, ReloadServesNewHandshakesWhileEncryptedSessionsKeepTheirs) {
  const uint16_t port = Start();
  auto seen = WhileLooping([&] {
    TlsClient before(port, certificates->Authority());
    std::string all = before.Handshake() ? before.PeerName() : before.Error();
    // Adds "1" when the whole greeting arrived and "0" otherwise, which keeps the expected text on
    // one line.
    all += " " + std::to_string(before.ReadUntil("ready\r\n").size() == kGreeting.size());
    std::string reload;
    std::promise<void> reloaded;
    // The script waits on the promise until the posted work is done. The reference captures
    // therefore stay valid, and reload is written before the script reads it.
    Loop().Post([&] {
      UseCertificate("second");
      server->ReloadTlsCertificate();
      // The second reload must fail and leave the certificate of the first in use: the client that
      // connects afterwards still has to be shown "second".
      UseCertificate("missing");
      try {
        server->ReloadTlsCertificate();
        reload = "failed reload taken";
      } catch (const SMTPError& e) {
        reload = e.what();
      }
      reloaded.set_value();
    });
    reloaded.get_future().wait();  // on the loop's thread, as the component wants
    TlsClient after(port, certificates->Authority());
    all += " " + (after.Handshake() ? after.PeerName() : after.Error());
    all += " " + Say(before, "NOOP");  // the older session goes on under its certificate
    return all + " | " + reload;
  });
  EXPECT_EQ(seen.substr(0, seen.find(" |")), "first 1 second 250 Ok\r\n");
  EXPECT_NE(seen.find(Cert("missing")), std::string::npos) << seen;
}

// However the server ends an encrypted session, its last reply is followed by close_notify before
// TCP's end, and that end comes within the linger bound though the client never answers it.
TEST_F(TlsTest, EveryEndOfAnEncryptedSessionSendsCloseNotifyAndWaitsForThePeerBounded) {
  enum class Then { Nothing, SayMore, DestroyInstance };
  struct Case {
    const char* name;
    int16_t timeout;
    std::string say;    // after the greeting ("close_notify": the client's own)
    std::string reply;  // what the server answers to it
    Then then;          // once that has been read
  };
  const Case cases[] = {
      {"QUIT", 0, "QUIT\r\n", "221 Goodbye\r\n", Then::Nothing},
      {"inactivity", 1, "", "421 Timeout\r\n", Then::Nothing},
      {"instance destroyed", 0, "NOOP\r\n", "250 Ok\r\n", Then::DestroyInstance},
      {"client's close_notify first", 0, "close_notify", "", Then::Nothing},
      // Text that the shutdown reads before the peer's close_notify is dropped.
      {"text after the 221", 0, "QUIT\r\n", "221 Goodbye\r\n", Then::SayMore},
  };
  os::SocketLimits limits;
  // Far below the client's receive timeout of 10 s, so TcpEnded can tell an end forced by this
  // bound from a connection left open.
  limits.lingerTimeout = std::chrono::milliseconds(300);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();  // the instance goes before the platform it runs on
    // Has to stand between TearDown and SetUp, because SetUp builds the new server on the platform
    // that is current by then.
    UseLimits(limits);
    SetUp();
    server->Timeout(c.timeout);
    const uint16_t port = Start();
    auto seen = WhileLooping([&] {
      TlsClient client(port, certificates->Authority());
      if (!client.Handshake()) return "handshake failed: " + client.Error();
      client.ReadUntil("220 SMTP Server ready\r\n");
      if (c.say == "close_notify") {
        client.SendCloseNotify();
      } else {
        client.Send(c.say);
      }
      // For the case with an empty reply this already reads to the end of the stream, and the
      // ReadToEnd below adds nothing. Otherwise it stops at the reply, so that the next step
      // happens at a known point.
      std::string all = client.ReadUntil(c.reply);
      if (c.then == Then::SayMore) client.Send("NOOP\r\nNOOP\r\n");
      if (c.then == Then::DestroyInstance) Loop().Post([&] { server.reset(); });
      // Must precede the close_notify check, as OpenSSL notes the alert only when a read meets it.
      // It also catches stray text: an answer to the late NOOPs would spoil the comparison.
      all += client.ReadToEnd();
      all += client.PeerSentCloseNotify() ? " | close_notify" : " | no close_notify";
      return all + (client.TcpEnded() ? " | TCP ended" : " | TCP still open");
    });
    EXPECT_EQ(seen, c.reply + " | close_notify | TCP ended");
    EXPECT_TRUE(RunUntil([&] { return Loop().OpenConnections() == 0; }));
  }
}

// The socket's half of the injection rule: text that arrived in clear and was not fetched when
// StartTls is called is dropped, never read as text of the encrypted session.
TEST_F(TlsTest, TextUnfetchedWhenTlsStartsIsNeverReadAfterTheHandshake) {
  SocketLog log;
  // SetUp dropped the fixture's listener in favour of the component's, so this test makes one
  // again.
  listener = platform->CreateSocket(listenLog);
  const uint16_t port = Listen();
  auto credentials = platform->LoadTlsCredentials({Cert("first"), Cert("first.key")});
  std::unique_ptr<Socket> socket;
  listenLog.onRequest = [&](int32_t requestID) {
    // Kept outside the callback, since the accepted socket must live on through the handshake and
    // the later arrivals.
    socket = platform->CreateSocket(log);
    socket->Accept(requestID);
  };
  std::string encrypted;
  bool asked = false;
  log.onArrival = [&](int32_t) {
    if (std::find(log.events.begin(), log.events.end(), "TlsStarted") == log.events.end()) {
      // The STARTTLS line and what came behind it, all unfetched.
      if (std::exchange(asked, true)) return;
      // The reply goes before StartTls because it must travel in clear; the client waits for it
      // before it begins its handshake.
      socket->SendData("220 Ready to start TLS\r\n");
      socket->StartTls(credentials);
      return;
    }
    std::string data;
    socket->GetData(data);
    encrypted += data;
  };
  auto handshake = WhileLooping([&] {
    TlsClient client(port, certificates->Authority());
    // Both lines go out in one send, so that the second is already behind STARTTLS when the server
    // answers.
    client.SendClear("STARTTLS\r\nMAIL FROM:<evil@example.com>\r\n");
    client.ReadClearUntil("\r\n");
    if (!client.Handshake()) return client.Error();
    client.Send("NOOP\r\n");
    return std::string("done");
  });
  EXPECT_EQ(handshake, "done");
  // Six is the length of "NOOP" with its line break. Clear text that leaked through would come
  // first and also end the wait, and the comparison below would then show it.
  EXPECT_TRUE(RunUntil([&] { return encrypted.size() >= 6 || log.events.back() == "Close"; }));
  EXPECT_EQ(encrypted, "NOOP\r\n");
}

}  // namespace
}  // namespace smtp::testing
