"""End to end: aiosmtplib (asyncio) sends an 8-bit message over EHLO; it arrives as sent."""
import asyncio
import sys
import unittest
from email.message import EmailMessage

try:
    import aiosmtplib
except ImportError:  # an interpreter of its own beside the system's: the Debian package's module
    sys.path.append("/usr/lib/python3/dist-packages")
    import aiosmtplib

import smtpserver_harness as harness


class AiosmtplibTest(unittest.TestCase):
    def test_an_8bit_message_arrives_without_re_encoding(self):
        server = harness.Server()
        try:
            message = EmailMessage()
            message["From"] = "a@example.com"
            message["To"] = "b@example.com"
            message["Subject"] = "caf\u00e9"
            message.set_content("na\u00efve \u2014 \u00e9t\u00e9\n", cte="8bit")
            sent = message.as_bytes(policy=message.policy.clone(linesep="\r\n"))
            self.assertIn("\u00e9t\u00e9".encode(), sent)  # 8-bit in the body as built

            async def send():
                client = aiosmtplib.SMTP(hostname="127.0.0.1", port=server.port, timeout=30)
                async with client:
                    await client.ehlo()
                    self.assertTrue(client.supports_extension("8bitmime"))
                    self.assertTrue(client.supports_extension("pipelining"))
                    return await client.send_message(message)

            errors, _ = asyncio.run(send())
            self.assertEqual(errors, {})
            self.assertTrue(server.wait_for_count("NewMailData", 1))
            [mail] = server.of("NewMailData")
            # Offered 8BITMIME, aiosmtplib sends the bytes as they are (else it turns them into
            # base64): the host gets what the application submitted.
            self.assertEqual(harness.as_bytes(mail["body"]), sent[:-2])
            self.assertIn("BODY=8BITMIME", mail["from"])
            self.assertEqual(mail["to"], "TO:<b@example.com>")
        finally:
            self.assertEqual(server.stop(), 0, server.stderr.decode(errors="replace"))


if __name__ == "__main__":
    harness.take_binary_argument()
    unittest.main()
