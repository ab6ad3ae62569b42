// The smtpserver program's command line: each option to its property, and what it refuses.
#include "host/HostOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SMTPServer/control/SMTPServer.h"
#include "testkit/FakePlatform.h"

namespace smtp::host {
namespace {

// Feeds made-up command lines to ParseCommandLine and checks what comes back. An accepted line
// yields options, which most tests hand to ApplyOptions on an SMTPServer built over a
// FakePlatform, then read back through the server's own properties; a few settings are read
// straight from the options. A refused line, like a request for help, yields no options, just a
// message and an exit code. Parse puts the program name in front, so each case lists its arguments
// alone. The options must be known to be there before they are applied, since applying
// dereferences them.
ParsedCommandLine Parse(std::vector<std::string> args) {
  // The name fills argv[0], so a case of {"--port", "2525"} arrives as an argc of 3 with its first
  // option at argv[1]. The vector is taken by value, so this insertion leaves the caller's case as
  // it was.
  args.insert(args.begin(), "smtpserver");
  std::vector<const char*> argv;
  // The pointers borrow the buffers of the strings in args: the loop must go by reference, and
  // args must not change after it, or they dangle. No null pointer closes the array, so argc alone
  // bounds it. The strings die when Parse returns, so argument text that the result keeps has to
  // be a copy.
  for (const auto& arg : args) argv.push_back(arg.c_str());
  return ParseCommandLine(static_cast<int>(argv.size()), argv.data());
}

TEST(HostOptionsTest, EachOptionPutsItsPropertyAndTheOthersKeepTheirDefaults) {
  testkit::FakePlatform platform;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // The expected values follow args in the order port, timeout, maxConnection, localIP, path,
    // save. They are positional, so two swapped numbers would still compile.
    int16_t port, timeout, maxConnection;
    std::string localIP, path;
    VBool save;
  };
  // The first row fixes the defaults: 25, 20, 16, no address, "C:\\" and False. Rows that give one
  // or two options repeat the other defaults, which shows that an option disturbs no neighbour.
  // The "port 0" row shows that a given 0 replaces 25 and is not taken for "not given".
  const std::vector<Case> cases = {
      {"nothing given", {}, 25, 20, 16, "", "C:\\", False},
      {"port", {"--port", "2525"}, 2525, 20, 16, "", "C:\\", False},
      {"port 0", {"--port", "0"}, 0, 20, 16, "", "C:\\", False},
      {"everything",
       {"--port", "10025", "--local-ip", "127.0.0.1", "--timeout", "5", "--max-connection", "31",
        "--incomming-path", "/var/spool/in/", "--save-message"},
       10025,
       5,
       31,
       "127.0.0.1",
       "/var/spool/in/",
       True},
      {"the highest timeout and slot",
       {"--timeout", "32", "--max-connection", "31"},
       25,
       32,
       31,
       "",
       "C:\\",
       False},
      {"a negative MaxConnection passes: every client is turned away",
       {"--max-connection", "-1"},
       25,
       20,
       -1,
       "",
       "C:\\",
       False},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = Parse(c.args);
    // ASSERT leaves the test at the first command line that is refused, because the lines below
    // dereference the options. The checks further down use EXPECT, so one wrong property does not
    // hide the others.
    ASSERT_TRUE(parsed.options) << parsed.message;
    SMTPServer server(platform);
    // Comes before ApplyOptions, so that the options go on top of the initial properties. With the
    // two calls swapped, the initial values could replace what the command line gave. Each case
    // has a new server, so nothing carries over from the row before.
    server.UserControl_InitProperties();
    ApplyOptions(*parsed.options, server);
    EXPECT_EQ(server.ServerPort(), c.port);
    EXPECT_EQ(server.Timeout(), c.timeout);
    EXPECT_EQ(server.MaxConnection(), c.maxConnection);
    EXPECT_EQ(server.LocalIP(), c.localIP);
    EXPECT_EQ(server.IncommingPath(), c.path);
    EXPECT_EQ(server.SaveMessage(), c.save);
  }
}

TEST(HostOptionsTest, EventsAreTextUnlessJsonIsAskedFor) {
  EXPECT_EQ(Parse({}).options->events, EventFormat::Text);
  EXPECT_EQ(Parse({"--events", "json"}).options->events, EventFormat::Json);
  EXPECT_EQ(Parse({"--events", "text"}).options->events, EventFormat::Text);
  EXPECT_EQ(Parse({"--events", "count"}).options->events, EventFormat::Count);
}

TEST(HostOptionsTest, AboutIsAskedForByItsFlag) {
  // Unlike --help, --about still yields options: the request travels in them as a flag, and the
  // parse counts as accepted.
  EXPECT_FALSE(Parse({}).options->About);
  EXPECT_TRUE(Parse({"--about"}).options->About);
}

TEST(HostOptionsTest, WorkersAreOneUnlessMoreAreAskedFor) {
  // One is also the lowest number accepted: the table of refusals below turns away 0 and 257,
  // which leaves 1 to 256.
  EXPECT_EQ(Parse({}).options->workers, 1);
  EXPECT_EQ(Parse({"--workers", "4"}).options->workers, 4);
}

// The file names where properties come from and go to; it puts no property itself.
TEST(HostOptionsTest, SettingsNamesTheFileOnly) {
  EXPECT_FALSE(Parse({}).options->settingsFile);
  auto parsed = Parse({"--settings", "server.json", "--port", "2525"});
  ASSERT_TRUE(parsed.options) << parsed.message;
  EXPECT_EQ(parsed.options->settingsFile, "server.json");
  EXPECT_EQ(parsed.options->ServerPort, 2525);
  // An option that was not given stays unset here instead of showing the default of 20. That is
  // how ApplyOptions can leave the server's own value standing, and how a value from the command
  // line can be told from a default.
  EXPECT_FALSE(parsed.options->Timeout);
}

TEST(HostOptionsTest, TlsOptionsGiveTheTlsSettings) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // What the server should hold afterwards; {} stands for settings left at their defaults.
    TlsSettings tls;
  };
  // The short rows fill the certificate chain, key, mode and required flag in that order. The file
  // names are compared as text and the test creates no such files, so parsing and applying have to
  // pass them on without opening them.
  const Case cases[] = {
      {"none: plaintext", {}, {}},
      {"certificate and key: STARTTLS",
       {"--tls-cert", "c.pem", "--tls-key", "k.pem"},
       {"c.pem", "k.pem", TlsMode::StartTls, false}},
      {"implicit and required",
       {"--tls-cert", "c.pem", "--tls-key", "k.pem", "--tls-mode", "implicit", "--require-tls"},
       {"c.pem", "k.pem", TlsMode::Implicit, true}},
      {"several chains paired in order, client certificates, groups, TLS 1.3",
       {"--tls-cert", "c.pem", "--tls-cert", "c2.pem", "--tls-key", "k.pem", "--tls-key", "k2.pem",
        "--tls-cert", "c3.pem", "--tls-key", "k3.pem", "--tls-client-ca", "ca.pem",
        "--require-client-cert", "--tls-groups", "X25519:P-256", "--tls-min-version", "1.3"},
       [] {
         // The nth --tls-cert belongs to the nth --tls-key, however the two are interleaved. The
         // certificates come as c, c2, c3 and the keys as k, k2, k3, although c3.pem follows
         // k2.pem on the line. The first pair goes into the main fields and the later ones into
         // MoreChains.
         TlsSettings t{"c.pem", "k.pem"};
         t.MoreChains = {{"c2.pem", "k2.pem"}, {"c3.pem", "k3.pem"}};
         t.ClientCaFile = "ca.pem";
         t.RequireClientCertificate = true;
         t.Groups = "X25519:P-256";
         t.MinVersion = TlsVersion::Tls13;
         return t;
       }()},
      {"a directory alone",
       {"--tls-dir", "/etc/tls"},
       [] {
         // --tls-dir is enough without a certificate and key: both file names stay empty, and mode
         // and required keep their defaults.
         TlsSettings t;
         t.ChainDirectory = "/etc/tls";
         return t;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = Parse(c.args);
    ASSERT_TRUE(parsed.options) << parsed.message;
    testkit::FakePlatform platform;
    SMTPServer server(platform);
    ApplyOptions(*parsed.options, server);
    // The settings are compared field by field, so a field added to TlsSettings needs a line of
    // its own here, or a wrong value in it passes unnoticed.
    EXPECT_EQ(server.Tls().CertificateChainFile, c.tls.CertificateChainFile);
    EXPECT_EQ(server.Tls().KeyFile, c.tls.KeyFile);
    EXPECT_EQ(server.Tls().Mode, c.tls.Mode);
    EXPECT_EQ(server.Tls().Required, c.tls.Required);
    // The sizes must agree before the loop, which runs to the expected size and indexes the
    // server's list: a shorter list there would be read past its end.
    ASSERT_EQ(server.Tls().MoreChains.size(), c.tls.MoreChains.size());
    for (size_t i = 0; i < c.tls.MoreChains.size(); ++i) {
      EXPECT_EQ(server.Tls().MoreChains[i].CertificateChainFile,
                c.tls.MoreChains[i].CertificateChainFile);
      EXPECT_EQ(server.Tls().MoreChains[i].KeyFile, c.tls.MoreChains[i].KeyFile);
    }
    EXPECT_EQ(server.Tls().ChainDirectory, c.tls.ChainDirectory);
    EXPECT_EQ(server.Tls().ClientCaFile, c.tls.ClientCaFile);
    EXPECT_EQ(server.Tls().RequireClientCertificate, c.tls.RequireClientCertificate);
    EXPECT_EQ(server.Tls().Groups, c.tls.Groups);
    EXPECT_EQ(server.Tls().MinVersion, c.tls.MinVersion);
  }
}

TEST(HostOptionsTest, ProxyFromGivesTheTrustedSourcesInTheirOrder) {
  // The option may be repeated, each time with one source. The --port in the middle shows that
  // another option neither ends the list nor gets lost in it.
  auto parsed = Parse({"--proxy-from", "127.0.0.1", "--port", "2525", "--proxy-from", "10.0.0.0/8",
                       "--proxy-from", "::1"});
  ASSERT_TRUE(parsed.options) << parsed.message;
  testkit::FakePlatform platform;
  SMTPServer server(platform);
  ApplyOptions(*parsed.options, server);
  EXPECT_EQ(server.Proxy().TrustedSources,
            (std::vector<std::string>{"127.0.0.1", "10.0.0.0/8", "::1"}));
  EXPECT_EQ(server.ServerPort(), 2525);
  // With no --proxy-from the feature must stay off. A second server is used because the first
  // already holds the three sources.
  auto none = Parse({});
  ASSERT_TRUE(none.options);
  SMTPServer plain(platform);
  ApplyOptions(*none.options, plain);
  EXPECT_FALSE(plain.Proxy().Enabled());
}

// The program always gives enhanced codes, and names itself by the machine unless told.
TEST(HostOptionsTest, HostnameNamesTheServerAndTheMachineIsTheDefault) {
  // Each pair holds the arguments and the name expected from them. The first spells out its type
  // so that the list's element type can be deduced; the bare braces of the second then convert to
  // it.
  for (const auto& [args, name] : {std::pair<std::vector<std::string>, std::string>{
                                       {"--hostname", "mx.example.test"}, "mx.example.test"},
                                   {{}, MachineName()}}) {
    auto parsed = Parse(args);
    ASSERT_TRUE(parsed.options) << parsed.message;
    testkit::FakePlatform platform;
    SMTPServer server(platform);
    ApplyOptions(*parsed.options, server);
    // The whole structure is compared, so every reply setting not named here must still have its
    // default value.
    EXPECT_EQ(server.Replies(), (ReplySettings{.EnhancedStatusCodes = true, .ServerName = name}));
  }
  // Without this check, an empty machine name would let the default case above pass by comparing
  // empty with empty.
  EXPECT_FALSE(MachineName().empty());
}

TEST(HostOptionsTest, LmtpIsAskedForByItsFlag) {
  for (const bool lmtp : {false, true}) {
    // Both branches name the vector type because a bare braced list cannot be an operand of the
    // conditional operator.
    auto parsed = Parse(lmtp ? std::vector<std::string>{"--lmtp"} : std::vector<std::string>{});
    ASSERT_TRUE(parsed.options) << parsed.message;
    testkit::FakePlatform platform;
    SMTPServer server(platform);
    ApplyOptions(*parsed.options, server);
    EXPECT_EQ(server.Listening().Lmtp, lmtp);
  }
}

TEST(HostOptionsTest, AuthOptionsGiveTheAuthSettings) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // checksUsers means that a user file was given, offered that AUTH is available at all. They
    // differ for --auth-any, which offers AUTH with no file to check against.
    bool checksUsers, offered, inClear, required;
  };
  const std::vector<std::string> tls = {"--tls-cert", "c.pem", "--tls-key", "k.pem"};
  // Puts the certificate and key in front of a row's own options. Rows without --auth-in-clear
  // need them, since AUTH without TLS is refused unless clear text is allowed.
  const auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin(), tls.begin(), tls.end());
    return args;
  };
  const Case cases[] = {
      {"none: no AUTH", {}, false, false, false, false},
      {"TLS alone: no AUTH", tls, false, false, false, false},
      {"a user file over TLS", with({"--auth-users", "u"}), true, true, false, false},
      {"required", with({"--auth-users", "u", "--require-auth"}), true, true, false, true},
      {"any login", with({"--auth-any"}), false, true, false, false},
      {"any login in clear", {"--auth-any", "--auth-in-clear"}, false, true, true, false},
      {"a user file in clear, required",
       {"--auth-users", "u", "--auth-in-clear", "--require-auth"},
       true,
       true,
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = Parse(c.args);
    ASSERT_TRUE(parsed.options) << parsed.message;
    // The user file is checked on the parsed options, while the three flags below are read from
    // the server after ApplyOptions. "u" is just a name here: the test makes no such file.
    EXPECT_EQ(parsed.options->authUsers.has_value(), c.checksUsers);
    EXPECT_EQ(parsed.options->Auth(), c.offered);
    testkit::FakePlatform platform;
    SMTPServer server(platform);
    ApplyOptions(*parsed.options, server);
    EXPECT_EQ(server.Auth().Offered, c.offered);
    EXPECT_EQ(server.Auth().AllowedInClear, c.inClear);
    EXPECT_EQ(server.Auth().Required, c.required);
  }
}

