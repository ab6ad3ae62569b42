// Replies - every fixed line the server sends, in one place.
//
// A reply goes out through SendLine, which adds the CR LF; the reject and the timeout lines are
// sent directly and carry their own.
#pragma once

#include <string_view>

namespace smtp::replies {

// Greeting: one multi-line 220 reply.
inline constexpr std::string_view Greeting1 = "220-Zarvel SMTP OCX v1.0";
inline constexpr std::string_view Greeting2Prefix = "220-eMail: ";  // + the contact address
inline constexpr std::string_view Greeting3 = "220 SMTP Server ready";

// Commands.
inline constexpr std::string_view Ok = "250 Ok";
inline constexpr std::string_view StartMailInput = "354 Start mail input; end with <CRLF>.<CRLF>";
inline constexpr std::string_view Goodbye = "221 Goodbye";
inline constexpr std::string_view SyntaxError = "500 Syntax error, command unrecognized";
inline constexpr std::string_view TooManyRecipients = "452 Too many recipients";

// Extended sessions (EHLO): the first line of the EHLO reply names the server, and the replies
// to what such a session checks.
inline constexpr std::string_view EhloServerName = "Zarvel SMTP OCX v1.0";
inline constexpr std::string_view ArgumentSyntax = "501 Syntax error in parameters or arguments";
inline constexpr std::string_view ParameterNotRecognized =
    "555 MAIL FROM/RCPT TO parameters not recognized or not implemented";
inline constexpr std::string_view BadSequence = "503 Bad sequence of commands";
inline constexpr std::string_view NoValidRecipients = "503 No valid recipients";

// TLS.
inline constexpr std::string_view ReadyToStartTls = "220 Ready to start TLS";
inline constexpr std::string_view TlsNotAvailable = "454 TLS not available due to temporary reason";
inline constexpr std::string_view MustStartTls = "530 Must issue a STARTTLS command first";

// AUTH. The 334 challenges are the base64 of "", "Username:" and "Password:".
inline constexpr std::string_view AuthMechanisms = "PLAIN LOGIN";
inline constexpr std::string_view PlainChallenge = "334 ";
inline constexpr std::string_view UsernameChallenge = "334 VXNlcm5hbWU6";
inline constexpr std::string_view PasswordChallenge = "334 UGFzc3dvcmQ6";
inline constexpr std::string_view AuthSucceeded = "235 Authentication successful";
inline constexpr std::string_view AuthInvalid = "535 Authentication credentials invalid";
inline constexpr std::string_view AuthUnknownMechanism = "504 Unrecognized authentication type";
inline constexpr std::string_view AuthNeedsTls =
    "538 Encryption required for requested authentication mechanism";
inline constexpr std::string_view AuthRequired = "530 Authentication required";
inline constexpr std::string_view AuthCancelled = "501 Authentication cancelled";
inline constexpr std::string_view AuthNotBase64 = "501 Response is not valid base64";
inline constexpr std::string_view AuthMalformed = "501 Malformed authentication response";
inline constexpr std::string_view AuthTooLong = "501 Authentication response too long";
inline constexpr std::string_view AuthUnavailable = "454 Temporary authentication failure";
inline constexpr std::string_view AuthTooManyFailures = "421 Too many authentication failures";

// End of a message.
inline constexpr std::string_view MailReceived = "250 OK Mail received";
inline constexpr std::string_view MessageTooBig =
    "552 Message size exceeds fixed maximum message size";
inline constexpr std::string_view LocalError =
    "451 Requested action aborted: local error in processing";

// Sessions the server closes itself. 421 tells a mail server to try again later.
inline constexpr std::string_view NoMoreUser = "421 No more user. Try again later!\r\n";
inline constexpr std::string_view Timeout = "421 Timeout\r\n";

}  // namespace smtp::replies
