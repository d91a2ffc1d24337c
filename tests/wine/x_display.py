"""An X server of the test's own (Xvfb) and screenshots of it as PNG files."""
import os
import signal
import struct
import subprocess
import time
import zlib
from pathlib import Path


class Xvfb:
    """Xvfb on a free display number, stopped by `stop` (its process group)."""

    def __init__(self, width: int = 800, height: int = 600):
        number = next(n for n in range(90, 190) if not Path(f"/tmp/.X{n}-lock").exists())
        self.display = f":{number}"
        self.process = subprocess.Popen(
            ["Xvfb", self.display, "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
        socket = Path(f"/tmp/.X11-unix/X{number}")
        deadline = time.monotonic() + 20
        while not socket.exists():
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"Xvfb {self.display} did not start: "
                                   f"{self.process.stderr.read()!r}")
            time.sleep(0.05)

    def screenshot(self, path: Path) -> Path:
        """The whole screen as a PNG file (xwd's dump converted here)."""
        if self.process.poll() is not None:
            raise RuntimeError(f"Xvfb {self.display} ended: {self.process.stderr.read()!r}")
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
    """A TrueColor XWD dump of 24 or 32 bits per pixel (what Xvfb gives) as an RGB PNG."""
    fields = struct.unpack(">25I", dump[:100])
    header_size, width, height = fields[0], fields[4], fields[5]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    red_mask, green_mask, blue_mask, ncolors = fields[14], fields[15], fields[16], fields[19]
    if bits_per_pixel not in (24, 32):
        raise ValueError(f"unsupported XWD: {bits_per_pixel} bits per pixel")
    step = bits_per_pixel // 8
    pixels = dump[header_size + 12 * ncolors:]
    order = "little" if byte_order == 0 else "big"
    shifts = [(_shift(mask), mask) for mask in (red_mask, green_mask, blue_mask)]
    rows = bytearray()
    for y in range(height):
        line = pixels[y * bytes_per_line:y * bytes_per_line + width * step]
        rows.append(0)
        for x in range(0, len(line), step):
            value = int.from_bytes(line[x:x + step], order)
            rows.extend((value & mask) >> shift for shift, mask in shifts)

    def chunk(kind: bytes, data: bytes) -> bytes:
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b""))


def count_pixels(png: bytes, rgb: tuple, tolerance: int = 40) -> int:
    """Pixels of a PNG made by xwd_to_png within `tolerance` of the colour on each channel."""
    width, height = struct.unpack(">II", png[16:24])
    start = png.index(b"IDAT")
    length = struct.unpack(">I", png[start - 4:start])[0]
    rows = zlib.decompress(png[start + 4:start + 4 + length])
    stride = width * 3 + 1
    count = 0
    for y in range(height):
        line = rows[y * stride + 1:(y + 1) * stride]
        for x in range(0, len(line), 3):
            if all(abs(line[x + i] - rgb[i]) <= tolerance for i in range(3)):
                count += 1
    return count