// Each refusal says what is wrong with the value, and all of them exit with the one code.
TEST(HostOptionsTest, BadValuesAreRefusedSayingWhyWithTheUsageCode) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // A fragment that may stand anywhere in the message. Some rows give nearly the whole sentence,
    // others just the option or value that the message has to mention.
    const char* says;
  };
  // The numeric rows sit just past each limit: 33 for timeout, 32 for slots, 257 for workers. A
  // number too big for 64 bits is still reported as too large, not as "not a number", while "25s"
  // is refused for its trailing letter. In the "--verbose" row the line break right after the
  // quoted name proves that no suggestion follows when no option is similar.
  const std::vector<Case> cases = {
      {"port beyond the 16-bit property",
       {"--port", "40000"},
       "--port: 40000 is more than 32767: a port is 0 (the system chooses one) to 32767"},
      {"negative port", {"--port", "-1"}, "--port: -1 is less than 0"},
      {"port not a number", {"--port", "abc"}, "--port: \"abc\" is not a number"},
      {"port with a unit", {"--port", "25s"}, "--port: \"25s\" is not a number"},
      {"port beyond 64 bits", {"--port", "99999999999999999999"}, "is more than 32767"},
      {"timeout the timer cannot count",
       {"--timeout", "100"},
       "--timeout: 100 is more than 32: a timeout is 0 (none) to 32 seconds"},
      {"timeout one too many", {"--timeout", "33"}, "--timeout: 33 is more than 32"},
      {"timeout beyond 16 bits", {"--timeout", "40000"}, "--timeout: 40000 is more than 32"},
      {"more slots than there are",
       {"--max-connection", "100"},
       "--max-connection: 100 is more than 31: MaxConnection is the highest slot a session may "
       "take, and the slots are 0 to 31 (32 sessions at once)"},
      {"one slot too many", {"--max-connection", "32"}, "--max-connection: 32 is more than 31"},
      {"a host name to listen on",
       {"--local-ip", "localhost"},
       "--local-ip: \"localhost\" is not an IP address: give a numeric address"},
      {"an address with a port", {"--local-ip", "127.0.0.1:25"}, "is not an IP address"},
      {"a misspelt option", {"--prot", "3410"}, "unknown option \"--prot\"; did you mean --port?"},
      {"a misspelt option with its value",
       {"--max-connections=5"},
       "unknown option \"--max-connections\"; did you mean --max-connection?"},
      {"an option like none", {"--verbose"}, "unknown option \"--verbose\"\n"},
      {"a value without its option", {"3410"}, "\"3410\" is no option"},
      {"unknown event form", {"--events", "xml"}, "--events"},
      {"option without its value", {"--port"}, "--port"},
      {"settings without a file", {"--settings"}, "--settings"},
      {"no workers", {"--workers", "0"}, "--workers: 0 is less than 1"},
      {"negative workers", {"--workers", "-2"}, "--workers: -2 is less than 1"},
      {"workers not a number", {"--workers", "four"}, "--workers: \"four\" is not a number"},
      {"more workers than the bound", {"--workers", "257"}, "--workers: 257 is more than 256"},
      {"certificate without its key", {"--tls-cert", "c.pem"}, "go together"},
      {"key without its certificate", {"--tls-key", "k.pem"}, "go together"},
      {"unknown TLS mode",
       {"--tls-cert", "c.pem", "--tls-key", "k.pem", "--tls-mode", "ssl"},
       "--tls-mode"},
      {"TLS mode without a certificate", {"--tls-mode", "implicit"}, "need --tls-cert"},
      {"TLS required without a certificate", {"--require-tls"}, "need --tls-cert"},
      {"a second certificate without its key",
       {"--tls-cert", "c.pem", "--tls-key", "k.pem", "--tls-cert", "c2.pem"},
       "paired in order (2 --tls-cert, 1 --tls-key)"},
      {"client authorities without a certificate",
       {"--tls-client-ca", "ca.pem"},
       "need --tls-cert or --tls-dir"},
      {"a client certificate required without authorities",
       {"--tls-dir", "d", "--require-client-cert"},
       "--require-client-cert needs --tls-client-ca"},
      {"groups separated by commas",
       {"--tls-dir", "d", "--tls-groups", "X25519,P-256"},
       "separated by colons"},
      {"groups without a certificate", {"--tls-groups", "X25519"}, "need --tls-cert"},
      {"a version below 1.2", {"--tls-dir", "d", "--tls-min-version", "1.1"}, "--tls-min-version"},
      {"PROXY source not an address", {"--proxy-from", "balancer.example"}, "balancer.example"},
      {"PROXY network prefix too long", {"--proxy-from", "127.0.0.0/33"}, "127.0.0.0/33"},
      {"PROXY source missing", {"--proxy-from"}, "--proxy-from"},
      {"two PROXY sources in one option", {"--proxy-from", "127.0.0.1", "::1"}, "\"::1\""},
      {"a user file without its name", {"--auth-users"}, "--auth-users"},
      {"a user file and any login",
       {"--auth-users", "u", "--auth-any", "--auth-in-clear"},
       "exclude each other"},
      {"AUTH without TLS, not allowed in clear", {"--auth-users", "u"}, "over TLS only"},
      {"any login without TLS, not allowed in clear", {"--auth-any"}, "over TLS only"},
      {"AUTH required but not offered", {"--require-auth"}, "need --auth-users"},
      {"AUTH in clear but not offered", {"--auth-in-clear"}, "need --auth-users"},
      {"a server name of two words", {"--hostname", "mx example"}, "printable ASCII"},
      {"a server name without its value", {"--hostname"}, "--hostname"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = Parse(c.args);
    // EXPECT is enough here: the exit code and message lie outside the options, so they can be
    // checked even if a line was wrongly accepted.
    EXPECT_FALSE(parsed.options);
    EXPECT_EQ(parsed.exitCode, kUsageExitCode);
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix, while the next check accepts its text anywhere.
    EXPECT_EQ(parsed.message.rfind("smtpserver: ", 0), 0u) << parsed.message;
    EXPECT_NE(parsed.message.find(c.says), std::string::npos) << parsed.message;
  }
}

