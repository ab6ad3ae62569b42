// The command table's gates, over every row that has one: each is refused before its handler
// runs, so a row added with a gate is refused without a line of its own handler saying so.
#include <gtest/gtest.h>

#include <string>

#include "SMTPServer/protocol/CommandInterpreter.h"
#include "tests/unit/ServerFixture.h"

namespace smtp::test {
namespace {

using Command = CommandInterpreter::Command;
using Where = CommandInterpreter::Transaction;

class CommandTableTest : public ServerFixture {
 protected:
  // The reply to the row's word (with an argument no handler would take; a chunk's of no bytes)
  // after before.
  std::string Reply(const Command& row, const std::vector<std::string>& before) {
    Listen();
    auto client = Admit();
    Talk(client, before);
    const std::string argument = row.Needs.Chunk ? " 0 \x01" : " \x01";
    std::string reply = Talk(client, {std::string(row.Word) + argument + "\r\n"});
    client.HangUp();
    platform.RunUntilIdle();
    events.Take();
    return reply;
  }
  static size_t Rows(bool (*gated)(const Command&)) {
    size_t n = 0;
    for (const Command& row : CommandInterpreter::Table()) n += gated(row);
    return n;
  }
};

TEST_F(CommandTableTest, MailCommandsAreRefusedInClearWhileTlsOrAuthIsRequired) {
  ASSERT_GE(Rows([](const Command& row) { return row.Needs.Mail; }), 4u);  // MAIL ... BDAT
  for (const Command& row : CommandInterpreter::Table()) {
    if (!row.Needs.Mail) continue;
    SCOPED_TRACE(std::string(row.Word));
    server.Auth({});
    server.Tls({"/tls/chain.pem", "/tls/key.pem", TlsMode::StartTls, true});
    EXPECT_EQ(Reply(row, {"EHLO x\r\n"}), wire::MustStartTls);
    if (!row.Needs.Offered) {  // BDAT is unknown after HELO
      EXPECT_EQ(Reply(row, {"HELO x\r\n"}), wire::MustStartTls);
    }
    server.Tls({});
    server.Auth({.Offered = true, .AllowedInClear = true, .Required = true});
    EXPECT_EQ(Reply(row, {"EHLO x\r\n"}), wire::AuthRequired);
  }
}

TEST_F(CommandTableTest, OrderGatesRefuseWithBadSequence) {
  const std::string& bad = wire::BadSequence;
  server.Auth({.Offered = true, .AllowedInClear = true, .Required = false});
  size_t gated = 0;
  for (const Command& row : CommandInterpreter::Table()) {
    SCOPED_TRACE(std::string(row.Word));
    if (row.Needs.ExtendedOnly) {
      ++gated;
      EXPECT_EQ(Reply(row, {"HELO x\r\n"}), bad);
      EXPECT_EQ(Reply(row, {}), bad);  // before any greeting
    }
    if (row.Needs.Where == Where::Inside) {
      ++gated;
      EXPECT_EQ(Reply(row, {"EHLO x\r\n"}), bad);
      EXPECT_EQ(Reply(row, {"EHLO x\r\n", "MAIL FROM:<a@x>\r\n", "RSET\r\n"}), bad);
    }
    if (row.Needs.Where == Where::Outside) {
      ++gated;
      EXPECT_EQ(Reply(row, {"EHLO x\r\n", "MAIL FROM:<a@x>\r\n"}), bad);
    }
  }
  EXPECT_GE(gated, 5u);  // AUTH twice, MAIL, RCPT, DATA
}

// In an SMTP server with neither TLS nor AUTH every gated row but its greetings is unknown, and
// in an LMTP server every one but LHLO.
TEST_F(CommandTableTest, ACommandNotOfferedIsUnknown) {
  server.Auth({});
  server.Tls({});
  size_t gated = 0;
  for (const bool lmtp : {false, true}) {
    server.Listening({.Lmtp = lmtp});
    for (const Command& row : CommandInterpreter::Table()) {
      const bool greeting = lmtp ? row.Word == "LHLO" : row.Word == "HELO" || row.Word == "EHLO";
      // BDAT is offered after EHLO and LHLO, whatever is set up; after HELO below.
      if (!row.Needs.Offered || greeting || row.Needs.Chunk) continue;
      ++gated;
      SCOPED_TRACE(std::string(row.Word) + (lmtp ? " in LMTP" : " in SMTP"));
      EXPECT_EQ(Reply(row, {lmtp ? "LHLO x\r\n" : "EHLO x\r\n"}),
                lmtp ? "500 5.5.2 Syntax error, command unrecognized\r\n" : wire::SyntaxError);
    }
  }
  server.Listening({});
  for (const Command& row : CommandInterpreter::Table()) {
    if (!row.Needs.Chunk) continue;
    ++gated;
    SCOPED_TRACE(std::string(row.Word) + " after HELO");
    EXPECT_EQ(Reply(row, {"HELO x\r\n"}), wire::SyntaxError);
  }
  EXPECT_GE(gated, 8u);  // AUTH, STARTTLS and LHLO; AUTH, STARTTLS, HELO and EHLO; BDAT
}

}  // namespace
}  // namespace smtp::test
