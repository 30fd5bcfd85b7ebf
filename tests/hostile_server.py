"""A small S3-like HTTP server for the object-store tests, run out of
process on 127.0.0.1 and a free port (a call into the database holds the
interpreter lock, so a server thread of the test process could not answer).
It serves the objects the test puts (whole or by byte ranges, with
Content-Range) without checking signatures, and answers as a broken or
hostile server would in the mode the test sets:

  ignore_range   ranged GETs of payloads.bin get the whole object, status 200
  short_range    ranged GETs of payloads.bin get 100 bytes, status 206
  cut_off        ranged GETs of payloads.bin announce the range, send 100 bytes
  refuse_ranges  ranged GETs of payloads.bin get 403 AccessDenied
  alter          ranged GETs of payloads.bin get the range asked, correctly
                 framed, with byte `at` of the range (default 100) changed
  no_range       ranged GETs of payloads.bin get 206 and as many bytes as
                 asked, from `shift` bytes further on, without Content-Range
  shift          ranged GETs of payloads.bin get the range asked, correctly
                 framed, with the bytes from `shift` bytes further on
  echo           every GET gets 403 with `text` in its code, message and a header
  echo_ranges    the same for ranged GETs of payloads.bin only
  endless        GETs of `path` announce no length and never end
  announce       GETs of `path` announce `length` bytes and send two

Control (from the test, between calls into the database): PUT <path> stores
an object, POST /_mode sets the mode from a JSON object, GET /_stats gives
{"requests": n, "sent_endless": bytes}."""
import contextlib
import http.server
import json
import re
import subprocess
import sys
import urllib.request


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args):  # quiet
        pass

    def do_PUT(self):  # noqa: N802
        self.server.objects[self.path] = self.rfile.read(int(self.headers["Content-Length"]))
        self.answer(200, b"")

    def do_POST(self):  # noqa: N802
        self.server.mode = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        self.answer(200, b"")

    def do_GET(self):  # noqa: N802
        srv = self.server
        if self.path == "/_stats":
            return self.answer(200, json.dumps({"requests": srv.requests, "sent_endless": srv.sent_endless}).encode())
        srv.requests += 1
        mode = srv.mode.get("mode", "")
        ranged = self.path.endswith("/payloads.bin") and "Range" in self.headers
        body = srv.objects.get(self.path)
        if mode == "echo" or (mode == "echo_ranges" and ranged):
            text = srv.mode["text"]
            error = f"<Error><Code>{text}</Code><Message>{text} {self.headers.get('Authorization')}</Message></Error>"
            return self.answer(403, error.encode(), {"X-Echo": text})
        if mode == "endless" and self.path == srv.mode["path"]:
            return self.answer_endless(srv.mode.get("chunk", "x").encode() * 65536)
        if mode == "announce" and self.path == srv.mode["path"]:
            return self.answer(200, b"{}", length=srv.mode["length"])
        if body is None:
            return self.answer(404, b"<Error><Code>NoSuchKey</Code></Error>")
        m = re.fullmatch(r"bytes=(\d+)-(\d+)", self.headers.get("Range", ""))
        if not m:
            return self.answer(200, body)
        a, b = int(m.group(1)), min(int(m.group(2)), len(body) - 1)
        content_range = {"Content-Range": f"bytes {a}-{b}/{len(body)}"}
        if ranged and mode == "ignore_range":
            return self.answer(200, body)
        if ranged and mode == "short_range":
            return self.answer(206, body[a : a + 100], {"Content-Range": f"bytes {a}-{a + 99}/{len(body)}"})
        if ranged and mode == "cut_off":
            return self.answer(206, body[a : a + 100], content_range, length=b - a + 1)
        if ranged and mode == "refuse_ranges":
            return self.answer(403, b"<Error><Code>AccessDenied</Code></Error>")
        if ranged and mode == "alter":
            part = bytearray(body[a : b + 1])
            at = min(srv.mode.get("at", 100), len(part) - 1)
            part[at] ^= 0x01
            return self.answer(206, bytes(part), content_range)
        if ranged and mode in ("no_range", "shift"):
            shift = srv.mode.get("shift", 7)
            framing = content_range if mode == "shift" else {}
            return self.answer(206, (body + body)[a + shift : b + 1 + shift], framing)
        self.answer(206, body[a : b + 1], content_range)

    def answer(self, status, body, headers=None, length=None):
        """Sends the status, headers and body; `length` is announced in place
        of the body's own length, and the connection closed after it."""
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        self.wfile.write(body)
        if length is not None and length != len(body):
            self.close_connection = True

    def answer_endless(self, chunk):
        self.send_response(200)
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        try:
            while True:
                self.wfile.write(chunk)
                self.server.sent_endless += len(chunk)
        except OSError:
            pass


class ObjectServer:
    """The test's side: the endpoint and the control requests."""

    def __init__(self, endpoint):
        self.endpoint = endpoint

    def _call(self, method, path, data=None):
        req = urllib.request.Request(self.endpoint + path, data=data, method=method)
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.read()

    def put(self, path, body):
        self._call("PUT", path, body)

    def set_mode(self, mode="", **args):
        self._call("POST", "/_mode", json.dumps(dict(args, mode=mode)).encode())

    def stats(self):
        return json.loads(self._call("GET", "/_stats"))


@contextlib.contextmanager
def running_server(objects):
    """Starts the server with `objects` (request path -> bytes) and yields
    its ObjectServer; stops it afterwards."""
    proc = subprocess.Popen([sys.executable, __file__], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        port = int(proc.stdout.readline())
        server = ObjectServer(f"http://127.0.0.1:{port}")
        for path, body in objects.items():
            server.put(path, body)
        yield server
    finally:
        proc.terminate()
        proc.wait(timeout=10)


def main():
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    httpd.daemon_threads = True
    httpd.objects, httpd.mode, httpd.requests, httpd.sent_endless = {}, {}, 0, 0
    print(httpd.server_address[1], flush=True)
    httpd.serve_forever()


if __name__ == "__main__":
    main()
