#include "SMTPServer/types/TlsSettings.h"

#include <gtest/gtest.h>

namespace smtp {
namespace {

TEST(TlsSettingsTest, UnusableSettingsAreRefusedSayingWhy) {
  const auto with = [](auto change) {
    TlsSettings tls{"c.pem", "k.pem"};
    change(tls);
    return tls;
  };
  struct Case {
    const char* name;
    TlsSettings tls;
    const char* says;  // "" when usable
  };
  const Case cases[] = {
      {"plaintext", {}, ""},
      {"one chain", with([](TlsSettings&) {}), ""},
      {"several chains, client certificates, groups, TLS 1.3", with([](TlsSettings& t) {
         t.MoreChains = {{"c2.pem", "k2.pem"}};
         t.ClientCaFile = "ca.pem";
         t.RequireClientCertificate = true;
         t.Groups = "X25519";
         t.MinVersion = TlsVersion::Tls13;
       }),
       ""},
      {"a directory alone", with([](TlsSettings& t) {
         t = {};
         t.ChainDirectory = "/etc/tls";
       }),
       ""},
      {"a chain without its key", {"c.pem", ""}, "TLS chain 1 (c.pem): the certificate chain"},
      {"a key without its chain", {"", "k.pem"}, "TLS chain 1 (k.pem)"},
      {"a second chain without its key", with([](TlsSettings& t) {
         t.MoreChains = {{"c2.pem", ""}};
       }),
       "TLS chain 2 (c2.pem)"},
      {"more chains and no first", with([](TlsSettings& t) {
         t.CertificateChainFile = t.KeyFile = "";
         t.MoreChains = {{"c2.pem", "k2.pem"}};
       }),
       "no first one"},
      {"client authorities without TLS", with([](TlsSettings& t) {
         t = {};
         t.ClientCaFile = "ca.pem";
       }),
       "no certificate chain is set"},
      {"a client certificate required, no authorities",
       with([](TlsSettings& t) { t.RequireClientCertificate = true; }),
       "no client authorities file is set"},
      {"TLS required without a certificate",
       {"", "", TlsMode::StartTls, true},
       "TLS is required but no TLS certificate is set"},
      {"no groups", with([](TlsSettings& t) { t.Groups = ""; }), "no group is named"},
      {"groups with an empty name", with([](TlsSettings& t) { t.Groups = "X25519::P-256"; }),
       "an empty name"},
      {"groups separated by commas", with([](TlsSettings& t) { t.Groups = "X25519,P-256"; }),
       "separated by colons"},
      {"a group list ending in a colon", with([](TlsSettings& t) { t.Groups = "X25519:"; }),
       "an empty name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string problem = TlsSettingsProblem(c.tls);
    if (*c.says == '\0') {
      EXPECT_EQ(problem, "");
    } else {
      EXPECT_NE(problem.find(c.says), std::string::npos) << problem;
    }
  }
}

TEST(TlsSettingsTest, VersionsReadAsTheyAreWritten) {
  EXPECT_EQ(ParseTlsVersion("1.2"), TlsVersion::Tls12);
  EXPECT_EQ(ParseTlsVersion("1.3"), TlsVersion::Tls13);
  for (const char* text : {"1.1", "TLSv1.3", "", "1.3 "})
    EXPECT_FALSE(ParseTlsVersion(text)) << text;
  EXPECT_EQ(TlsVersionName(TlsVersion::Tls13), "1.3");
  EXPECT_EQ(TlsSettings().Groups, "X25519:P-256:P-384:P-521");
}

}  // namespace
}  // namespace smtp
