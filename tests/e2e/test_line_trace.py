"""The delay line's trace and the TLS records read out of it (tools/netns), which the pause
benchmark's verdict rests on: each record found once, with the line's times of the segment
that completed it."""
import struct

from delay_line import Direction, read_trace, write_trace
from line_trace import tls_records

HOST, SERVER = ("192.0.2.1", 40000), ("192.0.2.10", 443)
SYN, ACK = 0x02, 0x10


def frame(source, destination, seq, flags=ACK, payload=b"") -> bytes:
    tcp = struct.pack(">HHIIBBHHH", source[1], destination[1], seq, 0, 5 << 4, flags, 65535, 0, 0)
    addresses = bytes(int(part) for address in (source[0], destination[0])
                      for part in address.split("."))
    ip = struct.pack(">BBHHHBBH", 0x45, 0, 20 + len(tcp) + len(payload), 0, 0x4000, 64, 6, 0)
    return b"\x02" * 6 + b"\x04" * 6 + b"\x08\x00" + ip + addresses + tcp + payload


def record(length: int, kind: int = 23) -> bytes:
    return struct.pack(">BHH", kind, 0x0303, length) + bytes(range(length))


def records_of(tmp_path, host_to_server, server_to_host=()):
    """The records of a trace whose frames are (read, written, frame) per way."""
    ways = [Direction(-1, -1, 0.0, list(carried)) for carried in (host_to_server, server_to_host)]
    write_trace(tmp_path / "line.trace", ways)
    return [(r.way, r.source, r.destination, r.content_type, r.length, r.read, r.written)
            for r in tls_records(read_trace(tmp_path / "line.trace"))]


def test_split_resent_and_early_segments_each_record_once_when_complete(tmp_path):
    isn = 2**32 - 10  # the stream's sequence numbers wrap
    stream = record(30) + record(40)

    def at(offset):
        return (isn + 1 + offset) % 2**32

    host_to_server = [
        (0.5, 0.6, frame(HOST, SERVER, isn, SYN)),
        (1.0, 1.5, frame(HOST, SERVER, at(0), payload=stream[:20])),
        (2.0, 2.5, frame(HOST, SERVER, at(20), payload=stream[20:35])),
        (3.0, 3.5, frame(HOST, SERVER, at(0), payload=stream[:35])),  # sent again
        (4.0, 4.5, frame(HOST, SERVER, at(60), payload=stream[60:])),  # past a gap
        (5.0, 5.5, frame(HOST, SERVER, at(35), payload=stream[35:60])),  # fills it
    ]
    server_to_host = [
        (0.7, 0.8, frame(SERVER, HOST, 7, SYN | ACK)),
        (6.0, 6.5, frame(SERVER, HOST, 8, payload=record(12) + record(29))),
    ]
    assert records_of(tmp_path, host_to_server, server_to_host) == [
        ("left_to_right", HOST, SERVER, 23, 30, 2.0, 2.5),
        ("left_to_right", HOST, SERVER, 23, 40, 5.0, 5.5),
        ("right_to_left", SERVER, HOST, 23, 12, 6.0, 6.5),
        ("right_to_left", SERVER, HOST, 23, 29, 6.0, 6.5),
    ]


def test_a_stream_that_stops_being_tls_ends_and_a_new_connection_starts_over(tmp_path):
    not_tls = b"GET / HTTP/1.1\r\n"
    host_to_server = [
        (1.0, 1.1, frame(HOST, SERVER, 100, SYN)),
        (2.0, 2.1, frame(HOST, SERVER, 101, payload=record(10, kind=22) + not_tls)),
        (3.0, 3.1, frame(HOST, SERVER, 101 + 15 + len(not_tls), payload=record(20))),
        (4.0, 4.1, b"\xff" * 12 + b"\x08\x06" + b"\x00" * 28),  # ARP: no TCP
        (5.0, 5.1, frame(HOST, SERVER, 9000, SYN)),  # the same ports, a new connection
        (6.0, 6.1, frame(HOST, SERVER, 9001, payload=record(33))),
    ]
    assert records_of(tmp_path, host_to_server) == [
        ("left_to_right", HOST, SERVER, 22, 10, 2.0, 2.1),
        ("left_to_right", HOST, SERVER, 23, 33, 6.0, 6.1),
    ]
