"""Listening ports for the Python integration tests, picked as the C++ tests pick theirs
(server_process.cc, FreePort): below the kernel's range of outgoing ports, so that no client
socket of a test running beside takes one between the pick and the server's bind, and reserved
among every test process of the machine by an abstract unix socket named after the port, held
until this process ends."""

import os
import socket

_reserved = []  # the reservations live as long as the process


def _ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def _reserve(port):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.bind("\0korvald-test-port-%d" % port)
    except OSError:
        s.close()
        return False
    _reserved.append(s)
    return True


def _can_listen(port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def free_ports(n):
    first = 20000
    span = max(_ephemeral_low() - first, 1000)
    start = os.getpid() * 7919 % span
    ports = []
    for i in range(span):
        port = first + (start + i) % span
        if _reserve(port) and _can_listen(port):
            ports.append(port)
            if len(ports) == n:
                return ports
    raise SystemExit("no %d free ports between %d and %d" % (n, first, first + span))


def accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False
