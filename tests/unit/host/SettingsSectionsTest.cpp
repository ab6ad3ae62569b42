// The settings file's sections: every option settable there, the command line winning, and every
// key or value the program would not start with refused at its line.
#include "host/SettingsSections.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/HostOptions.h"

namespace smtp::host {
namespace {

// Runs the command line parser on settings files written for the test at hand and checks the
// options or the refusal that comes back. SetUp makes a fresh temporary directory for each test;
// ParseFile writes the JSON there and hands its path to Parse behind --settings, while tests of
// links, missing files or the help call Parse directly. The result holds either options or a
// message with an exit code, and a test looks at the side it expects. The last test reads the help
// text instead, to find options that no section covers.
class SettingsSectionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, so the pattern has to be a writable string; afterwards
    // it holds the directory's real name.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "smtpserver-sections-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    file_ = (dir_ / "smtpserver.json").string();
  }
  // remove_all deletes symbolic links themselves and does not follow them, so the link loop made
  // by one test is cleared too.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // parser opens the file.
  void Write(const std::string& text) { std::ofstream(file_) << text; }

  // Puts the program's name at argv[0], where a parser expects it. The pointers in argv borrow
  // from args, so they are collected only after the insertion, which may move the strings, and
  // they stay valid until the call returns.
  ParsedCommandLine Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "smtpserver");
    std::vector<const char*> argv;
    for (const auto& arg : args) argv.push_back(arg.c_str());
    return ParseCommandLine(static_cast<int>(argv.size()), argv.data());
  }
  // The settings option goes in front of the caller's arguments: {"--workers", "2"} gives
  // smtpserver --settings FILE --workers 2. Options that win over the file therefore do so while
  // standing after it.
  ParsedCommandLine ParseFile(const std::string& text, std::vector<std::string> args = {}) {
    Write(text);
    args.insert(args.begin(), {"--settings", file_});
    return Parse(args);
  }

  std::filesystem::path dir_;
  std::string file_;
};

TEST_F(SettingsSectionsTest, EachSectionSetsItsOptions) {
  const auto parsed = ParseFile(R"({
    "ServerPort": 2525,
    "tls": {"cert": ["/etc/c.pem", "/etc/c2.pem"], "key": ["/etc/k.pem", "/etc/k2.pem"],
            "mode": "implicit", "require-tls": true, "client-ca": "/etc/ca.pem",
            "require-client-cert": true, "groups": "X25519", "min-version": "1.3"},
    "auth": {"users": "/etc/users", "require-auth": true, "in-clear": false},
    "proxy": {"from": ["10.0.0.0/8", "::1"]},
    "recipients": {"accept-domain": "example.test", "accept-recipients": "/etc/rcpt"},
    "events": "json",
    "workers": {"workers": 3},
    "maildir": "/srv/mail",
    "limits": {"sessions": 3, "exempt": ["10.0.0.0/8"], "ipv6-prefix": 48}
  })");
  // ASSERT, not EXPECT: the next line dereferences the options, which a refused file leaves empty.
  ASSERT_TRUE(parsed.options) << parsed.message;
  const HostOptions& o = *parsed.options;
  EXPECT_EQ(o.tls.CertificateChainFile, "/etc/c.pem");
  EXPECT_EQ(o.tls.KeyFile, "/etc/k.pem");
  // The cert and key arrays are paired by position: the first of each is the main chain, and the
  // second pair becomes MoreChains[0], hence a size of 1 for two certificates.
  ASSERT_EQ(o.tls.MoreChains.size(), 1u);
  EXPECT_EQ(o.tls.MoreChains[0].CertificateChainFile, "/etc/c2.pem");
  EXPECT_EQ(o.tls.MoreChains[0].KeyFile, "/etc/k2.pem");
  EXPECT_EQ(o.tls.Mode, TlsMode::Implicit);
  EXPECT_TRUE(o.tls.Required);
  EXPECT_EQ(o.tls.ClientCaFile, "/etc/ca.pem");
  EXPECT_TRUE(o.tls.RequireClientCertificate);
  EXPECT_EQ(o.tls.Groups, "X25519");
  EXPECT_EQ(o.tls.MinVersion, TlsVersion::Tls13);
  EXPECT_EQ(o.authUsers, "/etc/users");
  EXPECT_TRUE(o.requireAuth);
  EXPECT_FALSE(o.authInClear);  // false is false, not a flag given
  EXPECT_EQ(o.proxyFrom, (std::vector<std::string>{"10.0.0.0/8", "::1"}));
  // The file gives this list option a bare string, which counts as a list of one; proxy.from above
  // is given as an array.
  EXPECT_EQ(o.acceptDomains, std::vector<std::string>{"example.test"});
  EXPECT_EQ(o.acceptRecipients, "/etc/rcpt");
  EXPECT_EQ(o.events, EventFormat::Json);
  // Here the number sits in a section of the same name, {"workers": {"workers": 3}}; other tests
  // write it as "workers": 4. Both forms have to work.
  EXPECT_EQ(o.workers, 3);
  EXPECT_EQ(o.maildir, "/srv/mail");
  EXPECT_EQ(o.limits.Sessions, 3u);
  EXPECT_EQ(o.limits.Exempt, std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_EQ(o.limits.Ipv6Prefix, 48);
  // The properties are the component's to load, through the settings file.
  EXPECT_FALSE(o.ServerPort);
}

