"""Mints edge-access assertions for the validator's tests with PyJWT.

Usage: mint_assertions.py OUT_DIR TEAM AUD NOW
Writes OUT_DIR/jwks.json (the published keys) and OUT_DIR/tokens.json
(case name -> assertion).
"""
import base64
import json
import sys

import jwt
from cryptography.hazmat.primitives.asymmetric import rsa


def b64(n):
    raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def jwk(key, kid):
    pub = key.public_key().public_numbers()
    return {"kty": "RSA", "kid": kid, "alg": "RS256", "use": "sig", "n": b64(pub.n), "e": b64(pub.e)}


out, team, aud, now = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
good = rsa.generate_private_key(public_exponent=65537, key_size=2048)
small = rsa.generate_private_key(public_exponent=65537, key_size=1024)
stranger = rsa.generate_private_key(public_exponent=65537, key_size=2048)

with open(f"{out}/jwks.json", "w") as f:
    json.dump({"keys": [{"kty": "EC", "kid": "ec1", "crv": "P-256", "x": "AA", "y": "AA"},
                        jwk(good, "k1"), jwk(small, "small")]}, f)

base = {"iss": team, "aud": aud, "exp": now + 300, "iat": now, "nbf": now,
        "sub": "user-1", "email": "ada@example.com"}


def mint(claims=None, key=good, kid="k1", headers=None, alg="RS256", **over):
    c = dict(base if claims is None else claims)
    c.update(over)
    h = {"kid": kid} if kid is not None else {}
    h.update(headers or {})
    return jwt.encode(c, key, algorithm=alg, headers=h)


tokens = {
    "good": mint(),
    "service token": mint(email="", common_name="ci.example"),
    "aud list": mint(aud=["other", aud]),
    "aud number": mint(aud=7),
    "aud missing": mint({k: v for k, v in base.items() if k != "aud"}),
    "wrong issuer": mint(iss=team + "/x"),
    "no issuer": mint({k: v for k, v in base.items() if k != "iss"}),
    "no expiry": mint({k: v for k, v in base.items() if k != "exp"}),
    "expired 30s": mint(exp=now - 30),
    "expired 30.5s": mint(exp=now - 30.5),
    "nbf +30s": mint(nbf=now + 30),
    "nbf +31s": mint(nbf=now + 31),
    "iat +31s": mint(iat=now + 31),
    "crit null": mint(headers={"crit": None}),
    "crit empty": mint(headers={"crit": []}),
    "hs256": jwt.encode(base, "secret", algorithm="HS256", headers={"kid": "k1"}),
    "no kid": mint(kid=None),
    "unknown kid": mint(kid="k9"),
    "stranger": mint(key=stranger),
    "1024-bit key": mint(key=small, kid="small"),
    "too large": mint(pad="x" * 16384),
}
with open(f"{out}/tokens.json", "w") as f:
    json.dump(tokens, f)
