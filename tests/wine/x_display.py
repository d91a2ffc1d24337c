"""An X server of the test's own (Xvfb) and screenshots of it as PNG files."""
import os
import select
import signal
import struct
import subprocess
import zlib
from pathlib import Path


class Xvfb:
    """Xvfb on a free display number, stopped by `stop` (its process group)."""

    def __init__(self, width: int = 800, height: int = 600):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{width}x{height}x24",
             "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            start_new_session=True)
        os.close(write_end)
        try:
            ready, _, _ = select.select([read_end], [], [], 20)
            number = os.read(read_end, 64).decode().strip() if ready else ""
        finally:
            os.close(read_end)
        if not number:
            self.stop()
            raise RuntimeError("Xvfb did not report a display")
        self.display = ":" + number

    def screenshot(self, path: Path) -> Path:
        """The whole screen as a PNG file (xwd's dump converted here)."""
        dump = subprocess.run(["xwd", "-root", "-silent", "-display", self.display],
                              capture_output=True, check=True, timeout=30).stdout
        path.write_bytes(xwd_to_png(dump))
        return path

    def stop(self) -> None:
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            self.process.wait(timeout=10)


def _shift(mask: int) -> int:
    return (mask & -mask).bit_length() - 1


def xwd_to_png(dump: bytes) -> bytes:
    """A 24- or 32-bit TrueColor XWD dump (what Xvfb -screen ...x24 gives) as an RGB PNG."""
    fields = struct.unpack(">25I", dump[:100])
    header_size, width, height = fields[0], fields[4], fields[5]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    red_mask, green_mask, blue_mask, colormap_entries = fields[14], fields[15], fields[16], fields[19]
    if bits_per_pixel != 32:
        raise ValueError(f"unsupported XWD: {bits_per_pixel} bits per pixel")
    pixels = dump[header_size + 12 * colormap_entries:]
    order = "<" if byte_order == 0 else ">"
    shifts = [(_shift(mask), mask) for mask in (red_mask, green_mask, blue_mask)]
    rows = bytearray()
    for y in range(height):
        line = pixels[y * bytes_per_line:y * bytes_per_line + width * 4]
        rows.append(0)
        for (value,) in struct.iter_unpack(order + "I", line):
            rows.extend((value & mask) >> shift for shift, mask in shifts)

    def chunk(kind: bytes, data: bytes) -> bytes:
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b""))
