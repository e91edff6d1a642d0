"""A receiving SMTP server for the notification tests, on aiosmtpd.

    notify_smtp.py PORT RECORDS MODE AUTH [CERT KEY]

MODE: "starttls" (STARTTLS offered and required), "tls" (TLS from the first
byte) or "plain" (no TLS at all). AUTH: "any" (PLAIN and LOGIN), "login"
(only LOGIN, offered in lower case) or "none". The one account is
kyv-user / s3cret pass. Every event goes to RECORDS as one JSON line: the
authentications tried, MAIL FROM, each RCPT, and every message with its raw
DATA bytes and what Python's email parser reads from them. A recipient whose
local part is r251, r450 or r550 is answered with that code. "ready" on
standard output once it listens.
"""

import base64
import email
import email.policy
import json
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

port, records, mode, auth = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
lock = threading.Lock()


def note(entry):
    with lock, open(records, "a") as f:
        f.write(json.dumps(entry) + "\n")
        f.flush()


class Handler:
    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if auth == "login":
            responses = [r.replace("AUTH LOGIN", "AUTH login") for r in responses]
        return responses

    async def handle_MAIL(self, server, session, envelope, address, options):
        note({"event": "mail", "from": address, "tls": session.ssl is not None})
        envelope.mail_from = address
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, options):
        note({"event": "rcpt", "to": address})
        local = address.split("@")[0]
        if local in ("r450", "r550"):
            return f"{local[1:]} mailbox {local} unavailable"
        envelope.rcpt_tos.append(address)
        if local == "r251":
            return "251 user not local; will forward"
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        raw = envelope.original_content or envelope.content
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        plain = email.message_from_bytes(raw, policy=email.policy.compat32)
        note({
            "event": "message",
            "from": envelope.mail_from,
            "to": envelope.rcpt_tos,
            "raw": base64.b64encode(raw).decode(),
            "headers": [[k, v] for k, v in plain.items()],
            "subject": str(msg["Subject"]),
            "body": msg.get_content().replace("\r\n", "\n"),
            "login": session.login_data.decode() if isinstance(session.login_data, bytes) else None,
        })
        return "250 Message accepted for delivery"


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = isinstance(auth_data, LoginPassword) and auth_data.login == b"kyv-user" and auth_data.password == b"s3cret pass"
    note({"event": "auth", "mechanism": mechanism, "ok": ok})
    return AuthResult(success=ok)


ctx = None
if len(sys.argv) > 6:
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(sys.argv[5], sys.argv[6])

kwargs = dict(hostname="127.0.0.1", port=port, authenticator=authenticator, auth_require_tls=True,
              ident="kyv-test-smtp")
if auth == "login":
    kwargs["auth_exclude_mechanism"] = ["PLAIN"]
if mode == "starttls":
    kwargs.update(tls_context=ctx, require_starttls=True)
elif mode == "tls":
    # aiosmtpd counts only STARTTLS as TLS; this whole connection is one.
    kwargs.update(ssl_context=ctx, auth_require_tls=False)
if auth == "none":
    kwargs["auth_exclude_mechanism"] = ["PLAIN", "LOGIN"]

controller = Controller(Handler(), **kwargs)
controller.start()
print("ready", flush=True)
threading.Event().wait()