TEST(HostOptionsTest, HelpNamesEveryOptionAndTheEventLines) {
  auto parsed = Parse({"--help"});
  EXPECT_FALSE(parsed.options);
  // Help also comes without options, as a refusal does; the exit code of 0 is what tells the two
  // apart for the caller.
  EXPECT_EQ(parsed.exitCode, 0);
  for (const char* text : {"--port",
                           "--local-ip",
                           "--timeout",
                           "--max-connection",
                           "--incomming-path",
                           "--save-message",
                           "--events",
                           "--settings",
                           "--workers",
                           "SIGTERM",
                           "SIGUSR1",
                           "--tls-cert",
                           "--tls-key",
                           "--tls-mode",
                           "--require-tls",
                           "SIGHUP",
                           "--tls-dir",
                           "--tls-client-ca",
                           "--require-client-cert",
                           "--tls-groups",
                           "X25519:P-256:P-384:P-521",
                           "--tls-min-version",
                           R"({"event":"NewMailData","from":S,"to":S,"body":S})"}) {
    // Prints the text that was not found instead of the whole help, so a failure names the entry
    // that is absent.
    EXPECT_NE(parsed.message.find(text), std::string::npos) << text;
  }
  // The last entry is just the beginning of the Login event line, so the fields after the event's
  // name are not pinned here, unlike the NewMailData line above, which must match in full.
  for (const char* text :
       {"--auth-users", "--auth-any", "--require-auth", "--auth-in-clear", R"({"event":"Login")"}) {
    EXPECT_NE(parsed.message.find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace smtp::host
