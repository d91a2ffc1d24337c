"""A network namespace of the caller's own, where the host and a stand-in server meet on a
fixed address (root needed)."""
from __future__ import annotations

import ctypes
import itertools
import os
import subprocess
import threading

_CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)
_serial = itertools.count()  # tells apart namespaces one thread makes


class NetNs:
    """A network namespace of the caller's own with loopback up and, unless `local_address`
    is False, 192.0.2.10 on it (a namespace that reaches that address over a link instead).

    `call(f)` runs `f` on a thread that entered the namespace: sockets it opens live there
    and processes it starts run there (a child inherits the namespace of the thread that
    started it). Everything started in it must be stopped before `delete()`."""

    ADDRESS = "192.0.2.10"

    def __init__(self, local_address: bool = True):
        self.name = (f"zarn-e2e-{os.getpid()}-{threading.get_ident() % 100000}"
                     f"-{next(_serial)}")
        subprocess.run(["ip", "netns", "add", self.name], check=True, capture_output=True)
        commands = [["ip", "link", "set", "lo", "up"]]
        if local_address:
            commands.append(["ip", "addr", "add", f"{self.ADDRESS}/32", "dev", "lo"])
        try:
            for command in commands:
                subprocess.run(["ip", "netns", "exec", self.name, *command], check=True,
                               capture_output=True)
        except subprocess.CalledProcessError:
            self.delete()
            raise

    def call(self, function):
        outcome: dict = {}

        def inside():
            try:
                fd = os.open(f"/var/run/netns/{self.name}", os.O_RDONLY)
                try:
                    if _libc.setns(fd, _CLONE_NEWNET) != 0:
                        raise OSError(ctypes.get_errno(), "setns failed")
                finally:
                    os.close(fd)
                outcome["value"] = function()
            except BaseException as error:  # handed to the caller
                outcome["error"] = error

        thread = threading.Thread(target=inside)
        thread.start()
        thread.join()
        if "error" in outcome:
            raise outcome["error"]
        return outcome["value"]

    def delete(self) -> None:
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True)