TEST_F(SettingsSectionsTest, TheCommandLineWins) {
  const auto parsed =
      ParseFile(R"({"workers": 4, "events": "json", "proxy": {"from": ["::1"]},
                                    "tls": {"mode": "implicit", "cert": "a", "key": "b"}})",
                {"--workers", "2", "--proxy-from", "10.0.0.1", "--tls-mode", "starttls"});
  ASSERT_TRUE(parsed.options) << parsed.message;
  EXPECT_EQ(parsed.options->workers, 2);
  // Not given on the command line, so the file's value stands: precedence is settled option by
  // option, not for the file as a whole.
  EXPECT_EQ(parsed.options->events, EventFormat::Json);
  // A list from the command line replaces the file's list; "::1" is not kept beside it.
  EXPECT_EQ(parsed.options->proxyFrom, std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(parsed.options->tls.Mode, TlsMode::StartTls);
}

// Each refusal names the file, the line of the key, the key and what is wrong; exit code 1, as
// any start that fails.
TEST_F(SettingsSectionsTest, WhatCannotBeUsedIsRefusedAtItsLine) {
  struct Case {
    const char* name;
    std::string text;
    // A part of the message, not all of it, so a case can stop before wording it does not care
    // about.
    std::string said;
  };
  const std::vector<Case> cases = {
      {"a misspelt property", "{\n  \"ServerPrt\": 25\n}",
       "line 2: \"ServerPrt\" is no setting; did you mean \"ServerPort\"?"},
      {"a misspelt section", "{\n\n  \"tsl\": {}\n}",
       "line 3: \"tsl\" is no setting; did you mean \"tls\"?"},
      {"a misspelt key in a section", "{\"tls\": {\n  \"mode\": \"implicit\",\n  \"crt\": \"x\"}}",
       "line 3: \"tls.crt\" is no key of \"tls\"; did you mean \"cert\"?"},
      {"a key like none", "{\"auth\": {\"colour\": 1}}",
       "line 1: \"auth.colour\" is no key of \"auth\"; the keys of \"auth\" are \"users\""},
      {"workers out of range", "{\n\"workers\": 300}",
       "line 2: \"workers\": 300 is more than 256: there are 1 to 256 workers"},
      {"a property out of range", "{\"ServerPort\": 0,\n \"Timeout\": 40}",
       "line 2: \"Timeout\": 40 is more than 32: a timeout is 0 (none) to 32 seconds"},
      {"slots out of range", "{\"MaxConnection\": 100}", "\"MaxConnection\": 100 is more than 31"},
      {"a port beyond 16 bits", "{\"ServerPort\": 40000}", "\"ServerPort\": 40000 is more than"},
      {"a value the option refuses", "{\"tls\": {\"mode\": \"tcp\"}}",
       "line 1: \"tls.mode\": tcp not in {starttls,implicit}"},
      {"a network that is none", "{\"proxy\": {\"from\": [\"::1\", \"10.0.0.0/33\"]}}",
       "\"proxy.from\": \"10.0.0.0/33\" is no IP address or network"},
      {"a flag as a number", "{\"auth\": {\"any\": 1}}",
       "\"auth.any\" is a number; it takes true or false"},
      {"a number as text", "{\"workers\": \"4\"}",
       "\"workers\" is a string; it takes a whole number"},
      {"a fraction of workers", "{\"workers\": 2.5}",
       "\"workers\" is a number; it takes a whole number"},
      {"a path as a number", "{\"maildir\": 5}", "\"maildir\" is a number; it takes a string"},
      {"a list where one value goes", "{\"maildir\": [\"/a\", \"/b\"]}",
       "\"maildir\" is an array; it takes a string"},
      {"a list of the wrong type", "{\"recipients\": {\"accept-domain\": [\"a.test\", true]}}",
       "\"recipients.accept-domain\" holds a boolean; it takes a string or an array of them"},
      {"a property of the wrong type", "{\"Timeout\": true}",
       "\"Timeout\" is a boolean; it takes a number"},
      {"a LocalIP that is none", "{\"LocalIP\": \"localhost\"}",
       "\"LocalIP\": \"localhost\" is not an IP address"},
      {"a section that needs an object", "{\"tls\": \"on\"}",
       "\"tls\" is a string; it takes an object of \"cert\", \"key\""},
      {"a section of an option this build lacks", "{\n  \"milter\": {\"listen\": \"unix:/x\"}}",
       "line 2: \"milter\" is a section this build of smtpserver has no option of"},
      {"the help's group of the other options", "{\"Options\": {\"port\": 25}}",
       "\"Options\" is no setting"},
      {"no JSON", "{\"workers\": 2,}", "is not valid JSON at line 1, column 15"},
  };
  // The checks in the loop are EXPECTs, so a failing case does not hide those after it; the trace
  // names the case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = ParseFile(c.text);
    EXPECT_FALSE(parsed.options);
    EXPECT_EQ(parsed.exitCode, 1);
    EXPECT_NE(parsed.message.find("\"" + file_ + "\""), std::string::npos) << parsed.message;
    EXPECT_NE(parsed.message.find(c.said), std::string::npos) << parsed.message;
  }
}

