// The limits per client address through the C interface: a table made, checked, shared by a
// control, replaced at run time and its hits read; what the C header promises of each call.
#include <gtest/gtest.h>

#include <string>

#include "SMTPServer/control/SMTPServerC.h"
#include "tests/unit/control/SMTPServerCFixture.h"

namespace smtp {
namespace {

const std::string TOO_MANY = "421 Too many connections from your address\r\n";

TEST_F(SMTPServerCTest, ClientLimitsMadeCheckedSharedAndReplaced) {
  smtpserver_client_limit_settings settings{};
  ASSERT_EQ(smtpserver_client_limit_defaults(&settings), SMTPSERVER_OK);
  EXPECT_EQ(settings.sessions, 10u);
  EXPECT_EQ(settings.ipv6_prefix, 64);
  EXPECT_EQ(settings.table_size, 4096u);
  // Refused settings name what is wrong, and make no table.
  smtpserver_client_limits* table = nullptr;
  const char* bad[] = {"10.0.0.0/8", "relay.example"};
  settings.exempt = bad;
  settings.exempt_count = 2;
  EXPECT_EQ(smtpserver_client_limits_new(&settings, &table), SMTPSERVER_E_INVALIDARG);
  EXPECT_NE(std::string(smtpserver_last_error()).find("relay.example"), std::string::npos)
      << smtpserver_last_error();
  EXPECT_EQ(table, nullptr);
  const char* none[] = {nullptr};
  settings.exempt = none;
  settings.exempt_count = 1;
  EXPECT_EQ(smtpserver_client_limits_new(&settings, &table), SMTPSERVER_E_INVALIDARG);
  settings.exempt_count = 0;
  settings.sessions = 1;
  ASSERT_EQ(smtpserver_client_limits_new(&settings, &table), SMTPSERVER_OK)
      << smtpserver_last_error();

  Create();
  ASSERT_EQ(smtpserver_set_client_limits(control, table), SMTPSERVER_OK);
  // The host's handle may go: the control keeps the table it uses.
  smtpserver_client_limits* kept = table;
  ASSERT_EQ(smtpserver_call(control, "ServerListen"), SMTPSERVER_OK) << smtpserver_last_error();
  auto first = Platform().Connect(-1, "192.0.2.9");
  Run();
  auto second = Platform().Connect(-1, "192.0.2.9");
  Run();
  EXPECT_EQ(second.Read(), TOO_MANY);
  uint64_t hits = 0;
  ASSERT_EQ(smtpserver_client_limits_hits(kept, SMTPSERVER_LIMIT_SESSIONS, &hits), SMTPSERVER_OK);
  EXPECT_EQ(hits, 1u);
  EXPECT_EQ(smtpserver_client_limits_hits(kept, 6, &hits), SMTPSERVER_E_INVALIDARG);
  // Replaced at run time: the next connection sees the new limit; a refused one keeps it.
  settings.sessions = 2;
  ASSERT_EQ(smtpserver_client_limits_replace(kept, &settings), SMTPSERVER_OK);
  settings.ipv6_prefix = 0;
  EXPECT_EQ(smtpserver_client_limits_replace(kept, &settings), SMTPSERVER_E_INVALIDARG);
  auto third = Platform().Connect(-1, "192.0.2.9");
  Run();
  EXPECT_NE(third.Read().find("220 SMTP Server ready"), std::string::npos);
  ASSERT_EQ(smtpserver_client_limits_release(kept), SMTPSERVER_OK);
  auto fourth = Platform().Connect(-1, "192.0.2.9");
  Run();
  EXPECT_EQ(fourth.Read(), TOO_MANY);
  EXPECT_EQ(smtpserver_set_client_limits(nullptr, nullptr), SMTPSERVER_E_POINTER);
}

}  // namespace
}  // namespace smtp
