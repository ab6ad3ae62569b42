// Sends one message to To, Cc and Bcc with nodemailer over SMTP to 127.0.0.1:PORT, and prints
// as one JSON line what nodemailer reports and the message it built (the same mail through its
// stream transport: date and Message-ID fixed, so both builds are the same bytes, but for the
// Bcc line the stream transport keeps).
//
// node nodemailer_client.js PORT    (nodemailer found through NODE_PATH)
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

async function main() {
  const built = await nodemailer
    .createTransport({ streamTransport: true, buffer: true, newline: "windows" })
    .sendMail(mail);
  // The server speaks no ESMTP: no STARTTLS to look for.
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
