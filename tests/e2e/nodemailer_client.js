// Sends one message to To, Cc and Bcc with nodemailer over SMTP to 127.0.0.1:PORT, and prints
// as one JSON line what nodemailer reports and the message it built (the same mail through its
// stream transport: date and Message-ID fixed, so both builds are the same bytes, but for the
// Bcc line the stream transport keeps).
//
// With "8bit" after PORT it sends instead a message it did not build, with an 8-bit body, as is
// (its raw option), and prints what it reports and the bytes it was given.
//
// With "requireTLS CA" or "secure CA" after PORT it sends the same mail over TLS, verifying the
// server against the authority in the file CA: STARTTLS, which it must get, or TLS from the first
// byte.
//
// With "auth CA USER PASS METHOD" after PORT it sends the 8-bit message as "requireTLS CA" would,
// after a login with METHOD (PLAIN or LOGIN), and prints what it reports, or the code and the
// reply of the failure.
//
// node nodemailer_client.js PORT [8bit | requireTLS CA | secure CA | auth CA USER PASS METHOD]
// (nodemailer through NODE_PATH)
"use strict";
const fs = require("fs");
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
  // $NODEMAILER_TO: the envelope's recipients instead, separated by commas.
  const to = (process.env.NODEMAILER_TO || "to@example.net").split(",");
  const info = await smtp.sendMail({ envelope: { from: "n@example.com", to }, raw });
  smtp.close();
  console.log(JSON.stringify({
    accepted: info.accepted, rejected: info.rejected, response: info.response,
    message: raw.toString("base64"),
  }));
}

// How to reach the server: in clear (it has no certificate then), or over TLS as mode says.
function transportOptions(mode, caFile) {
  const options = {
    host: "127.0.0.1", port, name: "client.example",
    connectionTimeout: 30000, greetingTimeout: 30000, socketTimeout: 30000,
  };
  if (!mode) return { ...options, secure: false, ignoreTLS: true };
  const tls = { ca: [fs.readFileSync(caFile)], rejectUnauthorized: true, minVersion: "TLSv1.2" };
  if (mode === "requireTLS") return { ...options, secure: false, requireTLS: true, tls };
  if (mode === "secure") return { ...options, secure: true, tls };
  throw new Error("unknown mode " + mode);
}

async function sendWithLogin([caFile, user, pass, method]) {
  const smtp = nodemailer.createTransport({
    ...transportOptions("requireTLS", caFile), auth: { user, pass }, authMethod: method,
  });
  try {
    const info = await smtp.sendMail({
      envelope: { from: "n@example.com", to: ["to@example.net"] }, raw,
    });
    console.log(JSON.stringify({
      accepted: info.accepted, response: info.response, message: raw.toString("base64"),
    }));
  } catch (error) {
    console.log(JSON.stringify({ code: error.code, response: error.response }));
  } finally {
    smtp.close();
  }
}

async function main() {
  const mode = process.argv[3];
  if (mode === "8bit") return sendRaw(port);
  if (mode === "auth") return sendWithLogin(process.argv.slice(4));
  const built = await nodemailer
    .createTransport({ streamTransport: true, buffer: true, newline: "windows" })
    .sendMail(mail);
  const smtp = nodemailer.createTransport(transportOptions(mode, process.argv[4]));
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
