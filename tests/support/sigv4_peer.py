"""An independent SigV4 signer for the tests: botocore's own signers.

Reads JSON lines {method, url, headers: [[name, value]...], body (hex),
amz_date, region, service, access_key, secret_key, s3 (bool), query_auth
(bool)} and writes one JSON line per request with the canonical request and
the Authorization value (or the query signature) botocore computes. With s3
the path is used as given (S3SigV4Auth); without it, it is normalised and
encoded the way other services want (SigV4Auth).
"""
import json
import sys

from botocore.auth import S3SigV4Auth, SigV4Auth, SigV4QueryAuth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def sign(req):
    creds = Credentials(req["access_key"], req["secret_key"])
    body = bytes.fromhex(req["body"])
    r = AWSRequest(method=req["method"], url=req["url"], data=body)
    # Header names may repeat: botocore's HTTPHeaders keeps every value.
    for name, value in req["headers"]:
        r.headers[name] = value  # appends, so a repeated name keeps every value
    r.context["timestamp"] = req["amz_date"]
    if req.get("query_auth"):
        auth = SigV4QueryAuth(creds, req["service"], req["region"], expires=int(req.get("expires", 86400)))
        auth.payload = lambda request: req["payload_hash"]
        # Adds the X-Amz-* query pairs for the request's time.
        auth._modify_request_before_signing(r)
    elif req["s3"]:
        auth = S3SigV4Auth(creds, req["service"], req["region"])
    else:
        auth = SigV4Auth(creds, req["service"], req["region"])
    canonical = auth.canonical_request(r)
    sts = auth.string_to_sign(r, canonical)
    sig = auth.signature(sts, r)
    headers = auth.headers_to_sign(r)
    signed = auth.signed_headers(headers)
    scope = auth.scope(r)
    authorization = f"AWS4-HMAC-SHA256 Credential={scope}, SignedHeaders={signed}, Signature={sig}"
    return {"canonical_request": canonical, "string_to_sign": sts, "authorization": authorization,
            "signature": sig}


def main():
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        sys.stdout.write(json.dumps(sign(json.loads(line))) + "\n")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
