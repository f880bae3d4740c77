#!/usr/bin/python3
"""A loopback HTTP(S) file server for tests: HEAD and ranged GET.

usage: http_range_server.py DIR [--tls CERT KEY [--tls1.1-only]] [--no-length] [--ignore-range]
                            [--wrong-range | --no-content-range]
--wrong-range answers every range with as many bytes from the file's start
(and says so in its Content-Range); --no-content-range answers 206 without
naming the range.
Prints the port it listens on (127.0.0.1), then serves until killed.
"""
import http.server
import os
import re
import ssl
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    root = "."
    no_length = False
    ignore_range = False
    wrong_range = False
    no_content_range = False

    def log_message(self, *args):
        pass

    def _file(self):
        path = os.path.join(self.root, self.path.split("?")[0].lstrip("/"))
        if not os.path.isfile(path):
            self.send_error(404)
            return None
        return path

    def do_HEAD(self):
        path = self._file()
        if path:
            self.send_response(200)
            if not self.no_length:
                self.send_header("Content-Length", str(os.path.getsize(path)))
            self.end_headers()

    def do_GET(self):
        path = self._file()
        if not path:
            return
        size = os.path.getsize(path)
        m = re.match(r"bytes=(\d+)-(\d+)", self.headers.get("Range", ""))
        with open(path, "rb") as f:
            if m and not self.ignore_range:
                a, b = int(m.group(1)), min(int(m.group(2)), size - 1)
                if self.wrong_range:
                    a, b = 0, b - a
                f.seek(a)
                body = f.read(b - a + 1)
                self.send_response(206)
                if not self.no_content_range:
                    self.send_header("Content-Range", "bytes %d-%d/%d" % (a, b, size))
            else:
                body = f.read()
                self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def main(argv):
    Handler.root = argv[1]
    Handler.no_length = "--no-length" in argv
    Handler.ignore_range = "--ignore-range" in argv
    Handler.wrong_range = "--wrong-range" in argv
    Handler.no_content_range = "--no-content-range" in argv
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    if "--tls" in argv:
        i = argv.index("--tls")
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(argv[i + 1], argv[i + 2])
        if "--tls1.1-only" in argv:
            # A front end stuck at TLS 1.1 (OpenSSL allows it at level 0 only).
            ctx.set_ciphers("DEFAULT@SECLEVEL=0")
            ctx.minimum_version = ssl.TLSVersion.TLSv1_1
            ctx.maximum_version = ssl.TLSVersion.TLSv1_1
        httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
    print(httpd.server_address[1], flush=True)
    httpd.serve_forever()


if __name__ == "__main__":
    main(sys.argv)