TEST_F(SettingsSectionsTest, ASymbolicLinkLoopIsRefusedNotTakenForAMissingFile) {
  // Each link points at the other, so following either never reaches a file. A link's target need
  // not exist when the link is made, which lets the first one be created before the second.
  const auto a = dir_ / "a.json";
  const auto b = dir_ / "b.json";
  std::filesystem::create_symlink(b, a);
  std::filesystem::create_symlink(a, b);
  const auto parsed = Parse({"--settings", a.string()});
  EXPECT_FALSE(parsed.options);
  EXPECT_EQ(parsed.exitCode, 1);
  // The end of this text is the C library's wording for ELOOP, so the check depends on the
  // platform's library.
  EXPECT_NE(parsed.message.find("\"" + a.string() + "\": Too many levels of symbolic links"),
            std::string::npos)
      << parsed.message;
}

TEST_F(SettingsSectionsTest, AMissingFileHoldsNothingButCheckingOneFails) {
  // The directory is new and nothing writes this name, so the file is sure to be absent.
  const auto missing = (dir_ / "none.json").string();
  EXPECT_TRUE(Parse({"--settings", missing}).options);
  const auto checked = Parse({"--check-settings", missing});
  EXPECT_FALSE(checked.options);
  EXPECT_NE(checked.message.find("does not exist"), std::string::npos) << checked.message;
}

// Every option a user may want in a file has a section: a new option without one would be
// settable on the command line only. The exceptions act rather than set (or are the six
// properties, whose keys are their own).
TEST_F(SettingsSectionsTest, EveryOptionButTheActionsAndPropertiesCanBeSetInTheFile) {
  // The help comes back as the message of a parse without options. Options with no section are
  // listed under the plain "Options:" heading, so finding one there shows that it has no group.
  const auto help = Parse({"--help"}).message;
  const std::string head = "Options:\n";
  const size_t start = help.find(head);
  ASSERT_NE(start, std::string::npos);
  // A blank line ends the group. If the group is the last, end is npos and the huge length is cut
  // by substr to the rest of the text.
  const size_t end = help.find("\n\n", start);
  std::istringstream unsectioned(help.substr(start, end - start));
  std::vector<std::string> options;
  for (std::string line; std::getline(unsectioned, line);) {
    // An option's line begins "  --name" (or "  -h,--name"); its help's lines, with more spaces.
    if (line.rfind("  -", 0) != 0) continue;
    // Searching for the two dashes skips a short name: "  -h,--help" yields "--help", up to the
    // next space. This relies on each listed option having a long name, since substr throws when
    // none is found.
    const size_t name = line.find("--");
    options.push_back(line.substr(name, line.find(' ', name) - name));
  }
  // Guards the loop below, which would pass without checking anything if the help's layout changed
  // and no option were recognised.
  EXPECT_GE(options.size(), 5u);
  // A new option that acts rather than sets has to be added here; one that sets a value needs a
  // group instead.
  const std::vector<std::string> actionsAndProperties = {
      "--help",           "--port",           "--local-ip",     "--timeout",
      "--max-connection", "--incomming-path", "--save-message", "--about",
      "--settings",       "--check-settings", "--version"};
  for (const auto& option : options) {
    EXPECT_NE(std::find(actionsAndProperties.begin(), actionsAndProperties.end(), option),
              actionsAndProperties.end())
        << option << " has no section of the settings file: give it ->group(\"SECTION\")";
  }
}

}  // namespace
}  // namespace smtp::host
