#include "SMTPServer/connection/CertificateChoice.h"

#include <gtest/gtest.h>

#include "SMTPServer/types/SMTPError.h"

namespace smtp {
namespace {

// mx.a.test with an ECDSA and an RSA key, the b.test names, a chain with no names at all.
const std::vector<ChainFacts> kChains = {
    {"a-ec.pem", {"mx.a.test"}, "ECDSA"},
    {"b.pem", {"mx.b.test", "*.b.test"}, "ECDSA"},
    {"a-rsa.pem", {"MX.A.test"}, "RSA"},
    {"nameless.pem", {}, "RSA"},
};

TEST(CertificateChoiceTest, TheSameNamesWithAnotherKindOfKeyJoinOneChoice) {
  const CertificateChoice choice(kChains);
  EXPECT_EQ(choice.Groups(), (std::vector<std::vector<size_t>>{{0, 2}, {1}, {3}}));
}

TEST(CertificateChoiceTest, TheClientsNameChoosesAndAnyOtherGetsTheFirst) {
  const CertificateChoice choice(kChains);
  struct Case {
    const char* name;
    size_t group;
  };
  for (const Case& c : {
           Case{"mx.a.test", 0}, Case{"MX.B.TEST", 1},  // names match without regard to case
           Case{"mx.b.test.", 1},                       // an absolute name
           Case{"smtp.b.test", 1},                      // the wildcard's one label
           Case{"a.smtp.b.test", 0},                    // not two labels
           Case{"b.test", 0},                           // nor none
           Case{"other.test", 0},                       // served by none: the default, no failure
           Case{"", 0},                                 // no name sent
           Case{".b.test", 0},                          // an empty label is no label
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choice.For(c.name), c.group);
  }
}

// A client that cannot check any key of its name's chains gets the first chain's, as a name no
// chain serves does, rather than a failed handshake.
TEST(CertificateChoiceTest, AClientThatTakesNoKindOfItsNamesChainsGetsTheFirst) {
  const CertificateChoice choice(kChains);
  EXPECT_EQ(choice.For("mx.b.test", {"RSA"}), 0u);
  EXPECT_EQ(choice.For("mx.b.test", {"RSA", "ECDSA"}), 1u);
  EXPECT_EQ(choice.For("mx.b.test", {}), 1u);  // no list: the name decides
  EXPECT_EQ(choice.For("MX.A.TEST", {"RSA"}), 0u);
}

TEST(CertificateChoiceTest, AnExactNameWinsOverAnEarlierWildcard) {
  const CertificateChoice choice({{"first.pem", {"x.test"}, "ECDSA"},
                                  {"wild.pem", {"*.b.test"}, "ECDSA"},
                                  {"exact.pem", {"mx.b.test"}, "ECDSA"}});
  EXPECT_EQ(choice.For("mx.b.test"), 2u);
  EXPECT_EQ(choice.For("other.b.test"), 1u);
}

TEST(CertificateChoiceTest, TwoChainsOneWouldNeverShowAreRefusedNamingBoth) {
  try {
    CertificateChoice({{"one.pem", {"mx.a.test"}, "ECDSA"}, {"two.pem", {"MX.a.test"}, "ECDSA"}});
    FAIL() << "taken";
  } catch (const SMTPError& e) {
    EXPECT_STREQ(e.what(),
                 "TLS certificate chain file two.pem serves the same names with the same kind of "
                 "key (ECDSA) as one.pem, so one of them would never be shown");
  }
  EXPECT_THROW(CertificateChoice({}), SMTPError);
}

}  // namespace
}  // namespace smtp
