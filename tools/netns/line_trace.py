"""The TLS records of the delay line's trace (delay_line.py --trace), each with when the line
read it from one end and began to write it to the other.

TLS hides what a record carries but not its framing: every record opens with a 5-byte header
in the clear (content type, version, body length). So the trace's TCP segments are put back
into each connection's byte stream per way, by their sequence numbers counted from the SYN:
bytes sent again are taken once, a segment past a gap waits until the gap fills. Each stream
is cut into records from its first byte, and a record takes the times of the segment that
completed its stream up to its last byte: `read`, when the line read that segment from its
source end; `written`, when it began to write it to the far end (the line keeps each way in
order, so nothing before it was written later). A stream that stops looking like TLS yields
no more records.

IPv4 only, as the link is. Standard library only.
"""
from __future__ import annotations

import ipaddress
import struct
from dataclasses import dataclass, field

from delay_line import Carried

_ETHERTYPE_IPV4 = 0x0800
_TCP = 6
_SYN = 0x02
_RECORD_HEADER = struct.Struct(">BHH")
_TLS_TYPES = range(20, 25)  # change_cipher_spec, alert, handshake, application_data, heartbeat
_SEQUENCE = 1 << 32
_FAR_AHEAD = 1 << 30  # an offset past this is no segment of the stream


@dataclass(frozen=True)
class Record:
    """One TLS record as it crossed the line: its way (delay_line.WAYS), the connection's
    ends as (address, port), sender first, its content type and body length (as its header
    gives them), and the line's times (monotonic seconds)."""

    way: str
    source: tuple[str, int]
    destination: tuple[str, int]
    content_type: int
    length: int
    read: float
    written: float


@dataclass
class _Segment:
    way: str
    source: tuple[str, int]
    destination: tuple[str, int]
    seq: int
    syn: bool
    payload: bytes


@dataclass
class _Stream:
    """One way of one connection: its bytes so far, in order, and where its records stand."""

    isn: int
    data: bytearray = field(default_factory=bytearray)
    waiting: dict[int, bytes] = field(default_factory=dict)  # offset: bytes past a gap
    next_record: int = 0  # the offset of the next record's header; it stays at one not TLS

    def take(self, seq: int, payload: bytes) -> None:
        """Adds a segment's bytes (the SYN's own sequence number is no byte)."""
        offset = (seq - self.isn - 1) % _SEQUENCE
        if offset > len(self.data):
            if offset < len(self.data) + _FAR_AHEAD:
                self.waiting[offset] = max(payload, self.waiting.get(offset, b""), key=len)
            return
        self.data += payload[len(self.data) - offset:]
        while ready := [o for o in self.waiting if o <= len(self.data)]:
            for offset in ready:
                self.data += self.waiting.pop(offset)[len(self.data) - offset:]

    def complete_records(self):
        """(content type, body length) of each record the bytes now complete."""
        while self.next_record + _RECORD_HEADER.size <= len(self.data):
            kind, version, length = _RECORD_HEADER.unpack_from(self.data, self.next_record)
            if kind not in _TLS_TYPES or version >> 8 != 3:
                return
            end = self.next_record + _RECORD_HEADER.size + length
            if end > len(self.data):
                return
            self.next_record = end
            yield kind, length


def _segment(carried: Carried) -> _Segment | None:
    """The TCP segment an Ethernet frame carries, if any."""
    frame = carried.frame
    if len(frame) < 34 or struct.unpack_from(">H", frame, 12)[0] != _ETHERTYPE_IPV4:
        return None
    ip = frame[14:]
    header = (ip[0] & 0x0F) * 4
    total = struct.unpack_from(">H", ip, 2)[0]
    if ip[9] != _TCP or len(ip) < header + 20 or total > len(ip):
        return None
    tcp = ip[header:total]
    source_port, destination_port, seq = struct.unpack_from(">HHI", tcp, 0)
    data_offset = (tcp[12] >> 4) * 4
    return _Segment(carried.way, (str(ipaddress.IPv4Address(ip[12:16])), source_port),
                    (str(ipaddress.IPv4Address(ip[16:20])), destination_port), seq,
                    bool(tcp[13] & _SYN), bytes(tcp[data_offset:]))


def tls_records(trace: list[Carried]) -> list[Record]:
    """Every TLS record of every TCP connection the trace saw open, per way in the order
    the line carried them."""
    streams: dict[tuple, _Stream] = {}
    records = []
    for carried in trace:
        segment = _segment(carried)
        if segment is None:
            continue
        key = (segment.source, segment.destination)
        if segment.syn:
            if key not in streams or streams[key].isn != segment.seq:
                streams[key] = _Stream(segment.seq)  # a new connection on these ports
            continue
        stream = streams.get(key)
        if stream is None or not segment.payload:
            continue
        stream.take(segment.seq, segment.payload)
        records += [Record(segment.way, segment.source, segment.destination, kind, length,
                           carried.read, carried.written)
                    for kind, length in stream.complete_records()]
    return records
