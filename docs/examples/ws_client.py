#!/usr/bin/env python3
"""A small client of korvald's web API, with Python's standard library only.

    python3 ws_client.py HOST:PORT LOGIN PASSWORD_FILE [BASE]

It logs in over HTTP, opens two websockets with the session uid and, on the first, creates a
base and an LREAL series, writes five rows, reads them back whole and in pages of three, and
asks for their minimum, maximum and integral. Replies are matched to requests by "id". The second
socket only listens: at the end it shows the events the first socket's changes caused there.
Every frame is printed, "> " sent and "< " received. The protocol is docs/protocol-web.md.
"""
import base64
import hashlib
import http.client
import json
import os
import socket
import struct
import sys

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"  # RFC 6455: names the accept hash


def md5hex(text):
    return hashlib.md5(text.encode()).hexdigest()


def login(host, port, user, password):
    """The session uid: the challenge, then the answer md5(md5(password + salt) + key)."""
    def get(path):
        conn = http.client.HTTPConnection(host, port, timeout=10)
        conn.request("GET", path)
        return conn.getresponse().read().decode()
    challenge = json.loads(get("/login?login=" + user))
    answer = md5hex(md5hex(password + challenge["salt"]) + challenge["key"])
    reply = get("/login?login=%s&pass=%s" % (user, answer))
    if not reply.startswith("{"):
        sys.exit("login refused: " + reply)  # the error's text, e.g. "#13002 ..."
    return json.loads(reply)["session-uid"]


class WebSocket:
    """A client websocket: the upgrade of GET /ws, then masked frames out, plain frames in."""

    def __init__(self, host, port, uid):
        self.sock = socket.create_connection((host, port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((
            "GET /ws HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Protocol: %s\r\n\r\n" % (host, port, key, uid)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)  # byte by byte: nothing after the head is taken
            if not chunk:
                raise ConnectionError("closed during the upgrade")
            head += chunk
        status, *fields = head.decode().strip().split("\r\n")
        if not status.startswith("HTTP/1.1 101"):
            raise ConnectionError("upgrade refused: " + status)  # 401 without a live uid
        headers = dict((k.strip().lower(), v.strip()) for k, v in (f.split(":", 1) for f in fields))
        accept = base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()
        if headers.get("sec-websocket-accept") != accept:
            raise ConnectionError("bad Sec-WebSocket-Accept")

    def send(self, text):
        data, n = text.encode(), len(text.encode())
        if n < 126:
            head = struct.pack("!BB", 0x81, 0x80 | n)  # FIN + text; masked
        elif n < 65536:
            head = struct.pack("!BBH", 0x81, 0x80 | 126, n)
        else:
            head = struct.pack("!BBQ", 0x81, 0x80 | 127, n)
        mask = os.urandom(4)
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def _exact(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise ConnectionError("connection closed")
            out += chunk
        return out

    def receive(self):
        """The next whole message as text; answers pings, joins fragments."""
        message = b""
        while True:
            b0, b1 = self._exact(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack("!H", self._exact(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self._exact(8))[0]
            payload = self._exact(n)  # a server never masks its frames
            opcode = b0 & 0x0F
            if opcode == 8:
                raise ConnectionError("closed by the server")
            if opcode == 9:  # ping: answer with a pong carrying the same bytes (zero mask)
                self.sock.sendall(struct.pack("!BBI", 0x8A, 0x80 | n, 0) + payload)
            if opcode in (9, 10):  # ping and pong are not part of the message
                continue
            message += payload
            if b0 & 0x80:
                return message.decode()

    def close(self):
        """A close frame (code 1000, zero mask), then what is left up to the server's close."""
        self.sock.sendall(struct.pack("!BBIH", 0x88, 0x82, 0, 1000))
        try:
            while True:
                self.receive()
        except (ConnectionError, OSError):
            pass
        self.sock.close()


class Client:
    """Requests {"cmd","id","p"} and their replies {"cmd","id","p","code","desc"}."""

    def __init__(self, ws):
        self.ws, self.next_id, self.pending = ws, 0, {}

    def send(self, cmd, p):
        self.next_id += 1
        frame = json.dumps({"cmd": cmd, "id": str(self.next_id), "p": p}, separators=(",", ":"))
        print(">", frame)
        self.ws.send(frame)
        return str(self.next_id)

    def wait(self, rid):
        """The reply to request `rid`; replies may come in any order."""
        while rid not in self.pending:
            text = self.ws.receive()
            msg = json.loads(text)
            if "type" in msg:  # an event pushed by the server, not a reply
                print("event <", text)
            else:
                self.pending[msg["id"]] = msg
        reply = self.pending.pop(rid)
        print("<", json.dumps(reply, separators=(",", ":")))
        if reply["code"] != 0:
            sys.exit("refused: %s" % reply["desc"])
        return reply["p"]

    def call(self, cmd, p):
        return self.wait(self.send(cmd, p))


def main():
    if len(sys.argv) not in (4, 5):
        sys.exit(__doc__)
    host, port = sys.argv[1].rsplit(":", 1)
    port = int(port)
    with open(sys.argv[3]) as f:
        password = f.read().strip()
    base = sys.argv[4] if len(sys.argv) == 5 else "web_demo"
    uid = login(host, port, sys.argv[2], password)
    watcher = WebSocket(host, port, uid)  # a uid opens any number of sockets until one ends
    c = Client(WebSocket(host, port, uid))

    c.call("addBase", {"baseName": base, "comment": "first steps", "db_size": "1gb"})
    # Type 10 is LREAL; view_time_mod 0: web times are milliseconds (+ "nsOfTime").
    c.call("addSeries", {"baseName": base, "SeriesInst": {
        "id": "1", "name": "T1", "type": 10, "view_time_mod": 0}})
    t0 = 1700000000000  # 2023-11-14 22:13:20 UTC, in ms
    # Frames of one socket run side by side, so rows of one series sent without waiting could be
    # stored in any order: each row waits for the reply to the one before.
    for k in range(5):
        c.call("addRow", {"baseName": base, "seriesId": "1", "time": t0 + 1000 * k,
                          "value": 20.5 + k, "q": 192})

    window = {"baseName": base, "seriesId": "1", "timeMin": t0, "timeMax": t0 + 4000}
    c.call("getRange", window)
    cp = c.call("getCP", {"baseName": base, "seriesId": "1", "time": t0})["CP"]
    seen = []
    while True:  # pages of three rows, each continued from the EndCP of the one before
        page = c.call("getRangeFromCP", dict(window, cp=cp, limit=3, direct=1))["Data"]
        # A continued page begins with the row its pointer names: the last one already seen.
        seen += [r for r in page["Recs"] if not seen or r["Time"] > seen[-1]["Time"]]
        if not page["HasContinuation"]:
            break
        cp = page["EndCP"]
    print("-- read back: %d rows, values %s" % (len(seen), " ".join(str(r["Value"]) for r in seen)))
    # Aggregates take engine times (nanoseconds here), whatever the series' time mode.
    c.call("getMath", {"baseName": base, "seriesId": "1", "timeMin": t0 * 1000000,
                       "timeMax": (t0 + 4000) * 1000000, "algorithm": 1 | 2 | 4})
    c.call("ping", {})
    # The changes above were pushed to the other socket as events {"type","event"}, queued
    # there before the replies were sent: they all come before the watcher's own ping reply.
    print("-- the other socket:")
    Client(watcher).call("ping", {})
    watcher.close()
    c.ws.close()


if __name__ == "__main__":
    main()
