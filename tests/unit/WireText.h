// WireText - the server's replies as a client reads them, each with its CR LF, for every test
// that expects them. Written from what the wire must carry, not from the server's own table, so
// that a change to a reply fails here once and is mended in one place.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace smtp::test::wire {

inline const std::string Greeting =
    "220-Zarvel SMTP OCX v1.0\r\n"
    "220-eMail: mail@smtp.invalid\r\n"
    "220 SMTP Server ready\r\n";

// The EHLO reply, with the offers a session may have beyond the fixed keywords: STARTTLS, and
// AUTH with its mechanisms.
inline std::string Ehlo(bool startTls = false, std::string_view auth = {}) {
  std::vector<std::string> lines = {
      "Zarvel SMTP OCX v1.0", "PIPELINING", "8BITMIME",     "SMTPUTF8",
      "BINARYMIME",           "CHUNKING",   "SIZE 67108864"};
  if (startTls) lines.emplace_back("STARTTLS");
  if (!auth.empty()) lines.push_back("AUTH " + std::string(auth));
  std::string reply;
  for (size_t k = 0; k < lines.size(); ++k) {
    reply += (k + 1 == lines.size() ? "250 " : "250-") + lines[k] + "\r\n";
  }
  return reply;
}

inline const std::string Ok = "250 Ok\r\n";
inline const std::string StartMailInput = "354 Start mail input; end with <CRLF>.<CRLF>\r\n";
inline const std::string MailReceived = "250 OK Mail received\r\n";
inline const std::string Goodbye = "221 Goodbye\r\n";
inline const std::string SyntaxError = "500 Syntax error, command unrecognized\r\n";
inline const std::string ArgumentSyntax = "501 Syntax error in parameters or arguments\r\n";
inline const std::string ParameterNotRecognized =
    "555 MAIL FROM/RCPT TO parameters not recognized or not implemented\r\n";
inline const std::string BadSequence = "503 Bad sequence of commands\r\n";
inline const std::string NoValidRecipients = "503 No valid recipients\r\n";
inline const std::string TooManyRecipients = "452 Too many recipients\r\n";
inline const std::string MessageTooBig = "552 Message size exceeds fixed maximum message size\r\n";
inline const std::string LocalError = "451 Requested action aborted: local error in processing\r\n";
inline const std::string ReadyToStartTls = "220 Ready to start TLS\r\n";
inline const std::string TlsNotAvailable = "454 TLS not available due to temporary reason\r\n";
inline const std::string MustStartTls = "530 Must issue a STARTTLS command first\r\n";
inline const std::string AuthRequired = "530 Authentication required\r\n";
inline const std::string NoMoreUser = "421 No more user. Try again later!\r\n";
inline const std::string Timeout = "421 Timeout\r\n";

}  // namespace smtp::test::wire
