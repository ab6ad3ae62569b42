// Replies - every fixed reply the server sends, as records, in one place.
//
// A reply goes out through SMTPServerModule::SendReply, which writes its line in the session's
// style (AppendReply); the reject and the timeout lines are sent directly, written the same way.
// The enhanced codes are RFC 3463's (those of RFC 2034, 3207, 4954 where they name one); the
// greeting, the EHLO reply and the continuations (334, 354) carry none.
#pragma once

#include <string>
#include <string_view>

#include "SMTPServer/wire/Reply.h"

namespace smtp::replies {

// Greeting: one reply of three lines; its second line goes on with the contact address.
inline constexpr std::string_view GreetingFirst = "Zarvel SMTP OCX v1.0";
inline constexpr std::string_view GreetingContact = "eMail: ";  // + the contact address
inline constexpr std::string_view GreetingLast = "SMTP Server ready";
inline constexpr uint16_t GreetingCode = 220;

// The first line of the greeting or the EHLO reply: the server's name, where it has one, before
// the line.
inline std::string Named(std::string_view serverName, std::string_view line) {
  if (serverName.empty()) return std::string(line);
  return std::string(serverName) + " " + std::string(line);
}

// Commands.
inline constexpr Reply Ok = Reply::Fixed("250 Ok", "2.0.0");
inline constexpr Reply SenderOk = Reply::Fixed("250 Ok", "2.1.0");
inline constexpr Reply RecipientOk = Reply::Fixed("250 Ok", "2.1.5");
inline constexpr Reply StartMailInput =
    Reply::Fixed("354 Start mail input; end with <CRLF>.<CRLF>", "");
inline constexpr Reply Goodbye = Reply::Fixed("221 Goodbye", "2.0.0");
inline constexpr Reply SyntaxError =
    Reply::Fixed("500 Syntax error, command unrecognized", "5.5.2");
inline constexpr Reply TooManyRecipients = Reply::Fixed("452 Too many recipients", "4.5.3");
// The limits per client address (ClientLimitSettings): the transaction stays as it was.
inline constexpr Reply TooManyMessagesFromClient =
    Reply::Fixed("452 Too many messages from your address, try again later", "4.7.0");
inline constexpr Reply TooManyRecipientsFromClient =
    Reply::Fixed("452 Too many recipients from your address, try again later", "4.7.0");

// Extended sessions (EHLO): the first line of the EHLO reply names the server, and the replies
// to what such a session checks.
inline constexpr uint16_t EhloCode = 250;
inline constexpr std::string_view EhloServerName = "Zarvel SMTP OCX v1.0";
inline constexpr Reply ArgumentSyntax =
    Reply::Fixed("501 Syntax error in parameters or arguments", "5.5.4");
inline constexpr Reply ParameterNotRecognized =
    Reply::Fixed("555 MAIL FROM/RCPT TO parameters not recognized or not implemented", "5.5.4");
inline constexpr Reply BadSequence = Reply::Fixed("503 Bad sequence of commands", "5.5.1");
inline constexpr Reply NoValidRecipients = Reply::Fixed("503 No valid recipients", "5.5.1");
// After HELO, DATA when the host refused every RCPT of the transaction.
inline constexpr Reply NoRecipientTaken = Reply::Fixed("554 No valid recipients", "5.5.1");
// The host's decision did not come within the session's Timeout; at Connect the session ends.
inline constexpr Reply NoDecision =
    Reply::Fixed("451 Requested action aborted: no decision in time", "4.4.3");
inline constexpr Reply NoDecisionAtConnect =
    Reply::Fixed("421 Service not available: no decision in time", "");
// The host's Connect failed (its handler threw, or gave no reply line): the session ends.
inline constexpr Reply ConnectFailed =
    Reply::Fixed("421 Service not available: local error in processing", "");

// TLS.
inline constexpr Reply ReadyToStartTls = Reply::Fixed("220 Ready to start TLS", "2.0.0");
inline constexpr Reply TlsNotAvailable =
    Reply::Fixed("454 TLS not available due to temporary reason", "4.7.0");
inline constexpr Reply MustStartTls =
    Reply::Fixed("530 Must issue a STARTTLS command first", "5.7.0");

// AUTH. The 334 challenges are the base64 of "", "Username:" and "Password:".
inline constexpr std::string_view AuthMechanisms = "PLAIN LOGIN";
inline constexpr Reply PlainChallenge = Reply::Fixed("334 ", "");
inline constexpr Reply UsernameChallenge = Reply::Fixed("334 VXNlcm5hbWU6", "");
inline constexpr Reply PasswordChallenge = Reply::Fixed("334 UGFzc3dvcmQ6", "");
inline constexpr Reply AuthSucceeded = Reply::Fixed("235 Authentication successful", "2.7.0");
inline constexpr Reply AuthInvalid =
    Reply::Fixed("535 Authentication credentials invalid", "5.7.8");
inline constexpr Reply AuthUnknownMechanism =
    Reply::Fixed("504 Unrecognized authentication type", "5.5.4");
inline constexpr Reply AuthNeedsTls =
    Reply::Fixed("538 Encryption required for requested authentication mechanism", "5.7.11");
inline constexpr Reply AuthRequired = Reply::Fixed("530 Authentication required", "5.7.0");
inline constexpr Reply AuthCancelled = Reply::Fixed("501 Authentication cancelled", "5.0.0");
inline constexpr Reply AuthNotBase64 = Reply::Fixed("501 Response is not valid base64", "5.5.2");
inline constexpr Reply AuthMalformed =
    Reply::Fixed("501 Malformed authentication response", "5.5.2");
inline constexpr Reply AuthTooLong = Reply::Fixed("501 Authentication response too long", "5.5.6");
inline constexpr Reply AuthUnavailable =
    Reply::Fixed("454 Temporary authentication failure", "4.7.0");
inline constexpr Reply AuthTooManyFailures =
    Reply::Fixed("421 Too many authentication failures", "4.7.0");
// The client's address has had its refused logins of the hour: no login is checked.
inline constexpr Reply AuthTooManyFromClient =
    Reply::Fixed("454 Too many failed logins from your address, try again later", "4.7.0");

// BDAT (RFC 3030): a chunk taken that is not the last; the last one's reply is the message's.
inline constexpr Reply ChunkReceived = Reply::Fixed("250 Chunk received", "2.0.0");
// A BDAT whose size is no number of 64 bits: where its chunk ends cannot be told, so nothing
// after it can be read as a command.
inline constexpr Reply ChunkSizeUnreadable =
    Reply::Fixed("421 Unreadable chunk size, closing connection", "4.5.2");

// End of a message.
inline constexpr Reply MailReceived = Reply::Fixed("250 OK Mail received", "2.0.0");
inline constexpr Reply MessageTooBig =
    Reply::Fixed("552 Message size exceeds fixed maximum message size", "5.3.4");
inline constexpr Reply LocalError =
    Reply::Fixed("451 Requested action aborted: local error in processing", "4.3.0");

// Sessions the server closes itself. 421 tells a mail server to try again later. The reject
// comes before any session, so it is never written with an enhanced code.
inline constexpr Reply NoMoreUser = Reply::Fixed("421 No more user. Try again later!", "");
// A client over its limits per address at connect, likewise before any session.
inline constexpr Reply TooManyConnections =
    Reply::Fixed("421 Too many connections from your address", "");
inline constexpr Reply Timeout = Reply::Fixed("421 Timeout", "4.4.2");
// The host ends the sessions still open as it stops (SMTPServer::EndSessions).
inline constexpr Reply ShuttingDown = Reply::Fixed("421 Service shutting down", "4.3.2");

}  // namespace smtp::replies
