"""A scripted S3 stand-in for what a real store will not do on request.

usage: s3_standin.py PORT MODE LOG

It answers path-style requests on 127.0.0.1:PORT, checks no signature, and
appends one JSON line per request to LOG (method, path, query, body length,
content type). MODE picks the misbehaviour:

  ok                  a well-behaved multipart store
  part2-fail:N        PUT of part 2 answers 500 the first N times
  part-refused        every part PUT answers 400
  complete-error      the completion answers 200 with an <Error> body
  truncated-forever   every listing page is truncated, with a token
  truncated-no-token  a truncated listing page without a token
  no-upload-id        CreateMultipartUpload answers without an UploadId
  no-etag             part PUTs answer without an ETag
  odd-etag            part PUTs answer with an ETag holding & and a quote
  redirect            every request answers 301
  slowdown            every request answers 503 SlowDown
  short-body          GET answers Content-Length 100 and sends 10 bytes
  head-size:N         HEAD of any object answers 200 with Content-Length N
  delete-refused      DELETE answers 403 AccessDenied; objects PUT whole are
                      kept (HEAD answers their size) and listed with two
                      old dumps under the prefix asked for
"""
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit

PORT, MODE, LOG = int(sys.argv[1]), sys.argv[2], sys.argv[3]
lock = threading.Lock()
state = {"part2": 0, "sizes": {}}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        parts = urlsplit(self.path)
        query = parse_qsl(parts.query, keep_blank_values=True)
        q = dict(query)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with lock:
            with open(LOG, "a") as f:
                f.write(json.dumps({"method": self.command, "path": parts.path, "query": query,
                                    "body_len": len(body),
                                    "content_type": self.headers.get("Content-Type"),
                                    "body": body.decode("utf-8", "replace") if len(body) < 4096 else ""}) + "\n")
        m = self.command
        if MODE == "redirect":
            return self.answer(301, b"", [("Location", "http://elsewhere.invalid/")])
        if MODE == "slowdown":
            return self.answer(503, b"<Error><Code>SlowDown</Code><Message>Please reduce your request rate.</Message></Error>")
        if m == "GET" and "list-type" in q:
            if MODE == "truncated-forever":
                return self.answer(200, b"<ListBucketResult><Contents><Key>k</Key><Size>1</Size></Contents>"
                                        b"<IsTruncated>true</IsTruncated><NextContinuationToken>t</NextContinuationToken>"
                                        b"</ListBucketResult>")
            if MODE == "truncated-no-token":
                return self.answer(200, b"<ListBucketResult><Contents><Key>k</Key><Size>1</Size></Contents>"
                                        b"<IsTruncated>true</IsTruncated></ListBucketResult>")
            if MODE == "delete-refused":
                prefix = q.get("prefix", "")
                with lock:
                    keys = dict(state["sizes"])
                keys[prefix + "old-20200101T000000Z.postgres.gz"] = 1
                keys[prefix + "old-20200102T000000Z.postgres.gz"] = 1
                body = "".join("<Contents><Key>%s</Key><Size>%d</Size></Contents>" % (k, n)
                               for k, n in sorted(keys.items()) if k.startswith(prefix))
                return self.answer(200, ("<ListBucketResult><IsTruncated>false</IsTruncated>%s</ListBucketResult>"
                                         % body).encode())
            return self.answer(200, b"<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>")
        if m == "GET":
            if MODE == "short-body":
                self.send_response(200)
                self.send_header("Content-Length", "100")
                self.end_headers()
                self.wfile.write(b"0123456789")
                self.wfile.flush()
                self.close_connection = True
                return
            return self.answer(200, b"hello")
        if m == "POST" and "uploads" in q:
            if MODE == "no-upload-id":
                return self.answer(200, b"<InitiateMultipartUploadResult></InitiateMultipartUploadResult>")
            return self.answer(200, b"<InitiateMultipartUploadResult><UploadId>up-1</UploadId>"
                                    b"</InitiateMultipartUploadResult>")
        if m == "PUT" and "partNumber" in q:
            n = int(q["partNumber"])
            if MODE == "part-refused":
                return self.answer(400, b"<Error><Code>InvalidPart</Code><Message>refused part</Message></Error>")
            if MODE.startswith("part2-fail:") and n == 2:
                with lock:
                    state["part2"] += 1
                    seen = state["part2"]
                if seen <= int(MODE.split(":")[1]):
                    return self.answer(500, b"<Error><Code>InternalError</Code><Message>try again</Message></Error>")
            if MODE == "no-etag":
                return self.answer(200)
            if MODE == "odd-etag":
                return self.answer(200, b"", [("ETag", '"a&b"c"')])
            return self.answer(200, b"", [("ETag", '"etag-%d"' % n)])
        if m == "POST" and "uploadId" in q:
            if MODE == "complete-error":
                return self.answer(200, b"<Error><Code>InternalError</Code><Message>we broke</Message></Error>")
            return self.answer(200, b"<CompleteMultipartUploadResult><ETag>\"x\"</ETag></CompleteMultipartUploadResult>")
        if m == "DELETE":
            if MODE == "delete-refused":
                return self.answer(403, b"<Error><Code>AccessDenied</Code><Message>no deletes here</Message></Error>")
            return self.answer(204)
        if m == "PUT":
            if MODE == "delete-refused":
                with lock:
                    state["sizes"][parts.path.split("/", 2)[2]] = len(body)
            return self.answer(200, b"", [("ETag", '"single"')])
        if m == "HEAD":
            if MODE.startswith("head-size:"):
                self.send_response(200)
                self.send_header("Content-Length", MODE.split(":")[1])
                self.end_headers()
                return
            with lock:
                size = state["sizes"].get(parts.path.split("/", 2)[2])
            if size is not None:
                self.send_response(200)
                self.send_header("Content-Length", str(size))
                self.end_headers()
                return
            return self.answer(404)
        return self.answer(400)

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = handle_any


ThreadingHTTPServer.allow_reuse_address = True
server = ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
server.daemon_threads = True
print("ready", flush=True)
server.serve_forever()
