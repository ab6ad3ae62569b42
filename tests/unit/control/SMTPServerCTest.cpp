/*
 * Drives the C interface as a host would, on a control made over a fake platform, and checks each
 * status, the last error's text and what the callbacks hear. Tests with mail traffic follow one
 * path: create the control, set properties and callbacks, call ServerListen, let a fake client
 * send commands, turn the loop, then compare replies and logs. Settings are generally set, read
 * back, set wrongly and read back again, to show that a refused call changes nothing. A test that
 * releases the control sets it to null, because the fixture's destructor releases whatever is
 * left.
 */
#include "SMTPServer/control/SMTPServerC.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "SMTPServer/control/ControlModule.h"
#include "testkit/FakeHostPlatform.h"
#include "tests/unit/ServerFixture.h"
#include "tests/unit/control/SMTPServerCFixture.h"

namespace smtp {
namespace {

TEST_F(SMTPServerCTest, AFactoryForAnotherClassIdIsRefusedWithItsReason) {
  smtpserver_guid other{}, iid{};
  smtpserver_guid_parse("{6C621294-B635-4526-9BC0-08A21983DCD7}", &other);
  smtpserver_guid_parse(SMTPSERVER_IID_CLASSFACTORY_TEXT, &iid);
  // Starts as a non-null pointer so that the null found afterwards proves the failed call cleared
  // it.
  void* factory = &other;
  EXPECT_EQ(DllGetClassObject(&other, &iid, &factory), SMTPSERVER_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(factory, nullptr);
  // The message must name the class id that was asked for; its first group is enough to recognise
  // it.
  EXPECT_NE(std::string(smtpserver_last_error()).find("6C621294"), std::string::npos);
  EXPECT_EQ(DllGetClassObject(nullptr, &iid, &factory), SMTPSERVER_E_POINTER);
}

TEST_F(SMTPServerCTest, CanUnloadNowBeforeAndAfterTheLastObjectGoes) {
  EXPECT_EQ(DllCanUnloadNow(), SMTPSERVER_OK);
  Create();
  // Create has already released its factory, so the control alone is what keeps the library from
  // being unloaded.
  EXPECT_EQ(DllCanUnloadNow(), SMTPSERVER_FALSE);
  EXPECT_EQ(smtpserver_release(control), SMTPSERVER_OK);
  control = nullptr;
  EXPECT_EQ(DllCanUnloadNow(), SMTPSERVER_OK);
}

TEST_F(SMTPServerCTest, PropertiesByNameAndIdWithCoercionErrorsReported) {
  Create();
  EXPECT_EQ(Port(), "25");  // the default, from InitNew
  // Text given to a numeric property is converted: "2525" is read back as a 16-bit integer.
  smtpserver_variant value = Text("2525");
  EXPECT_EQ(smtpserver_put(control, "ServerPort", &value), SMTPSERVER_OK);
  EXPECT_EQ(Port(), "2525");

  value = Text("abc");
  EXPECT_EQ(smtpserver_put(control, "ServerPort", &value), SMTPSERVER_E_TYPEMISMATCH);
  EXPECT_NE(std::string(smtpserver_last_error()).find("abc"), std::string::npos);
  // The failed conversion left the value from the put before it.
  EXPECT_EQ(Port(), "2525");

  int32_t id = 0;
  // All capitals, to show that the lookup ignores case; the id found is then used for both the put
  // and the get by id.
  EXPECT_EQ(smtpserver_get_dispid(control, "INCOMMINGPATH", &id), SMTPSERVER_OK);
  EXPECT_EQ(id, 0x68030003);
  value = Text("/tmp/spool/");
  EXPECT_EQ(smtpserver_invoke(control, id, SMTPSERVER_PROPERTYPUT, &value, 1, nullptr),
            SMTPSERVER_OK);
  smtpserver_variant result{};
  EXPECT_EQ(smtpserver_invoke(control, id, SMTPSERVER_PROPERTYGET, nullptr, 0, &result),
            SMTPSERVER_OK);
  EXPECT_EQ(TextOf(result), "/tmp/spool/");
  // The string in a variant the library filled belongs to the caller and is given back here.
  smtpserver_variant_clear(&result);

  EXPECT_EQ(smtpserver_get(control, "NoSuchThing", &result), SMTPSERVER_E_UNKNOWNNAME);
  // A property put needs its one value, so an empty argument list is a wrong count and not a type
  // error.
  EXPECT_EQ(smtpserver_invoke(control, id, SMTPSERVER_PROPERTYPUT, nullptr, 0, nullptr),
            SMTPSERVER_E_BADPARAMCOUNT);
  value = Int(70000, SMTPSERVER_VT_I2);  // no 16-bit value at all
  EXPECT_EQ(smtpserver_put(control, "Timeout", &value), SMTPSERVER_E_OVERFLOW);
  // A type number that no variant has; the error must repeat the 99.
  value = Int(0, 99);
  EXPECT_EQ(smtpserver_put(control, "Timeout", &value), SMTPSERVER_E_TYPEMISMATCH);
  EXPECT_NE(std::string(smtpserver_last_error()).find("99"), std::string::npos);
}

// Events reach the callback; what it assigns to Sessions and MsgFrom stays in the component and
// shows in the next event.
TEST_F(SMTPServerCTest, EventsReachTheCallbackAndItsAssignmentsStay) {
  Create();
  Heard heard;
  Connect(heard);
  smtpserver_variant zero = Int(0);
  ASSERT_EQ(smtpserver_put(control, "ServerPort", &zero), SMTPSERVER_OK);
  ASSERT_EQ(smtpserver_call(control, "ServerListen"), SMTPSERVER_OK);
  // Event 3 comes from within ServerListen and has no arguments.
  EXPECT_EQ(heard.log, std::vector<std::string>{"3:"});

  // Event 5 passes Sessions by reference. The first connection is logged as 1 and the handler
  // makes it 10, so the second is counted from there and logged as 11.
  heard.reply = [](int32_t id, smtpserver_variant* args) {
    if (id == 5) args[0].integer = 10;
    if (id == 2) smtpserver_variant_set_string(&args[0], "<set@host>", 10);
  };
  auto first = Platform().Connect();
  Run();
  // Cleared so that the second connection's count stays as the component gave it.
  heard.reply = nullptr;
  auto second = Platform().Connect();
  Run();
  EXPECT_EQ(heard.log, (std::vector<std::string>{"3:", "5:1", "5:11"}));

  // Event 2's first argument is the sender. The 10 is the length of "<set@host>" without a
  // terminator.
  heard.reply = [](int32_t id, smtpserver_variant* args) {
    if (id == 2) smtpserver_variant_set_string(&args[0], "<set@host>", 10);
  };
  // The second DATA has no MAIL before it, so its sender can only be what the handler assigned
  // during the first message.
  for (const char* line : {"MAIL FROM:<a@x>\r\n", "RCPT TO:<b@y>\r\n", "DATA\r\n", "one\r\n.\r\n",
                           "DATA\r\n", "two\r\n.\r\n"}) {
    first.Send(line);
    Run();
  }
  // Guards the two indexed reads that follow; an ASSERT is needed because an EXPECT would go on to
  // read past the end.
  ASSERT_GE(heard.log.size(), 5u);
  EXPECT_EQ(heard.log[3], "2:FROM:<a@x>,TO:<b@y>,one");
  EXPECT_EQ(heard.log[4], "2:<set@host>,TO:<b@y>,two");
  int32_t port = 0;
  EXPECT_EQ(smtpserver_listening_port(control, &port), SMTPSERVER_OK);
  // Port 0 was asked for, so the number reported is the one actually chosen.
  EXPECT_GT(port, 0);
  // Counted from the slots: the 11 the handler made of Sessions is not the connections open.
  int32_t open = 0;
  EXPECT_EQ(smtpserver_open_connections(control, &open), SMTPSERVER_OK);
  // Both clients are still connected.
  EXPECT_EQ(open, 2);
  EXPECT_EQ(smtpserver_open_connections(control, nullptr), SMTPSERVER_E_POINTER);
}

// The message callback gets the envelope as C structs and decides the reply, before NewMailData.
TEST_F(SMTPServerCTest, TheMessageCallbackSeesTheEnvelopeAndDecides) {
  Create();
  Heard heard;
  Connect(heard);
  struct Decider {
    std::vector<std::string> seen;
    // 0 accepts, 1 refuses with line, and any other number counts as a fault of the host.
    int32_t answer = 0;
    const char* line = "";
    // Writes one line for each message from the fields of the envelope. The reply buffer is filled
    // even when accepting, with the empty line, and snprintf keeps within room.
    static int32_t Callback(void* context, const smtpserver_envelope* e, char* reply, size_t room) {
      auto* self = static_cast<Decider*>(context);
      auto text = [](smtpserver_text t) { return std::string(t.text, t.length); };
      std::string line = std::to_string(e->session) + " " + text(e->client_address) + " " +
                         text(e->greeting) + (e->extended ? " E " : " H ") + text(e->sender_path);
      // A parameter without a value still prints its equals sign, so SMTPUTF8 shows as
      // "SMTPUTF8=".
      for (size_t k = 0; k < e->parameter_count; ++k) {
        line += " " + text(e->parameters[k].keyword) + "=" + text(e->parameters[k].value);
      }
      for (size_t k = 0; k < e->recipient_count; ++k) line += " " + text(e->recipients[k].path);
      // The time itself varies, so the log only says whether one was given.
      line += " |" + text(e->body) + "|" + (e->received_ms > 0 ? "t" : "no time");
      self->seen.push_back(line);
      std::snprintf(reply, room, "%s", self->line);
      return self->answer;
    }
  } decider;
  ASSERT_EQ(smtpserver_set_message_callback(control, &Decider::Callback, &decider), SMTPSERVER_OK);
  smtpserver_variant zero = Int(0);
  ASSERT_EQ(smtpserver_put(control, "ServerPort", &zero), SMTPSERVER_OK);
  ASSERT_EQ(smtpserver_call(control, "ServerListen"), SMTPSERVER_OK);
  auto client = Platform().Connect();
  Run();
  // Two turns of the loop for each send. Replies are left unread, so each check decides which ones
  // it looks at.
  auto send = [&](const char* text) {
    client.Send(text);
    Run();
    Run();
  };
  send("EHLO me\r\nMAIL FROM:<a@x> SMTPUTF8\r\nRCPT TO:<b@y>\r\nRCPT TO:<c@y>\r\nDATA\r\n");
  // Drops the greeting and the command replies, so that the exact comparison below sees only the
  // reply to the message.
  client.Read();
  send("hi\r\n.\r\n");
  EXPECT_EQ(decider.seen, std::vector<std::string>{"1 127.0.0.1 me E a@x SMTPUTF8= b@y c@y |hi|t"});
  EXPECT_EQ(client.Read(), "250 OK Mail received\r\n");
  decider.answer = 1;
  decider.line = "550 Not today";
  send("MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nDATA\r\nm\r\n.\r\n");
  // The line end before 550 shows that the refusal is a reply of its own after those to MAIL, RCPT
  // and DATA, which came in the same read.
  EXPECT_NE(client.Read().find("\r\n550 Not today\r\n"), std::string::npos);
  decider.answer = 7;  // neither accept nor refuse
  send("MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nDATA\r\nm\r\n.\r\n");
  EXPECT_NE(client.Read().find("\r\n451 Requested action aborted"), std::string::npos);
  std::vector<std::string> mails;
  for (const auto& line : heard.log) {
    if (line.starts_with("2:")) mails.push_back(line);
  }
  // Only the accepted message raised NewMailData, once for each recipient; the refused one and the
  // faulty one raised none.
  EXPECT_EQ(mails, (std::vector<std::string>{"2:FROM:<a@x> SMTPUTF8,TO:<b@y>,hi",
                                             "2:FROM:<a@x> SMTPUTF8,TO:<c@y>,hi"}));
  // Disconnected, it is asked no more.
  ASSERT_EQ(smtpserver_set_message_callback(control, nullptr, nullptr), SMTPSERVER_OK);
  send("MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nDATA\r\nm\r\n.\r\n");
  // Three of the four messages were asked about: the last came after the callback was taken away.
  EXPECT_EQ(decider.seen.size(), 3u);
}

// The TLS settings read back as set; settings that cannot be meant are refused, saying why, and
// leave the ones before in force.
TEST_F(SMTPServerCTest, TlsSettingsReadBackAsSetAndUnusableOnesAreRefusedSayingWhy) {
  Create();
  smtpserver_tls_settings got{};
  ASSERT_EQ(smtpserver_get_tls(control, &got), SMTPSERVER_OK);
  // Settings never made read back as empty strings, not null pointers, so they can be turned into
  // std::string directly.
  EXPECT_EQ(std::string(got.certificate_chain_file) + "|" + got.key_file, "|");
  EXPECT_EQ(got.mode, SMTPSERVER_TLS_STARTTLS);
  EXPECT_EQ(got.required, 0);

  // Unlike the defaults in every field, so the later comparison cannot pass by accident.
  const smtpserver_tls_settings good{"/tls/chain.pem", "/tls/key.pem", SMTPSERVER_TLS_IMPLICIT, 1};
  ASSERT_EQ(smtpserver_set_tls(control, &good), SMTPSERVER_OK);
  struct Case {
    const char* label;
    smtpserver_tls_settings settings;
    const char* why;
  };
  // Each entry breaks one rule and names a fragment of the error that only this rule should give.
  // Null and "" both count as no file.
  const Case cases[] = {
      {"a chain without its key", {"/tls/chain.pem", nullptr, 0, 0}, "go together"},
      {"a key without its chain", {"", "/tls/key.pem", 0, 0}, "go together"},
      {"a mode of neither kind", {"/tls/chain.pem", "/tls/key.pem", 2, 0}, "mode is 2"},
      {"required as neither 0 nor 1", {"/tls/chain.pem", "/tls/key.pem", 0, -1}, "required is -1"},
      {"required without a certificate", {nullptr, nullptr, 0, 1}, "no client"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(smtpserver_set_tls(control, &c.settings), SMTPSERVER_E_INVALIDARG);
    EXPECT_NE(std::string(smtpserver_last_error()).find(c.why), std::string::npos)
        << smtpserver_last_error();
  }
  EXPECT_EQ(smtpserver_set_tls(control, nullptr), SMTPSERVER_E_POINTER);
  EXPECT_EQ(smtpserver_get_tls(control, nullptr), SMTPSERVER_E_POINTER);
  // Read again after all the refusals: the good settings must still be there, not a mix with a
  // refused set.
  ASSERT_EQ(smtpserver_get_tls(control, &got), SMTPSERVER_OK);
  EXPECT_EQ(std::string(got.certificate_chain_file) + "|" + got.key_file,
            "/tls/chain.pem|/tls/key.pem");
  EXPECT_EQ(got.mode, SMTPSERVER_TLS_IMPLICIT);
  EXPECT_EQ(got.required, 1);

  // Taken at ServerListen: an implicit listener's client is encrypted before its greeting.
  ASSERT_EQ(smtpserver_call(control, "ServerListen"), SMTPSERVER_OK) << smtpserver_last_error();
  auto client = Platform().Connect();
  Run();
  // The client has sent nothing yet, so the handshake starts on connection and does not wait for
  // STARTTLS.
  EXPECT_TRUE(client.Handshaking());
  EXPECT_EQ(client.Certificate(), "/tls/chain.pem");
  // Null file names switch TLS off and read back as empty strings.
  const smtpserver_tls_settings plain{nullptr, nullptr, SMTPSERVER_TLS_STARTTLS, 0};
  ASSERT_EQ(smtpserver_set_tls(control, &plain), SMTPSERVER_OK);
  ASSERT_EQ(smtpserver_get_tls(control, &got), SMTPSERVER_OK);
  EXPECT_EQ(std::string(got.certificate_chain_file) + "|" + got.key_file, "|");
}

TEST_F(SMTPServerCTest, ProxySourcesReadBackAsSetAndTheirHeadersGiveTheEnvelopesClient) {
  Create();
  // Starts at 9 so that the zero proves the call wrote it.
  size_t count = 9;
  ASSERT_EQ(smtpserver_get_proxy_from(control, nullptr, 0, &count), SMTPSERVER_OK);
  EXPECT_EQ(count, 0u);
  const char* sources[] = {"127.0.0.0/8", "::1"};
  ASSERT_EQ(smtpserver_set_proxy_from(control, sources, 2), SMTPSERVER_OK);
  // The first entry is valid and the second is not: the list has to be refused whole, as the count
  // of 2 below confirms.
  const char* bad[] = {"::1", "balancer.example"};
  EXPECT_EQ(smtpserver_set_proxy_from(control, bad, 2), SMTPSERVER_E_INVALIDARG);
  EXPECT_NE(std::string(smtpserver_last_error()).find("\"balancer.example\" is no IP address"),
            std::string::npos)
      << smtpserver_last_error();
  // A null entry, a null list with a count and a null output with room are all pointer errors. A
  // null list with a count of 0 is allowed and empties the setting, as the end of the test shows.
  const char* none[] = {nullptr};
  EXPECT_EQ(smtpserver_set_proxy_from(control, none, 1), SMTPSERVER_E_POINTER);
  EXPECT_EQ(smtpserver_set_proxy_from(control, nullptr, 1), SMTPSERVER_E_POINTER);
  EXPECT_EQ(smtpserver_get_proxy_from(control, nullptr, 1, &count), SMTPSERVER_E_POINTER);
  // Room for one name while two are set: the call fills what fits and still reports the full
  // count, so a caller can ask first and size its array afterwards.
  const char* got[1] = {};
  ASSERT_EQ(smtpserver_get_proxy_from(control, got, 1, &count), SMTPSERVER_OK);
  EXPECT_EQ(count, 2u);  // the refused ones changed nothing
  EXPECT_STREQ(got[0], "127.0.0.0/8");

  struct Seen {
    std::string client;
    static int32_t Callback(void* context, const smtpserver_envelope* e, char*, size_t) {
      static_cast<Seen*>(context)->client =
          std::string(e->client_address.text, e->client_address.length) + " " +
          std::to_string(e->client_port);
      return 0;
    }
  } seen;
  ASSERT_EQ(smtpserver_set_message_callback(control, &Seen::Callback, &seen), SMTPSERVER_OK);
  ASSERT_EQ(smtpserver_call(control, "ServerListen"), SMTPSERVER_OK) << smtpserver_last_error();
  auto client = Platform().Connect();
  client.Send(
      "PROXY TCP4 203.0.113.7 198.51.100.1 40001 25\r\nHELO x\r\nMAIL FROM:<a@x>\r\n"
      "RCPT TO:<b@y>\r\nDATA\r\nhi\r\n.\r\n");
  Run();
  EXPECT_NE(client.Read().find("250 OK Mail received"), std::string::npos);
  // The address and port are those in the header, not those of the connection that carried it.
  EXPECT_EQ(seen.client, "203.0.113.7 40001");
  ASSERT_EQ(smtpserver_set_proxy_from(control, nullptr, 0), SMTPSERVER_OK);
  ASSERT_EQ(smtpserver_get_proxy_from(control, nullptr, 0, &count), SMTPSERVER_OK);
  EXPECT_EQ(count, 0u);
}

// A file that cannot be used: ServerListen fails naming it, and nothing listens; a reload fails
// with SMTPSERVER_E_FILE naming it, and new handshakes keep the certificate in use.
TEST_F(SMTPServerCTest, ListenAndReloadFailNamingTheTlsFileAndAReloadServesNewHandshakes) {
  Create();
  // Nothing has been configured yet, so there is no certificate to load again.
  EXPECT_EQ(smtpserver_reload_tls_certificate(control), SMTPSERVER_E_INVALIDARG);
  EXPECT_NE(std::string(smtpserver_last_error()).find("no certificate chain file"),
            std::string::npos)
      << smtpserver_last_error();
  // Makes the fake platform treat this path as a file that cannot be used.
  Platform().unusableTlsFiles = {"/tls/broken.pem"};
  const smtpserver_tls_settings broken{"/tls/broken.pem", "/tls/key.pem", SMTPSERVER_TLS_IMPLICIT,
                                       0};
  // Setting the path succeeds: files are not tried until ServerListen or a reload.
  ASSERT_EQ(smtpserver_set_tls(control, &broken), SMTPSERVER_OK);
  // Only a failing status is required here; the text below is what identifies the file.
  EXPECT_LT(smtpserver_call(control, "ServerListen"), 0);
  EXPECT_NE(std::string(smtpserver_last_error()).find("/tls/broken.pem"), std::string::npos)
      << smtpserver_last_error();
  EXPECT_TRUE(Platform().Connect().Refused());

  const smtpserver_tls_settings first{"/tls/first.pem", "/tls/key.pem", SMTPSERVER_TLS_IMPLICIT, 0};
  const smtpserver_tls_settings second{"/tls/second.pem", "/tls/key.pem", SMTPSERVER_TLS_IMPLICIT,
                                       0};
  ASSERT_EQ(smtpserver_set_tls(control, &first), SMTPSERVER_OK);
  ASSERT_EQ(smtpserver_call(control, "ServerListen"), SMTPSERVER_OK) << smtpserver_last_error();
  // Changing the settings does not touch the running listener; the reload that follows puts the
  // second certificate to use without another ServerListen.
  ASSERT_EQ(smtpserver_set_tls(control, &second), SMTPSERVER_OK);
  EXPECT_EQ(smtpserver_reload_tls_certificate(control), SMTPSERVER_OK) << smtpserver_last_error();
  ASSERT_EQ(smtpserver_set_tls(control, &broken), SMTPSERVER_OK);
  EXPECT_EQ(smtpserver_reload_tls_certificate(control), SMTPSERVER_E_FILE);
  // Copied at once, so that both checks look at the message of this call.
  const std::string why = smtpserver_last_error();
  EXPECT_NE(why.find("ReloadTlsCertificate"), std::string::npos) << why;
  EXPECT_NE(why.find("/tls/broken.pem: cannot be read"), std::string::npos) << why;
  auto client = Platform().Connect();
  Run();
  // The settings now name the broken file, yet a new handshake is served from the one last loaded.
  EXPECT_EQ(client.Certificate(), "/tls/second.pem");  // the last reload that worked
}

// The envelope in the message callback tells what the session's handshake agreed on, and
// nothing for a session in clear.
TEST_F(SMTPServerCTest, TheMessageCallbackSeesTheSessionsTls) {
  Create();
  struct Seen {
    std::vector<std::string> tls;
    // Joins protocol and cipher with a bar, so a session in clear gives just "|".
    static int32_t Callback(void* context, const smtpserver_envelope* e, char*, size_t) {
      static_cast<Seen*>(context)->tls.push_back(
          std::string(e->tls_protocol.text, e->tls_protocol.length) + "|" +
          std::string(e->tls_cipher.text, e->tls_cipher.length));
      return 0;
    }
  } seen;
  ASSERT_EQ(smtpserver_set_message_callback(control, &Seen::Callback, &seen), SMTPSERVER_OK);
  const smtpserver_tls_settings startTls{"/tls/chain.pem", "/tls/key.pem", SMTPSERVER_TLS_STARTTLS,
                                         0};
  ASSERT_EQ(smtpserver_set_tls(control, &startTls), SMTPSERVER_OK);
  ASSERT_EQ(smtpserver_call(control, "ServerListen"), SMTPSERVER_OK);
  auto client = Platform().Connect();
  auto send = [&](const char* text) {
    client.Send(text);
    Run();
    Run();
  };
  Run();
  // Sent twice in the same session, first in clear and then after the handshake, so that only the
  // TLS state differs between the two entries.
  const char* message = "MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nDATA\r\nm\r\n.\r\n";
  send("HELO me\r\n");
  send(message);
  send("STARTTLS\r\n");
  // Completes the handshake with a chosen protocol and cipher; the envelope must repeat exactly
  // these names.
  client.FinishHandshake({"TLSv1.2", "ECDHE-ECDSA-AES256-GCM-SHA384"});
  Run();
  send(message);
  EXPECT_EQ(seen.tls, (std::vector<std::string>{"|", "TLSv1.2|ECDHE-ECDSA-AES256-GCM-SHA384"}));
}

// The login callback hears each login and answers during the call or later; the envelope names
// the user.
TEST_F(SMTPServerCTest, TheLoginCallbackDecidesNowOrLaterAndTheEnvelopeNamesTheUser) {
  Create();
  // The 2 in the second field is the only value out of range, and it is enough to refuse the whole
  // set.
  smtpserver_auth_settings settings{1, 2, 0};
  EXPECT_EQ(smtpserver_set_auth(control, &settings), SMTPSERVER_E_INVALIDARG);
  EXPECT_NE(std::string(smtpserver_last_error()).find("each is 0 or 1"), std::string::npos);
  EXPECT_EQ(smtpserver_set_auth(control, nullptr), SMTPSERVER_E_POINTER);
  settings = {1, 1, 1};
  ASSERT_EQ(smtpserver_set_auth(control, &settings), SMTPSERVER_OK);
  struct Logins {
    std::vector<std::string> seen;
    // Decisions put aside for the test to answer after the callback has returned.
    std::vector<smtpserver_login_decision*> kept;
    bool answerAtOnce = true;
    static void Callback(void* context, const smtpserver_login* l,
                         smtpserver_login_decision* decision) {
      auto* self = static_cast<Logins*>(context);
      auto text = [](smtpserver_text t) { return std::string(t.text, t.length); };
      // The order is session, mechanism, user, authorization and password split by bars, address,
      // greeting, and the TLS protocol in brackets. In clear the brackets are empty, and a login
      // without an authorization name shows two bars in a row.
      self->seen.push_back(std::to_string(l->session) + " " + text(l->mechanism) + " " +
                           text(l->user) + "|" + text(l->authorization) + "|" + text(l->password) +
                           " " + text(l->client_address) + " " + text(l->greeting) + " [" +
                           text(l->tls_protocol) + "]");
      // Answers either inside the call, accepting a single password, or not at all, in which case
      // the session waits.
      if (self->answerAtOnce) {
        EXPECT_EQ(smtpserver_login_answer(decision, text(l->password) == "secret"), SMTPSERVER_OK);
      } else {
        self->kept.push_back(decision);
      }
    }
  } logins;
  ASSERT_EQ(smtpserver_set_login_callback(control, &Logins::Callback, &logins), SMTPSERVER_OK);
  struct Users {
    std::vector<std::string> seen;
    static int32_t Callback(void* context, const smtpserver_envelope* e, char*, size_t) {
      static_cast<Users*>(context)->seen.emplace_back(e->user.text, e->user.length);
      return 0;
    }
  } users;
  ASSERT_EQ(smtpserver_set_message_callback(control, &Users::Callback, &users), SMTPSERVER_OK);
  smtpserver_variant zero = Int(0);
  ASSERT_EQ(smtpserver_put(control, "ServerPort", &zero), SMTPSERVER_OK);
  ASSERT_EQ(smtpserver_call(control, "ServerListen"), SMTPSERVER_OK);
  auto client = Platform().Connect();
  auto send = [&](const std::string& text) {
    client.Send(text);
    for (int k = 0; k < 4; ++k) Run();
  };
  send("EHLO me\r\n");
  client.Read();
  // "\0bob\0secret", then "\0bob\0guess"
  send("AUTH PLAIN AGJvYgBndWVzcw==\r\n");
  // Moves the clock on before reading, so that a refusal held back for up to this long has
  // arrived.
  Platform().Advance(1000);
  send("");
  EXPECT_EQ(client.Read(), "535 Authentication credentials invalid\r\n");
  logins.answerAtOnce = false;
  // MAIL is sent straight after AUTH without waiting. While the login is open neither command gets
  // a reply; once it is accepted both replies come together, in order.
  send("AUTH PLAIN AGJvYgBzZWNyZXQ=\r\nMAIL FROM:<a@x>\r\n");
  ASSERT_EQ(logins.kept.size(), 1u);
  EXPECT_EQ(client.Read(), "");
  // Later, on the control's thread only; a wrong answer leaves the decision waiting.
  smtpserver_status elsewhere = SMTPSERVER_OK;
  // Joined at once, so the status is written before it is read and the two threads never use the
  // control at the same time.
  std::thread([&] { elsewhere = smtpserver_login_answer(logins.kept[0], 1); }).join();
  EXPECT_EQ(elsewhere, SMTPSERVER_E_WRONG_THREAD);
  // 5 is neither yes nor no. The call fails but the decision stays open, which the next line
  // relies on.
  EXPECT_EQ(smtpserver_login_answer(logins.kept[0], 5), SMTPSERVER_E_INVALIDARG);
  EXPECT_EQ(smtpserver_login_answer(logins.kept[0], 1), SMTPSERVER_OK);
  send("");
  EXPECT_EQ(client.Read(), "235 Authentication successful\r\n250 Ok\r\n");
  send("RCPT TO:<b@y>\r\nDATA\r\nhi\r\n.\r\n");
  // The name comes from the accepted login, not from the failed one before it.
  EXPECT_EQ(users.seen, std::vector<std::string>{"bob"});
  EXPECT_EQ(logins.seen, (std::vector<std::string>{"1 PLAIN bob||guess 127.0.0.1 me []",
                                                   "1 PLAIN bob||secret 127.0.0.1 me []"}));

  // A decision answered after its control is released changes nothing.
  auto second = Platform().Connect();
  second.Send("EHLO me\r\nAUTH PLAIN AGJvYgBzZWNyZXQ=\r\n");
  for (int k = 0; k < 4; ++k) Run();
  // The second login is still undecided when the control is released, which is the situation under
  // test.
  ASSERT_EQ(logins.kept.size(), 2u);
  ASSERT_EQ(smtpserver_release(control), SMTPSERVER_OK);
  control = nullptr;
  // The decision outlives its control, so a late answer still returns OK.
  EXPECT_EQ(smtpserver_login_answer(logins.kept[1], 1), SMTPSERVER_OK);
}

// FileName is a copy of the spool file's path: what the callback assigns moves no file and
// names nothing in the component.
TEST_F(SMTPServerCTest, AssigningToFileNameChangesNothing) {
  Create();
  Heard heard;
  Connect(heard);
  smtpserver_variant value = Text("/spool/");
  ASSERT_EQ(smtpserver_put(control, "IncommingPath", &value), SMTPSERVER_OK);
  // -1 is the variant form of true.
  value = Int(-1, SMTPSERVER_VT_BOOL);
  ASSERT_EQ(smtpserver_put(control, "SaveMessage", &value), SMTPSERVER_OK);
  ASSERT_EQ(smtpserver_call(control, "ServerListen"), SMTPSERVER_OK);
  // Event 1 passes the spool file's path; the handler overwrites it both times.
  heard.reply = [](int32_t id, smtpserver_variant* args) {
    if (id == 1) smtpserver_variant_set_string(&args[0], "/elsewhere", 10);
  };
  auto client = Platform().Connect();
  Run();
  // One MAIL serves two messages, so the second shows whether anything assigned during the first
  // has stayed.
  for (const char* line :
       {"MAIL FROM:<a@x>\r\n", "DATA\r\n", "one\r\n.\r\n", "DATA\r\n", "two\r\n.\r\n"}) {
    client.Send(line);
    Run();
  }
  std::vector<std::string> files;
  for (const auto& line : heard.log) {
    if (line.starts_with("1:")) files.push_back(line.substr(2));
  }
  ASSERT_EQ(files.size(), 2u);
  // Every message gets a file of its own, even within one session.
  EXPECT_NE(files[0], files[1]);
  testkit::FakeFileSystem& disk = Platform().FakeFiles();
  for (const auto& path : files) {
    // Both logged paths still lie in the spool folder. Had the assignment stayed, the second would
    // have begun with "/elsewhere".
    EXPECT_TRUE(path.starts_with("/spool/MS")) << path;
    EXPECT_TRUE(disk.Contents(path).has_value()) << path;
  }
  EXPECT_FALSE(disk.Contents("/elsewhere").has_value());
}

TEST_F(SMTPServerCTest, AControlCannotBeReleasedInsideItsOwnEvent) {
  Create();
  Heard heard;
  Connect(heard);
  // Runs inside the event that ServerListen raises. The refused release leaves the control whole,
  // and the fixture's destructor releases it afterwards.
  heard.reply = [&](int32_t, smtpserver_variant*) {
    heard.releaseInside = smtpserver_release(heard.control);
  };
  ASSERT_EQ(smtpserver_call(control, "ServerListen"), SMTPSERVER_OK);
  EXPECT_EQ(heard.releaseInside, SMTPSERVER_E_FAIL);
}

TEST_F(SMTPServerCTest, ACallbackMayDisconnectItselfAndHearsNoMore) {
  Create();
  Heard heard;
  heard.control = control;
  uint32_t cookie = 0;
  // Connected here and not through the fixture's Connect, because the handler needs the cookie. It
  // is captured by reference, and is set before any event can arrive.
  ASSERT_EQ(smtpserver_connect(control, &Heard::Callback, &heard, &cookie), SMTPSERVER_OK);
  heard.reply = [&](int32_t, smtpserver_variant*) {
    EXPECT_EQ(smtpserver_disconnect(heard.control, cookie), SMTPSERVER_OK);
  };
  ASSERT_EQ(smtpserver_call(control, "ServerListen"), SMTPSERVER_OK);
  ASSERT_EQ(smtpserver_call(control, "ServerClose"), SMTPSERVER_OK);
  // The listen event was heard and nothing after it, although the server was closed as well.
  EXPECT_EQ(heard.log, std::vector<std::string>{"3:"});
  // The cookie was used up by the disconnect inside the callback, so it no longer names a
  // connection.
  EXPECT_EQ(smtpserver_disconnect(control, cookie), SMTPSERVER_E_INVALIDARG);
}

// The change signal comes after the put has stored its value, names the property, and stops when
// the callback is taken away; the instance cannot be released from inside it.
TEST_F(SMTPServerCTest, ThePropertyChangeCallbackHearsEachPutAfterItsValueIsStored) {
  Create();
  struct Changes {
    smtpserver_control* control;
    std::vector<std::string> log;
    smtpserver_status releaseInside = SMTPSERVER_OK;
    static void Callback(void* context, const char* name) {
      auto* self = static_cast<Changes*>(context);
      smtpserver_variant v{};
      // Reads the property back during the signal; getting the new value proves that it was stored
      // first.
      EXPECT_EQ(smtpserver_get(self->control, name, &v), SMTPSERVER_OK);
      self->log.push_back(std::string(name) + "=" +
                          (v.type == SMTPSERVER_VT_BSTR ? TextOf(v) : std::to_string(v.integer)));
      smtpserver_variant_clear(&v);
      // Tried on each signal and always expected to fail, since the put that raised the signal is
      // still running on this control.
      self->releaseInside = smtpserver_release(self->control);
    }
  } changes{control, {}};
  ASSERT_EQ(smtpserver_set_property_changed(control, &Changes::Callback, &changes), SMTPSERVER_OK);
  smtpserver_variant value = Int(5);
  EXPECT_EQ(smtpserver_put(control, "Timeout", &value), SMTPSERVER_OK);
  value = Text("/in/");
  EXPECT_EQ(smtpserver_put(control, "IncommingPath", &value), SMTPSERVER_OK);
  value = Text("abc");  // refused: nothing changed, nothing signalled
  EXPECT_EQ(smtpserver_put(control, "ServerPort", &value), SMTPSERVER_E_TYPEMISMATCH);
  // Two entries for three puts: the refused one signalled nothing. The names have the property's
  // own spelling.
  EXPECT_EQ(changes.log, (std::vector<std::string>{"Timeout=5", "IncommingPath=/in/"}));
  EXPECT_EQ(changes.releaseInside, SMTPSERVER_E_FAIL);

  ASSERT_EQ(smtpserver_set_property_changed(control, nullptr, nullptr), SMTPSERVER_OK);
  value = Int(6);
  EXPECT_EQ(smtpserver_put(control, "Timeout", &value), SMTPSERVER_OK);
  // Still two entries, although the last put succeeded.
  EXPECT_EQ(changes.log.size(), 2u);
}

// A store made of the host's callbacks: what one instance writes, another reads back; a key the
// store does not hold reads as its default; a failing callback ends the call with its status.
TEST_F(SMTPServerCTest, AHostsOwnPropertyStoreKeepsTheSettings) {
  struct Store {
    std::map<std::string, std::pair<uint16_t, std::string>> keys;  // type, text or number
    // Every key asked for, in order, including the one that is made to fail.
    std::vector<std::string> order;
    std::string failOn;
    static smtpserver_status Read(void* context, const char* name, smtpserver_variant* value) {
      auto* self = static_cast<Store*>(context);
      self->order.push_back(name);
      if (self->failOn == name) return SMTPSERVER_E_FAIL;
      auto it = self->keys.find(name);
      // Returns OK without touching value, which is how a store says that it lacks the key; the
      // control then uses its default.
      if (it == self->keys.end()) return SMTPSERVER_OK;
      const auto& [type, text] = it->second;
      // Text and numbers go back through different setters, under the type saved with them. That
      // is why the type is stored next to the text.
      if (type == SMTPSERVER_VT_BSTR)
        return smtpserver_variant_set_string(value, text.data(), text.size());
      return smtpserver_variant_set_integer(value, type, std::stoi(text));
    }
    static smtpserver_status Write(void* context, const char* name, const smtpserver_variant* value,
                                   const smtpserver_variant* defaultValue) {
      auto* self = static_cast<Store*>(context);
      self->order.push_back(name);
      if (self->failOn == name) return SMTPSERVER_E_FAIL;
      // The default is passed with every write, so a store may leave out values that equal it.
      EXPECT_NE(defaultValue->type, SMTPSERVER_VT_EMPTY) << name;
      self->keys[name] = {value->type, value->type == SMTPSERVER_VT_BSTR
                                           ? TextOf(*value)
                                           : std::to_string(value->integer)};
      return SMTPSERVER_OK;
    }
  } store;
  const smtpserver_property_store callbacks{&store, &Store::Read, &Store::Write};
  // The order in which both writing and reading go through the keys; a store that works in
  // sequence depends on it.
  const std::vector<std::string> keys = {"ServerPort",    "Timeout",     "IncommingPath",
                                         "MaxConnection", "SaveMessage", "LocalIP"};

  Create();
  smtpserver_variant value = Int(2525);
  ASSERT_EQ(smtpserver_put(control, "ServerPort", &value), SMTPSERVER_OK);
  value = Text("/in/");
  ASSERT_EQ(smtpserver_put(control, "IncommingPath", &value), SMTPSERVER_OK);
  value = Int(-1, SMTPSERVER_VT_BOOL);
  ASSERT_EQ(smtpserver_put(control, "SaveMessage", &value), SMTPSERVER_OK);
  ASSERT_EQ(smtpserver_write_properties(control, &callbacks), SMTPSERVER_OK);
  EXPECT_EQ(store.order, keys);
  // The type is cast so that the pair has the same types as the stored one and can be compared
  // with it.
  EXPECT_EQ(store.keys["IncommingPath"],
            std::make_pair(uint16_t{SMTPSERVER_VT_BSTR}, std::string("/in/")));
  EXPECT_EQ(smtpserver_release(control), SMTPSERVER_OK);

  // Takes one key out, so that the next read meets a key the store does not hold.
  store.keys.erase("Timeout");
  store.order.clear();
  // A new control with default values, so that whatever is read back can only have come from the
  // store.
  Create();
  ASSERT_EQ(smtpserver_read_properties(control, &callbacks), SMTPSERVER_OK)
      << smtpserver_last_error();
  EXPECT_EQ(store.order, keys);
  EXPECT_EQ(Port(), "2525");
  smtpserver_variant got{};
  ASSERT_EQ(smtpserver_get(control, "Timeout", &got), SMTPSERVER_OK);
  // The default, because the key was erased; the other settings below come from the store.
  EXPECT_EQ(got.integer, 20);
  ASSERT_EQ(smtpserver_get(control, "IncommingPath", &got), SMTPSERVER_OK);
  EXPECT_EQ(TextOf(got), "/in/");
  smtpserver_variant_clear(&got);
  ASSERT_EQ(smtpserver_get(control, "SaveMessage", &got), SMTPSERVER_OK);
  EXPECT_EQ(got.integer, -1);

  // The fourth of the six keys, so the failure comes midway. The error must name the key, since
  // the status alone does not tell which one failed.
  store.failOn = "MaxConnection";
  EXPECT_EQ(smtpserver_read_properties(control, &callbacks), SMTPSERVER_E_FAIL);
  EXPECT_NE(std::string(smtpserver_last_error()).find("\"MaxConnection\""), std::string::npos)
      << smtpserver_last_error();
  EXPECT_EQ(smtpserver_write_properties(control, &callbacks), SMTPSERVER_E_FAIL);
  EXPECT_EQ(smtpserver_read_properties(control, nullptr), SMTPSERVER_E_POINTER);
}

// Every call from a thread that did not create the control fails with a status, never an
// exception, and leaves the control as it was.
TEST_F(SMTPServerCTest, CallsFromAnotherThreadFailWithAStatus) {
  Create();
  std::vector<smtpserver_status> got;
  std::string why;
  // Results are collected on the other thread and checked after the join, so that the assertions
  // all run on the test's own thread.
  std::thread other([&] {
    smtpserver_variant v = Int(1);
    smtpserver_variant result{};
    int32_t id = 0;
    // A null context is harmless here, because a refused connect never calls the callback.
    uint32_t cookie = 0;
    smtpserver_tls_settings tls{"/tls/chain.pem", "/tls/key.pem", SMTPSERVER_TLS_STARTTLS, 0};
    got = {smtpserver_put(control, "ServerPort", &v),
           smtpserver_get(control, "ServerPort", &result),
           smtpserver_get_dispid(control, "ServerPort", &id),
           smtpserver_call(control, "ServerListen"),
           smtpserver_connect(control, &Heard::Callback, nullptr, &cookie),
           smtpserver_set_tls(control, &tls),
           smtpserver_get_tls(control, &tls),
           smtpserver_reload_tls_certificate(control),
           smtpserver_release(control)};
    // Read on the thread that made the calls, and before the next call can replace the text.
    why = smtpserver_last_error();
    int32_t handled = 0;
    got.push_back(smtpserver_run_once(0, &handled));  // no control lives on this thread
  });
  other.join();
  // Stops one short of the end: the last entry is from run_once, which takes no control and only
  // has to fail with some negative status.
  for (size_t i = 0; i + 1 < got.size(); ++i) EXPECT_EQ(got[i], SMTPSERVER_E_WRONG_THREAD) << i;
  EXPECT_LT(got.back(), 0);
  EXPECT_NE(why.find("thread"), std::string::npos);
  // The other thread tried to set 1; the default is still in place.
  EXPECT_EQ(Port(), "25");
}

TEST_F(SMTPServerCTest, RunStopsWhenACallbackAsksOrTheTimeIsUp) {
  Create();
  Heard heard;
  Connect(heard);
  ASSERT_EQ(smtpserver_call(control, "ServerListen"), SMTPSERVER_OK);
  // Event 5 comes with the first connection, so the stop is asked for from inside the running
  // loop.
  heard.reply = [](int32_t id, smtpserver_variant*) {
    if (id == 5) smtpserver_stop();
  };
  auto client = Platform().Connect();
  // -1 sets no time limit, so the call returns only because the handler stopped it. If the
  // connection event did not arrive, the test would hang here and not fail.
  EXPECT_EQ(smtpserver_run(-1), SMTPSERVER_OK);
  EXPECT_EQ(heard.log.back(), "5:1");
  // With a limit of 0 it returns by itself; nothing asks it to stop this time.
  EXPECT_EQ(smtpserver_run(0), SMTPSERVER_OK);
}

// What the type library says through the C interface is what the control answers to: every
// member's name leads back to its dispatch id, and every event parameter is by reference.
TEST_F(SMTPServerCTest, TheTypeLibraryThroughCMatchesTheControl) {
  Create();
  smtpserver_library_info lib{};
  ASSERT_EQ(smtpserver_typelib(&lib), SMTPSERVER_OK);
  EXPECT_STREQ(lib.name, "Quennick");
  EXPECT_STREQ(lib.help_string, "Zarvel SMTP Server OCX");
  EXPECT_EQ(lib.flags, 0x2);
  ASSERT_EQ(lib.types, 3);
  std::vector<std::string> names;
  // Walks types, then members, then parameters by index, each bounded by the count its parent
  // reported, so every entry the library claims to have must be readable.
  for (int32_t t = 0; t < lib.types; ++t) {
    smtpserver_type_info type{};
    ASSERT_EQ(smtpserver_typelib_type(t, &type), SMTPSERVER_OK);
    names.emplace_back(type.name);
    for (int32_t m = 0; m < type.members; ++m) {
      smtpserver_member_info member{};
      ASSERT_EQ(smtpserver_typelib_member(t, m, &member), SMTPSERVER_OK);
      // Type 0 holds the properties and methods, so its names can be looked up on the control
      // itself.
      if (t == 0) {
        int32_t id = 0;
        EXPECT_EQ(smtpserver_get_dispid(control, member.name, &id), SMTPSERVER_OK);
        EXPECT_EQ(id, member.dispid) << member.name;
      }
      for (int32_t p = 0; p < member.params; ++p) {
        smtpserver_param_info param{};
        ASSERT_EQ(smtpserver_typelib_param(t, m, p, &param), SMTPSERVER_OK);
        // Type 2 holds the events. A handler may assign to their arguments, and that works only
        // for parameters passed by reference.
        if (t == 2) {
          EXPECT_EQ(param.by_ref, 1) << member.name << " " << param.name;
        }
      }
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"_SMTPServer", "SMTPServer", "__SMTPServer"}));
  smtpserver_member_info none{};
  // Indexes start at 0, so 5 would be a sixth event, which the type does not have.
  EXPECT_EQ(smtpserver_typelib_member(2, 5, &none), SMTPSERVER_E_INVALIDARG);
  EXPECT_NE(std::string(smtpserver_last_error()).find("member 5 does not exist"),
            std::string::npos);
  // Both arguments are wrong, the index and the null output; the pointer is the one reported.
  EXPECT_EQ(smtpserver_typelib_type(-1, nullptr), SMTPSERVER_E_POINTER);
}

TEST(SMTPServerCVersionTest, VersionDataIsReadable) {
  const smtpserver_version_info* info = smtpserver_version();
  EXPECT_STREQ(info->file_version, "1.00.0012");
  EXPECT_STREQ(info->product_version, "1.00.0012");
  // The four parts of "1.00.0012" as numbers, without the leading zeros. memcmp compares all eight
  // bytes, so a difference in any part shows.
  const uint16_t numbers[4] = {1, 0, 0, 12};
  EXPECT_EQ(std::memcmp(info->file_version_numbers, numbers, sizeof numbers), 0);
  EXPECT_STREQ(info->language_block, "040904B0");
  EXPECT_STREQ(info->file_description, "Zarvel SMTP Server OCX");
  EXPECT_STREQ(info->self_register, "OLESelfRegister");
}

}  // namespace
}  // namespace smtp

namespace smtp {
namespace {

TEST_F(SMTPServerCTest, LimitsReadBackAsSetAndZeroIsRefused) {
  Create();
  uint64_t size = 0;
  uint32_t recipients = 0;
  ASSERT_EQ(smtpserver_get_limits(control, &size, &recipients), SMTPSERVER_OK);
  // 64 shifted by 20 bits is 67,108,864 bytes, the default message size.
  EXPECT_EQ(size, uint64_t{64} << 20);
  EXPECT_EQ(recipients, 100u);
  ASSERT_EQ(smtpserver_set_limits(control, 1000, 5), SMTPSERVER_OK);
  // Each pair has one limit at zero and the other valid, so either alone must be enough to refuse
  // the call.
  for (const auto& [s, r] : {std::pair<uint64_t, uint32_t>{0, 5}, {1000, 0}}) {
    EXPECT_EQ(smtpserver_set_limits(control, s, r), SMTPSERVER_E_INVALIDARG);
    EXPECT_NE(std::string(smtpserver_last_error()).find("at least 1"), std::string::npos);
  }
  EXPECT_EQ(smtpserver_get_limits(control, nullptr, &recipients), SMTPSERVER_E_POINTER);
  ASSERT_EQ(smtpserver_get_limits(control, &size, &recipients), SMTPSERVER_OK);
  // Neither refused pair was taken in part: both values are still those of the last good call.
  EXPECT_EQ(size, 1000u);
  EXPECT_EQ(recipients, 5u);
}

TEST_F(SMTPServerCTest, LmtpReadsBackAsSetAndOtherValuesAreRefused) {
  Create();
  // Starts at -1, which the setting cannot hold, so the 0 read next was really written.
  int32_t lmtp = -1;
  ASSERT_EQ(smtpserver_get_lmtp(control, &lmtp), SMTPSERVER_OK);
  EXPECT_EQ(lmtp, 0);
  ASSERT_EQ(smtpserver_set_lmtp(control, 1), SMTPSERVER_OK);
  EXPECT_EQ(smtpserver_set_lmtp(control, 2), SMTPSERVER_E_INVALIDARG);
  EXPECT_NE(std::string(smtpserver_last_error()).find("0 (SMTP) or 1 (LMTP)"), std::string::npos);
  EXPECT_EQ(smtpserver_get_lmtp(control, nullptr), SMTPSERVER_E_POINTER);
  // Still 1 after the refused 2.
  ASSERT_EQ(smtpserver_get_lmtp(control, &lmtp), SMTPSERVER_OK);
  EXPECT_EQ(lmtp, 1);
}

TEST_F(SMTPServerCTest, RepliesReadBackAsSetAndWhatNoReplyCanCarryIsRefused) {
  Create();
  int32_t enhanced = -1;
  const char* name = nullptr;
  ASSERT_EQ(smtpserver_get_replies(control, &enhanced, &name), SMTPSERVER_OK);
  EXPECT_EQ(enhanced, 0);
  EXPECT_STREQ(name, "");
  ASSERT_EQ(smtpserver_set_replies(control, 1, "mx.example.test"), SMTPSERVER_OK);
  // Each entry lists a flag, a name and a fragment of the expected error. The first fails on its
  // flag alone. The names of the others hold a space and a line break; the break would otherwise
  // let a name add a reply line of its own.
  const struct {
    int32_t enhanced;
    const char* name;
    const char* said;
  } refused[] = {{2, "mx.example.test", "0 or 1"},
                 {1, "mx example", "printable ASCII"},
                 {1, "mx\r\n250 x", "printable ASCII"}};
  for (const auto& r : refused) {
    EXPECT_EQ(smtpserver_set_replies(control, r.enhanced, r.name), SMTPSERVER_E_INVALIDARG);
    EXPECT_NE(std::string(smtpserver_last_error()).find(r.said), std::string::npos) << r.name;
  }
  EXPECT_EQ(smtpserver_get_replies(control, nullptr, &name), SMTPSERVER_E_POINTER);
  ASSERT_EQ(smtpserver_get_replies(control, &enhanced, &name), SMTPSERVER_OK);
  EXPECT_EQ(enhanced, 1);
  EXPECT_STREQ(name, "mx.example.test");
  // A null name clears the setting, and it reads back as an empty string.
  ASSERT_EQ(smtpserver_set_replies(control, 0, nullptr), SMTPSERVER_OK);
  ASSERT_EQ(smtpserver_get_replies(control, &enhanced, &name), SMTPSERVER_OK);
  EXPECT_EQ(enhanced, 0);
  EXPECT_STREQ(name, "");
}

TEST_F(SMTPServerCStagesTest, ARefusedRecipientGetsTheHostsLineAndNoCopy) {
  Listen({&stages, &Stages::Connect, nullptr, nullptr, &Stages::Recipient, nullptr,
          &Stages::Message, &Stages::Close});
  auto client = Platform().Connect();
  // Turns the loop and reads the greeting first, so that the later comparisons start at the reply
  // to their own command.
  for (int k = 0; k < 6; ++k) Run();
  EXPECT_EQ(client.Read().substr(0, 3), "220");
  Say(client, "EHLO me\r\nMAIL FROM:<a@other.test>\r\n");
  // Both recipients go in one send. The refusal of the first does not hold up the second, and the
  // replies keep the order of the commands.
  EXPECT_EQ(Say(client, "RCPT TO:<eve@other.test>\r\nRCPT TO:<bob@example.test>\r\n"),
            "550 No such user here\r\n250 Ok\r\n");
  EXPECT_EQ(Say(client, "DATA\r\n").substr(0, 4), "354 ");
  EXPECT_EQ(Say(client, "hi\r\n.\r\n").substr(0, 4), "250 ");
  Say(client, "QUIT\r\n");
  // The second recipient's line also ends in "after", because a refused recipient is not among
  // those accepted. The message stage sees only the accepted one, and the close report comes last.
  EXPECT_EQ(stages.heard,
            (std::vector<std::string>{
                "connect 127.0.0.1", "rcpt eve@other.test from FROM:<a@other.test> after",
                "rcpt bob@example.test from FROM:<a@other.test> after",
                "message to bob@example.test", "close 1 " + std::to_string(SMTPSERVER_END_QUIT)}));
}

TEST_F(SMTPServerCStagesTest, DecisionsAnsweredLaterOnTheControlsThreadOnlyInCommandOrder) {
  Listen({&stages, nullptr, nullptr, nullptr, &Stages::Recipient, nullptr, nullptr, nullptr});
  stages.keep = true;
  auto client = Platform().Connect();
  Say(client, "EHLO me\r\nMAIL FROM:<a@x>\r\n");
  // Three recipients in one send give three open decisions at once: the stage is asked about the
  // later ones without waiting for the first answer.
  EXPECT_EQ(Say(client,
                "RCPT TO:<a@example.test>\r\nRCPT TO:<b@example.test>\r\n"
                "RCPT TO:<c@example.test>\r\n"),
            "");
  ASSERT_EQ(stages.kept.size(), 3u);
  smtpserver_status elsewhere = SMTPSERVER_OK;
  std::thread([&] { elsewhere = smtpserver_stage_accept(stages.kept[0]); }).join();
  EXPECT_EQ(elsewhere, SMTPSERVER_E_WRONG_THREAD);
  // Refusing needs a line. The null one is rejected and the decision stays open for the accept
  // below.
  EXPECT_EQ(smtpserver_stage_refuse(stages.kept[0], nullptr, 0), SMTPSERVER_E_POINTER);
  // Answered last to first, one with two lines, one dropped: replies in the commands' order.
  EXPECT_EQ(smtpserver_stage_drop(stages.kept[2]), SMTPSERVER_OK);
  const std::string twoLines = "450-Mailbox busy\r\n450 Try again later";
  EXPECT_EQ(smtpserver_stage_refuse(stages.kept[1], twoLines.data(), twoLines.size()),
            SMTPSERVER_OK);
  // The second and third are already answered, but nothing is sent while the first is open, since
  // a client matches replies to commands by order.
  EXPECT_EQ(Say(client, ""), "");
  EXPECT_EQ(smtpserver_stage_accept(stages.kept[0]), SMTPSERVER_OK);
  const std::string replies = Say(client, "");
  // 50 characters are 8 for "250 Ok", 18 and 21 for the two lines of the refusal, each with its
  // line end, and 3 for the code 451, which is what a dropped decision gives.
  EXPECT_EQ(replies.substr(0, 50), "250 Ok\r\n450-Mailbox busy\r\n450 Try again later\r\n451");
}

TEST_F(SMTPServerCStagesTest, ARefusedConnectionGetsTheHostsLineInsteadOfTheGreeting) {
  struct Refuse {
    // Ignores its context and logs nothing, so the close report is the only entry expected in
    // stages.
    static void Connect(void*, const smtpserver_stage_request*, smtpserver_stage_decision* d) {
      EXPECT_EQ(smtpserver_stage_refuse(d, "554 Not from you", SIZE_MAX), SMTPSERVER_OK);
    }
  };
  Listen({&stages, &Refuse::Connect, nullptr, nullptr, nullptr, nullptr, nullptr, &Stages::Close});
  Heard heard;
  Connect(heard);
  auto client = Platform().Connect();
  for (int k = 0; k < 6; ++k) Run();
  // Compared whole: no 220 greeting comes before or after the host's line.
  EXPECT_EQ(client.Read(), "554 Not from you\r\n");
  EXPECT_EQ(stages.heard,
            std::vector<std::string>{"close 1 " + std::to_string(SMTPSERVER_END_REFUSED)});
  // A connection refused at this stage never raises the Connections event, yet its close is still
  // reported above.
  for (const auto& line : heard.log) EXPECT_NE(line.substr(0, 2), "5:") << line;
}

}  // namespace
}  // namespace smtp
