// The C interface's TLS options: read back as set, kept by smtpserver_set_tls, refused saying why.
#include <gtest/gtest.h>

#include <string>

#include "SMTPServer/control/SMTPServerC.h"
#include "tests/unit/control/SMTPServerCFixture.h"

namespace smtp {
namespace {

class CTlsOptionsTest : public SMTPServerCTest {};

TEST_F(CTlsOptionsTest, OptionsReadBackAsSetAndSetTlsKeepsThem) {
  Create();
  const smtpserver_tls_chain more[] = {{"/tls/rsa.pem", "/tls/rsa.key"}};
  const smtpserver_tls_options set{
      more, 1, "/tls/dir", "/tls/ca.pem", 1, "X25519", SMTPSERVER_TLS_VERSION_1_3};
  ASSERT_EQ(smtpserver_set_tls_options(control, &set), SMTPSERVER_OK) << smtpserver_last_error();
  const smtpserver_tls_settings tls{"/tls/chain.pem", "/tls/key.pem", SMTPSERVER_TLS_STARTTLS, 0};
  ASSERT_EQ(smtpserver_set_tls(control, &tls), SMTPSERVER_OK);

  smtpserver_tls_options got{};
  smtpserver_tls_chain chains[2]{};
  ASSERT_EQ(smtpserver_get_tls_options(control, &got, chains, 2), SMTPSERVER_OK);
  ASSERT_EQ(got.more_chain_count, 1u);
  EXPECT_STREQ(got.more_chains[0].certificate_chain_file, "/tls/rsa.pem");
  EXPECT_STREQ(got.more_chains[0].key_file, "/tls/rsa.key");
  EXPECT_STREQ(got.chain_directory, "/tls/dir");
  EXPECT_STREQ(got.client_ca_file, "/tls/ca.pem");
  EXPECT_EQ(got.require_client_certificate, 1);
  EXPECT_STREQ(got.groups, "X25519");
  EXPECT_EQ(got.min_version, SMTPSERVER_TLS_VERSION_1_3);
  EXPECT_EQ(smtpserver_call(control, "ServerListen"), SMTPSERVER_OK) << smtpserver_last_error();

  const smtpserver_tls_options defaults{
      nullptr, 0, nullptr, nullptr, 0, nullptr, SMTPSERVER_TLS_VERSION_1_2};
  ASSERT_EQ(smtpserver_set_tls_options(control, &defaults), SMTPSERVER_OK);
  ASSERT_EQ(smtpserver_get_tls_options(control, &got, nullptr, 0), SMTPSERVER_OK);
  EXPECT_EQ(got.more_chain_count, 0u);
  EXPECT_STREQ(got.groups, "X25519:P-256:P-384:P-521");
}

TEST_F(CTlsOptionsTest, UnusableOptionsAreRefusedSayingWhy) {
  Create();
  const smtpserver_tls_chain half[] = {{"/tls/rsa.pem", ""}};
  struct Case {
    const char* name;
    smtpserver_tls_options options;
    const char* says;
  };
  const Case cases[] = {
      {"a chain without its key", {half, 1, nullptr, nullptr, 0, nullptr, 12}, "more_chains[0]"},
      {"a count without chains", {nullptr, 1, nullptr, nullptr, 0, nullptr, 12}, "more_chains"},
      {"a required certificate, no authorities",
       {nullptr, 0, nullptr, nullptr, 1, nullptr, 12},
       "no client_ca_file"},
      {"a flag of another value",
       {nullptr, 0, nullptr, "ca", 2, nullptr, 12},
       "is 2; it is 1 or 0"},
      {"TLS 1.1", {nullptr, 0, nullptr, nullptr, 0, nullptr, 11}, "min_version is 11"},
      {"groups by commas", {nullptr, 0, nullptr, nullptr, 0, "X25519,P-256", 12}, "colons"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(smtpserver_set_tls_options(control, &c.options), SMTPSERVER_E_INVALIDARG);
    EXPECT_NE(std::string(smtpserver_last_error()).find(c.says), std::string::npos)
        << smtpserver_last_error();
  }
  smtpserver_tls_options got{};
  ASSERT_EQ(smtpserver_get_tls_options(control, &got, nullptr, 0), SMTPSERVER_OK);
  EXPECT_EQ(got.require_client_certificate, 0);  // nothing was taken
}

}  // namespace
}  // namespace smtp
