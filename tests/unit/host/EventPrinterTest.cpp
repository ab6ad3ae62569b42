// The smtpserver program's event lines: JSON that gives back every byte, text that is safe.
#include "host/EventPrinter.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SMTPServer/types/Variant.h"

namespace smtp::host {
namespace {

// The reader's side of the JSON strings: code points back to bytes.
std::string CodePointsAsBytes(const std::string& utf8) {
  std::string bytes;
  for (size_t i = 0; i < utf8.size(); ++i) {
    // Code points below 0x80 are one byte in UTF-8 and stand for themselves.
    const auto lead = static_cast<unsigned char>(utf8[i]);
    if (lead < 0x80) {
      bytes.push_back(static_cast<char>(lead));
    } else {
      // Code points 0x80 to 0xFF take two bytes: the lead's low five bits, then six from the next.
      // C3 A9 gives 3 << 6 | 0x29, which is 0xE9. The increment steps over the second byte. Higher
      // code points would be cut to a byte, so this reads only strings made one code point per
      // byte.
      const auto next = static_cast<unsigned char>(utf8[++i]);
      bytes.push_back(static_cast<char>(((lead & 0x1F) << 6) | (next & 0x3F)));
    }
  }
  return bytes;
}

// The text lines without the time each begins with, which must be an RFC 3339 time in UTC.
std::string Untimed(const std::string& text) {
  // Static, so the pattern is compiled once. It takes in the space after the Z, so cutting off the
  // match leaves the event's name first.
  static const std::regex time(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )");
  std::istringstream lines(text);
  std::string untimed;
  for (std::string line; std::getline(lines, line);) {
    std::smatch found;
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. A line
    // without a time has a match of length 0 and is kept whole, so the caller's comparison shows
    // it too.
    EXPECT_TRUE(std::regex_search(line, found, time)) << line;
    untimed += line.substr(found.length()) + "\n";
  }
  return untimed;
}

// A printer with its output and a stream to read back. The order of the members matters: each
// refers to the one before it, and destruction runs the other way, so the stream outlives what
// writes to it. Both of the output's streams are the same one, so whatever goes to either is seen.
struct Printed {
  std::ostringstream out;
  EventOutput output{out, out};
  EventPrinter printer;
  explicit Printed(EventFormat format) : printer(output, format, [] { return 2525; }) {}
  // What has been printed, once the writer has written what it was given.
  std::string Out() {
    output.Drain();
    return out.str();
  }
};

TEST(EventPrinterTest, JsonLinesAreExactlyTheDocumentedObjects) {
  Printed json(EventFormat::Json);
  json.printer.Startup();
  int16_t sessions = 3;
  json.printer.Connections(sessions);
  Variant from(std::string("FROM:<a@b>")), to(std::string("TO:<c@d>"));
  std::string body = "Hi\r\n";
  json.printer.NewMailData(from, to, body);
  std::string path = "/spool/MS1.IN";
  json.printer.NewMailFile(path);
  json.printer.Shutdown();
  // Compared as text, not as parsed JSON, so the order of the keys, the lack of spaces and the
  // single line for each event are fixed as well.
  EXPECT_EQ(json.Out(),
            "{\"event\":\"Startup\",\"port\":2525}\n"
            "{\"event\":\"Connections\",\"sessions\":3}\n"
            "{\"event\":\"NewMailData\",\"from\":\"FROM:<a@b>\",\"to\":\"TO:<c@d>\","
            "\"body\":\"Hi\\r\\n\"}\n"
            "{\"event\":\"NewMailFile\",\"path\":\"/spool/MS1.IN\"}\n"
            "{\"event\":\"Shutdown\"}\n");
}

// The session's lines say how it was encrypted, who logged in and how it ended.
TEST(EventPrinterTest, TheConnectAndCloseLinesCarryTlsUserAndOutcome) {
  const struct {
    const char* name;
    std::string protocol, cipher, user;
    SessionEnd how;
    std::string text;  // the Close line, without its time
    // A nullptr here becomes JSON null, the value expected when the session is in clear. The
    // user's byte 0xE9 is expected as \xE9 in text and as the code point U+00E9 in JSON.
    nlohmann::json tls, closeUser, outcome;
  } cases[] = {
      {"in clear, nobody logged in, hung up", "", "", "", SessionEnd::HungUp,
       "Close: session 7 from 192.0.2.1 port 4242, hangup\n", nullptr, "", "hangup"},
      {"encrypted, a user, quit",
       "TLSv1.3",
       "TLS_AES_256_GCM_SHA384",
       "ann\xe9",
       SessionEnd::Quit,
       "Close: session 7 from 192.0.2.1 port 4242, TLSv1.3 TLS_AES_256_GCM_SHA384, user "
       "ann\\xE9, quit\n",
       {{"protocol", "TLSv1.3"}, {"cipher", "TLS_AES_256_GCM_SHA384"}, {"client", nullptr}},
       "ann\u00e9",
       "quit"},
      {"ended by the server", "", "", "bob", SessionEnd::ServerClosing,
       "Close: session 7 from 192.0.2.1 port 4242, user bob, closing\n", nullptr, "bob", "closing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloseReport report;
    report.Session = 7;
    report.ClientAddress = "192.0.2.1";
    report.ClientPort = 4242;
    report.TlsProtocol = c.protocol;
    report.TlsCipher = c.cipher;
    report.User = c.user;
    report.How = c.how;
    ConnectRequest request;
    // Assigns only the part that both types share, so the Connect line describes the same session
    // as the Close line.
    static_cast<SessionFacts&>(request) = report;
    // Nobody can have logged in yet when the client connects.
    request.User.clear();
    Printed text(EventFormat::Text);
    text.printer.Close(report);
    EXPECT_EQ(Untimed(text.Out()), c.text);
    Printed json(EventFormat::Json);
    json.printer.Connect(request);
    json.printer.Close(report);
    std::istringstream lines(json.Out());
    std::string connect, close;
    std::getline(lines, connect);
    std::getline(lines, close);
    // The Connect line must tell the same TLS facts as the Close line, null included.
    EXPECT_EQ(nlohmann::json::parse(connect)["tls"], c.tls);
    const auto closed = nlohmann::json::parse(close);
    EXPECT_EQ(closed["tls"], c.tls);
    EXPECT_EQ(closed["user"], c.closeUser);
    EXPECT_EQ(closed["how"], c.outcome);
  }
}

TEST(EventPrinterTest, TheMessageLineCarriesTheEnvelopeAndAFailedOutputRefuses) {
  Printed json(EventFormat::Json);
  Envelope e;
  e.Session = 7;
  e.ClientAddress = "127.0.0.1";
  e.ClientPort = 50001;
  e.ServerAddress = "127.0.0.1";
  e.ServerPort = 2525;
  e.Greeting = "me";
  e.Extended = true;
  e.Sender = "FROM:<a@b> SMTPUTF8";
  e.SenderPath = "a@b";
  // A parameter is a name and a value; SMTPUTF8 comes without a value, so the second is empty.
  e.Parameters = {{"SMTPUTF8", ""}};
  // The first of the pair is the client's argument as sent, the second the path taken from it.
  e.Recipients = {{"TO:<\xc3\xa9@d>", "\xc3\xa9@d"}};
  e.Received = std::chrono::system_clock::time_point(std::chrono::milliseconds(1234));
  // 0xFF occurs nowhere in valid UTF-8, so the body comes back whole only if each byte is written
  // as a code point.
  e.Body = "Hi\r\n\xff";
  EXPECT_TRUE(json.printer.Message(e).Accepted());
  const auto line = nlohmann::json::parse(json.Out());
  EXPECT_EQ(line["event"], "Message");
  EXPECT_EQ(line["session"], 7);
  EXPECT_EQ(line["peer"]["port"], 50001);
  EXPECT_EQ(line["local"]["port"], 2525);
  EXPECT_EQ(line["greeting"], "me");
  EXPECT_EQ(line["extended"], true);
  EXPECT_EQ(line["from"], "FROM:<a@b> SMTPUTF8");
  EXPECT_EQ(line["from_path"], "a@b");
  // Parameters are an array of pairs, not an object, which keeps their order.
  EXPECT_EQ(line["parameters"], nlohmann::json::parse(R"([["SMTPUTF8",""]])"));
  // The two bytes C3 A9 are written as two code points, not as one letter, so the parsed string
  // holds four bytes for them and has to be turned back before comparing.
  EXPECT_EQ(CodePointsAsBytes(line["recipients"][0]["path"]), "\xc3\xa9@d");
  EXPECT_EQ(line["received_ms"], 1234);
  EXPECT_EQ(CodePointsAsBytes(line["body"]), "Hi\r\n\xff");

  // An output that fails takes no message, now or later.
  json.out.setstate(std::ios::badbit);
  // The reply depends on the write itself, so the failure must be known before Message returns. A
  // 451 is a temporary refusal, which lets the client send the message again later.
  EXPECT_EQ(json.printer.Message(e).Reply(),
            "451 Requested action aborted: local error in processing");
  // The stream is good again, so the second refusal comes from the failure that the output
  // remembers.
  json.out.clear();
  EXPECT_FALSE(json.printer.Message(e).Accepted());
  EXPECT_TRUE(json.output.Failed());
}

TEST(EventPrinterTest, TheMessageLinesShowTheSessionsTlsAndNoneInClear) {
  Envelope clear;
  clear.Session = 1;
  clear.ClientAddress = "127.0.0.1";
  clear.ClientPort = 50001;
  clear.Recipients = {{"TO:<b@y>", "b@y"}};
  clear.Body = "Hi\r\n";
  // A copy, so that the two lines can differ only in the session's number and its TLS.
  Envelope encrypted = clear;
  encrypted.Session = 2;
  encrypted.TlsProtocol = "TLSv1.3";
  encrypted.TlsCipher = "TLS_AES_256_GCM_SHA384";

  Printed json(EventFormat::Json);
  json.printer.Message(clear);
  json.printer.Message(encrypted);
  std::istringstream lines(json.Out());
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_TRUE(nlohmann::json::parse(first)["tls"].is_null()) << first;
  // With no certificate subject set, client is null while the rest of tls is filled in.
  EXPECT_EQ(nlohmann::json::parse(second)["tls"],
            nlohmann::json::parse(
                R"({"protocol":"TLSv1.3","cipher":"TLS_AES_256_GCM_SHA384","client":null})"));

  Printed text(EventFormat::Text);
  text.printer.Message(clear);
  text.printer.Message(encrypted);
  // In clear the text line has nothing between the port and the sender. An empty sender path still
  // shows as <>, and the four bytes are "Hi" with its CR LF.
  EXPECT_EQ(Untimed(text.Out()),
            "Message: session 1 from 127.0.0.1 port 50001, sender <>, 1 recipients <b@y>, "
            "4 bytes\n"
            "Message: session 2 from 127.0.0.1 port 50001, TLSv1.3 TLS_AES_256_GCM_SHA384, "
            "sender <>, 1 recipients <b@y>, 4 bytes\n");
}

// The client certificate's subject, escaped as the client's other text is, and its verdict.
TEST(EventPrinterTest, TheMessageLineTellsTheClientCertificate) {
  Envelope e;
  e.Session = 3;
  e.ClientAddress = "127.0.0.1";
  e.ClientPort = 50001;
  e.TlsProtocol = "TLSv1.3";
  e.TlsCipher = "TLS_AES_256_GCM_SHA384";
  e.TlsClientSubject = "CN=relay\x1b[2J,O=Test";
  e.Recipients = {{"TO:<b@y>", "b@y"}};
  Printed text(EventFormat::Text);
  text.printer.Message(e);
  // The same envelope is printed again with only the verdict changed; the first line relies on its
  // default, not verified.
  e.TlsClientVerified = true;
  text.printer.Message(e);
  const std::string head =
      "Message: session 3 from 127.0.0.1 port 50001, TLSv1.3 TLS_AES_256_GCM_SHA384, client "
      "certificate CN=relay\\x1B[2J,O=Test (";
  const std::string tail = "), sender <>, 1 recipients <b@y>, 0 bytes\n";
  // Both lines are built from one head and one tail, so nothing but the verdict may differ.
  EXPECT_EQ(Untimed(text.Out()), head + "not verified" + tail + head + "verified" + tail);

  Printed json(EventFormat::Json);
  json.printer.Message(e);
  EXPECT_EQ(nlohmann::json::parse(json.Out())["tls"]["client"],
            nlohmann::json::parse(R"({"subject":"CN=relay\u001b[2J,O=Test","verified":true})"));
}

TEST(EventPrinterTest, AReaderOfTheJsonGetsBackEveryByteOfTheMessage) {
  std::string every;
  for (int byte = 0; byte < 256; ++byte) every.push_back(static_cast<char>(byte));
  Printed json(EventFormat::Json);
  Variant from(every), to(std::string("TO:<\xff>"));
  // All 256 values twice, with the sequence that ends a message in SMTP between them. Here it is
  // plain content and must neither end nor alter the body.
  std::string body = every + "\r\n.\r\n" + every;
  json.printer.NewMailData(from, to, body);
  // The parser throws on invalid UTF-8, so this line alone already fails if a raw byte above 127
  // gets through.
  const auto line = nlohmann::json::parse(json.Out());
  EXPECT_EQ(CodePointsAsBytes(line["from"].get<std::string>()), every);
  EXPECT_EQ(CodePointsAsBytes(line["to"].get<std::string>()), "TO:<\xff>");
  EXPECT_EQ(CodePointsAsBytes(line["body"].get<std::string>()), body);
}

// Each byte inside a JSON string: its code point, escaped where JSON needs it, lower-case hex.
TEST(EventPrinterTest, JsonStringsEscapeEachByteAsDocumented) {
  struct Case {
    std::string bytes;
    std::string json;
  };
  const Case cases[] = {
      {std::string(1, '\0'), "\\u0000"},
      {"\x01\x0b\x1b\x1f", "\\u0001\\u000b\\u001b\\u001f"},
      {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
      {"\"\\/", "\\\"\\\\/"},
      {" ~\x7f", " ~\x7f"},
      {"\x80\xbf\xc0\xff", "\xc2\x80\xc2\xbf\xc3\x80\xc3\xbf"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    WriteJsonString(out, c.bytes);
    EXPECT_EQ(out.str(), c.json) << testing::PrintToString(c.bytes);
  }
}

// The streamed line is the very line a JSON serializer makes of the code points, whatever the
// bytes and wherever they fall against the pieces it is written in.
TEST(EventPrinterTest, StreamedJsonLineIsTheSerializersLine) {
  // A fixed seed gives the same bodies on every run, so a failure can be repeated.
  std::mt19937 random(1);
  // The bound is exclusive: 0x20 gives control bytes only, 0x80 gives ASCII and 256 gives every
  // value.
  auto bytes = [&](size_t size, int top) {
    std::string text(size, '\0');
    for (auto& byte : text) byte = static_cast<char>(random() % top);
    return text;
  };
  std::vector<std::string> bodies;
  // Every length from 0 to 40, so that short bodies and odd remainders at the end are all met.
  for (size_t size = 0; size <= 40; ++size) bodies.push_back(bytes(size, 256));
  for (int top : {0x20, 0x80, 256}) bodies.push_back(bytes(70'000, top));  // several pieces
  // A long run that needs no escaping, then at the very end a control byte, a quote and a byte
  // above 127, which each grow.
  bodies.push_back(std::string(200'000, 'x') + "\x01\"\xff");
  for (const auto& body : bodies) {
    Printed json(EventFormat::Json);
    const std::string from = bytes(9, 256), to = bytes(17, 256);
    Variant msgFrom(from), msgTo(to);
    std::string msgBody = body;
    json.printer.NewMailData(msgFrom, msgTo, msgBody);
    // The ordered kind keeps the keys as listed here. The plain one would sort them, with body
    // first, and the lines could not be equal.
    const nlohmann::ordered_json line = {{"event", "NewMailData"},
                                         {"from", BytesAsCodePoints(from)},
                                         {"to", BytesAsCodePoints(to)},
                                         {"body", BytesAsCodePoints(body)}};
    ASSERT_EQ(json.Out(), line.dump() + "\n") << "a body of " << body.size() << " bytes";
  }
}

TEST(EventPrinterTest, TextLinesShowTheClientsTextEscaped) {
  Printed text(EventFormat::Text);
  // The backslash is escaped as well, as \x5C, so a client that sends the characters \x1B cannot
  // be mistaken for one that sent an ESC.
  Variant from(std::string("FROM:<\x1b[2Jevil>")), to(std::string("TO:<b\\c\xe9>"));
  std::string body(1234, 'x');
  text.printer.NewMailData(from, to, body);
  // A line feed written as it is would split the event over two lines.
  std::string path = "/spool/\nMS1.IN";
  text.printer.NewMailFile(path);
  Envelope e;
  e.Session = 3;
  e.ClientAddress = "127.0.0.1";
  e.ClientPort = 50001;
  e.SenderPath = "\x1b[2Jevil";
  e.Recipients = {{"TO:<b@y>", "b@y"}, {"TO:<c\\d\xe9>", "c\\d\xe9"}};
  e.Body = "Hi\r\n";
  text.printer.Message(e);
  // The Message line shows the paths, the second of each recipient's pair, where NewMailData shows
  // the whole argument.
  EXPECT_EQ(Untimed(text.Out()),
            "NewMailData: from FROM:<\\x1B[2Jevil> to TO:<b\\x5Cc\\xE9>, 1234 bytes\n"
            "NewMailFile: /spool/\\x0AMS1.IN\n"
            "Message: session 3 from 127.0.0.1 port 50001, sender <\\x1B[2Jevil>, 2 recipients "
            "<b@y> <c\\x5Cd\\xE9>, 4 bytes\n");
}

// A login's line and the user on a message's, in each form; the count prints neither.
TEST(EventPrinterTest, LoginsAndTheirUsersInEachForm) {
  LoginRequest login;
  login.Session = 9;
  login.ClientAddress = "127.0.0.1";
  login.ClientPort = 50002;
  login.Mechanism = "LOGIN";
  login.User = "al\x1b[2Jice\xe9";
  // Set only so that the end of the test can look for it in what was printed.
  login.Password = "hunter2";
  Envelope e;
  e.Session = 9;
  e.ClientAddress = "127.0.0.1";
  e.ClientPort = 50002;
  e.User = login.User;
  e.Body = "Hi\r\n";

  Printed json(EventFormat::Json);
  json.printer.Login(login, false);
  // Set between the two logins, so the first line shows an empty authorization and the second a
  // name.
  login.Authorization = "bob";
  json.printer.Login(login, true);
  json.printer.Message(e);
  std::istringstream lines(json.Out());
  std::string line;
  std::vector<nlohmann::json> printed;
  while (std::getline(lines, line)) printed.push_back(nlohmann::json::parse(line));
  // ASSERT, since the indexes below would otherwise reach past the end.
  ASSERT_EQ(printed.size(), 3u);
  // The whole object is compared, so an extra field, such as one with the password, would fail
  // here.
  EXPECT_EQ(printed[0], nlohmann::json::parse(R"({"event":"Login","session":9,
      "peer":{"address":"127.0.0.1","port":50002},"mechanism":"LOGIN",
      "user":"al\u001b[2Jice\u00e9","authorization":"","accepted":false})"));
  EXPECT_EQ(printed[1]["authorization"], "bob");
  EXPECT_EQ(printed[1]["accepted"], true);
  EXPECT_EQ(CodePointsAsBytes(printed[2]["user"]), e.User);

  Printed text(EventFormat::Text);
  text.printer.Login(login, true);
  text.printer.Message(e);
  // Without a user the line ends after the byte count, with no empty user shown.
  e.User.clear();
  text.printer.Message(e);
  EXPECT_EQ(Untimed(text.Out()),
            "Login: session 9 from 127.0.0.1 port 50002, LOGIN user al\\x1B[2Jice\\xE9 for bob "
            "accepted\n"
            "Message: session 9 from 127.0.0.1 port 50002, sender <>, 0 recipients, 4 bytes, "
            "user al\\x1B[2Jice\\xE9\n"
            "Message: session 9 from 127.0.0.1 port 50002, sender <>, 0 recipients, 4 bytes\n");

  Printed count(EventFormat::Count);
  count.printer.Login(login, true);
  EXPECT_EQ(count.Out(), "");
  // Out can be called again because the stream keeps everything printed so far, so this searches
  // all the lines.
  EXPECT_EQ(json.Out().find("hunter2"), std::string::npos);
  EXPECT_EQ(text.Out().find("hunter2"), std::string::npos);
}

TEST(EventPrinterTest, CountTellsStartupAndTheTotalsAtShutdownOnly) {
  Printed count(EventFormat::Count);
  count.printer.Startup();
  int16_t sessions = 1;
  count.printer.Connections(sessions);
  Variant from(std::string("FROM:<a@b>")), to(std::string("TO:<c@d>"));
  std::string body(1000, 'x');
  count.printer.NewMailData(from, to, body);
  count.printer.NewMailData(from, to, body);
  std::string path = "/spool/MS1.IN";
  count.printer.NewMailFile(path);
  count.printer.Shutdown();
  // The events in between print nothing when they happen but are added up: two bodies of 1000
  // bytes make the 2000, and the one file is counted apart.
  EXPECT_EQ(Untimed(count.Out()),
            "Startup: listening on port 2525\n"
            "Shutdown: no longer listening; 2 messages of 2000 bytes and 1 spool files "
            "delivered\n");
}

// Workers' printers over one output: one Startup line once all listen, one Shutdown line with
// the sums once all have stopped.
TEST(EventPrinterTest, WorkersShareOneStartupAndOneShutdownLine) {
  std::ostringstream out;
  // The 3 matches the number of printers below, which is how the output knows when the last has
  // started or stopped.
  EventOutput output(out, out, 3);
  std::vector<std::unique_ptr<EventPrinter>> printers;
  for (int i = 0; i < 3; ++i) {
    printers.push_back(
        std::make_unique<EventPrinter>(output, EventFormat::Count, [] { return 2525; }));
  }
  Variant from(std::string("FROM:<a@b>")), to(std::string("TO:<c@d>"));
  std::string body(100, 'x');
  for (auto& printer : printers) {
    printer->Startup();
    printer->NewMailData(from, to, body);
  }
  output.Drain();
  // Three calls of Startup have given a single line, and the messages printed meanwhile show
  // nowhere yet.
  EXPECT_EQ(Untimed(out.str()), "Startup: listening on port 2525\n");
  // One more message through the first printer alone makes the workers' totals unequal: 200 bytes
  // there and 100 in each of the others, 400 in four messages together.
  printers[0]->NewMailData(from, to, body);
  for (auto& printer : printers) printer->Shutdown();
  output.Drain();
  EXPECT_EQ(Untimed(out.str()),
            "Startup: listening on port 2525\n"
            "Shutdown: no longer listening; 4 messages of 400 bytes and 0 spool files "
            "delivered\n");
}

TEST(EventPrinterTest, TimesAreRfc3339InUtcToTheMillisecond) {
  using namespace std::chrono;
  // The second case has 7 ms and 999 µs and expects .007, so the rest is cut off, not rounded up;
  // it also needs zeros put in front of one-digit fields. The third is a leap day.
  const struct {
    system_clock::time_point time;
    const char* text;
  } cases[] = {
      {system_clock::time_point(milliseconds(1234)), "1970-01-01T00:00:01.234Z"},
      {sys_days(year(2027) / 1 / 4) + hours(23) + minutes(5) + seconds(9) + milliseconds(7) +
           microseconds(999),
       "2027-01-04T23:05:09.007Z"},
      {sys_days(year(2028) / 2 / 29) + milliseconds(999), "2028-02-29T00:00:00.999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(Rfc3339(c.time), c.text);
}

TEST(EventPrinterTest, LinesOfDifferentThreadsNeverMix) {
  std::ostringstream out;
  EventOutput output(out, out, 8);
  // All lines are alike and 200 characters long, so a piece of another line or a missing end shows
  // as a difference.
  const std::string line(200, 'x');
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 500; ++n) output.Line(line);
    });
  }
  // Joined before draining, so that every line has been handed over by then; the threads also use
  // locals by reference and must end before those do.
  for (auto& thread : threads) thread.join();
  output.Drain();
  std::istringstream lines(out.str());
  int count = 0;
  // The count goes up only after a line has matched, and ASSERT ends the test at the first bad one
  // instead of reporting thousands.
  for (std::string read; std::getline(lines, read); ++count) ASSERT_EQ(read, line);
  // 4000 lines in all: none lost and none written twice.
  EXPECT_EQ(count, 8 * 500);
}

}  // namespace
}  // namespace smtp::host
