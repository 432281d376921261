"""A small HTTPS server on 127.0.0.1 for the public-address tests.

Usage: https_stub.py CERT KEY. Prints the port it listens on, then serves until killed:
  /address      200 "203.0.113.7" with a line feed
  /ipv6         200 " 2001:db8::7 "
  /spaces       200 made of white space only
  /text         200 with a page that is not an address
  /long         200 with a very long body
  /unavailable  503 (with an address in the body, which must be ignored)
  /stall        200 headers and two bytes of body, then nothing
  /silent       reads the request and never answers
"""

import http.server
import ssl
import sys
import time

BODIES = {
    "/address": (200, b"203.0.113.7\n"),
    "/ipv6": (200, b" 2001:db8::7 "),
    "/spaces": (200, b"  \t \n "),
    "/text": (200, b"<html><body>Bonjour</body></html>"),
    "/long": (200, b"1" * 100000),
    "/unavailable": (503, b"203.0.113.9"),
}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        if self.path == "/silent":
            time.sleep(120)
            return
        if self.path == "/stall":
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"20")
            self.wfile.flush()
            time.sleep(120)
            return
        status, body = BODIES.get(self.path, (404, b"not found"))
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    cert, key = sys.argv[1], sys.argv[2]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
