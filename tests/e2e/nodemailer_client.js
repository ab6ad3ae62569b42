// Sends one message to To, Cc and Bcc with nodemailer over SMTP to 127.0.0.1:PORT, and prints
// as one JSON line what nodemailer reports and the message it built (the same mail through its
// stream transport: date and Message-ID fixed, so both builds are the same bytes, but for the
// Bcc line the stream transport keeps).
//
// With "8bit" after PORT it sends instead a message it did not build, with an 8-bit body, as is
// (its raw option), and prints what it reports and the bytes it was given.
//
// node nodemailer_client.js PORT [8bit]    (nodemailer found through NODE_PATH)
"use strict";
const nodemailer = require("nodemailer");

const port = Number(process.argv[2]);
const mail = {
  from: "n@example.com",
  to: "to@example.net",
  cc: "cc@example.net",
  bcc: "bcc@example.net",
  subject: "nodemailer to three",
  text: "First line.\r\n.a leading dot\r\nlast line\r\n",
  date: new Date("2026-12-21T10:00:00Z"),
  messageId: "<three@example.com>",
};

// UTF-8 in the subject and the body, sent as 8bit: a client that re-encoded it would show.
const raw = Buffer.from(
  "From: n@example.com\r\nTo: to@example.net\r\nSubject: caf\u00e9\r\nMIME-Version: 1.0\r\n" +
    "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
    "na\u00efve \u2014 \u00e9t\u00e9\r\n",
  "utf8");

async function sendRaw(port) {
  const smtp = nodemailer.createTransport({
    host: "127.0.0.1", port, secure: false, ignoreTLS: true, name: "client.example",
    connectionTimeout: 30000, greetingTimeout: 30000, socketTimeout: 30000,
  });
  const info = await smtp.sendMail({
    envelope: { from: "n@example.com", to: ["to@example.net"] }, raw,
  });
  smtp.close();
  console.log(JSON.stringify({
    accepted: info.accepted, rejected: info.rejected, response: info.response,
    message: raw.toString("base64"),
  }));
}

async function main() {
  if (process.argv[3] === "8bit") return sendRaw(port);
  const built = await nodemailer
    .createTransport({ streamTransport: true, buffer: true, newline: "windows" })
    .sendMail(mail);
  // The test server has no certificate: no STARTTLS to look for.
  const smtp = nodemailer.createTransport({
    host: "127.0.0.1", port, secure: false, ignoreTLS: true, name: "client.example",
    connectionTimeout: 30000, greetingTimeout: 30000, socketTimeout: 30000,
  });
  const info = await smtp.sendMail(mail);
  smtp.close();
  console.log(JSON.stringify({
    accepted: info.accepted, rejected: info.rejected, response: info.response,
    envelope: info.envelope, message: built.message.toString("base64"),
  }));
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
