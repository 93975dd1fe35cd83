#!/usr/bin/env python3
"""A small client of korvald's binary TCP protocol, with Python's standard library only.

    python3 tcp_client.py HOST:PORT LOGIN PASSWORD_FILE [BASE]

It logs in, creates a base and an LREAL series, writes five rows in one batch, reads them back
in pages of three with continuation, asks for their minimum, maximum and integral, and says
goodbye. Each step prints one line. The protocol is docs/protocol-tcp.md.
"""
import hashlib
import socket
import struct
import sys

# Command codes (one byte after login).
DISCONNECT, BASE_CREATE, BASE_OPEN, BASE_CLOSE, SERIES_CREATE = 0, 1, 2, 7, 8
RANGE_FROM_CP, RANGE_DIRECTION, MATH, ADD_ROWS = 24, 25, 31, 32
LREAL, TO_MAX = 10, 1
MIN, MAX, INTEGRAL = 1, 2, 4


class Refused(Exception):
    """An error packet: its text, "#<code> <text>" for a coded error."""


# Request fields (the field stream): I 8-byte integer, H 2-byte integer, B one byte, S text.
def I(v): return struct.pack("!q", v)
def H(v): return struct.pack("!h", v)
def B(v): return struct.pack("!B", v)
def S(t): return struct.pack("!I", len(t.encode())) + t.encode()


class Reader:
    """Reads the fields of a reply payload front to back."""

    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, n):
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def I(self): return struct.unpack("!q", self.take(8))[0]
    def B(self): return self.take(1)[0]
    def F(self): return struct.unpack("!d", self.take(8))[0]
    def S(self): return self.take(struct.unpack("!I", self.take(4))[0]).decode()

    def map(self):
        """A map field: a count, then per entry a text key, an 8-byte tag and the value."""
        out = {}
        for _ in range(self.I()):
            key, tag = self.S(), self.I()
            out[key] = {0: self.S, 1: self.I, 2: self.F, 3: self.B, 4: self.B}[tag]()
        return out


class Connection:
    def __init__(self, host, port):
        self.sock = socket.create_connection((host, port), timeout=10)

    def exact(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise ConnectionError("connection closed")
            out += chunk
        return out

    def framed(self, first, payload):
        """One byte, then a request packet: a 4-byte big-endian length and the payload."""
        self.sock.sendall(bytes([first]) + struct.pack("!I", len(payload)) + payload)

    def reply(self, data=True):
        """0x00 alone (an acknowledgement), 0x00 + length + payload, or an error packet."""
        kind = self.exact(1)[0]
        if kind == 1:  # error packet: a length, then one text field
            raise Refused(Reader(self.exact(struct.unpack("!I", self.exact(4))[0])).S())
        if not data:
            return None
        return Reader(self.exact(struct.unpack("!I", self.exact(4))[0]))

    def command(self, code, payload, data=False):
        self.framed(code, payload)
        return self.reply(data)

    def login(self, user, password):
        """Type 0 gives the salt and a one-time key; type 1 sends the answer
        md5(md5(password + salt) + key) and gets the session key."""
        self.framed(0, user.encode())
        if self.exact(1)[0] != 0:
            raise Refused("no salt")
        salt, key = self.exact(struct.unpack("!I", self.exact(4))[0]).decode().split("\0")
        md5 = lambda t: hashlib.md5(t.encode()).hexdigest()
        self.framed(1, md5(md5(password + salt) + key).encode())
        return salt, key, self.reply().S()


def rows_of(r):
    """A range reply: StartCP, EndCP, HasContinuation, the count, then the rows."""
    start, end, more = r.S(), r.S(), r.B()
    rows = [(r.I(), r.F(), r.take(4).hex()) for _ in range(r.I())]  # time, value, quality
    return start, end, more, rows


def main():
    if len(sys.argv) not in (4, 5):
        sys.exit(__doc__)
    host, port = sys.argv[1].rsplit(":", 1)
    with open(sys.argv[3]) as f:
        password = f.read().strip()
    base = sys.argv[4] if len(sys.argv) == 5 else "tcp_demo"
    c = Connection(host, int(port))
    try:
        salt, key, session = c.login(sys.argv[2], password)
        print("login: salt %s, key %s, session key %s" % (salt, key, session))

        # Name, comment, folder ("" is db_path), file system ("" is fs_mp), size limit.
        c.command(BASE_CREATE, S(base) + S("first steps") + S("") + S("") + S("1gb"))
        print("BaseCreate %s: ok" % base)
        c.command(BASE_OPEN, I(1) + S(base))  # base id 1 names the base on this connection
        print("BaseOpen %s as base id 1: ok" % base)
        # Base, series id, name, type, view time mode (0: web clients see ms), comment,
        # retention type (0: the base's), life time.
        c.command(SERIES_CREATE, S(base) + I(1) + S("T1") + I(LREAL) + B(0) + S("") + B(0) + S(""))
        print("SeriesCreate T1 (LREAL) as series 1: ok")

        t0 = 1700000000 * 10**9  # engine time: nanoseconds, 2023-11-14 22:13:20 UTC
        rows = b"".join(I(1) + B(0) + I(t0 + k * 10**9) + struct.pack("!d", 20.5 + k) +
                        bytes([0, 0, 0, 192]) for k in range(5))  # series, class 0, time, value, q
        c.command(ADD_ROWS, I(1) + rows)  # one raw row packet: the base id, then the records
        print("DataAddRows: 5 rows stored")

        window = I(t0) + I(t0 + 4 * 10**9) + H(0)  # min, max, dpi 0: every row
        r = c.command(RANGE_DIRECTION, I(1) + I(1) + B(TO_MAX) + I(3) + window, data=True)
        seen = []
        while True:
            start, end, more, page = rows_of(r)
            print("page: StartCP %s, EndCP %s, HasContinuation %d, rows %s" % (
                start, end, more, " ".join("%d=%s" % (t, v) for t, v, q in page)))
            # A page continued from EndCP begins with the row that pointer names, which the
            # page before ended on.
            seen += [row for row in page if not seen or row[0] > seen[-1][0]]
            if not more:
                break
            r = c.command(RANGE_FROM_CP, I(1) + S(end) + B(TO_MAX) + I(3) + window, data=True)
        print("read back: %d rows, values %s, quality %s" % (
            len(seen), " ".join(str(v) for t, v, q in seen), seen[0][2]))

        m = c.command(MATH, I(1) + I(1) + I(t0) + I(t0 + 4 * 10**9) + I(MIN | MAX | INTEGRAL),
                      data=True).map()
        print("DataMathFunc: %s" % ", ".join("%s %s" % kv for kv in sorted(m.items())))
        c.command(BASE_CLOSE, I(1))
        print("BaseClose 1: ok")
    except Refused as e:
        sys.exit("refused: %s" % e)
    c.sock.sendall(bytes([DISCONNECT]))  # the session stays parked for 10 s for a resume
    c.sock.close()


if __name__ == "__main__":
    main()
