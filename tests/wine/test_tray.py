"""The Windows host's tray icon under Wine with an X server: the host starts its tray (no
"tray unavailable" in its log) and a screenshot of the screen, where Wine shows its own
system tray window, is kept beside the test's log as logs/wine-tray.png."""
import subprocess
import time

import pytest

from wine_support import TIMEOUT, LogDir, describe
from x_display import Xvfb, count_pixels

# The badge colour of the tray icon (support/tray/tray_icon.cpp).
ICON_TEAL = (0x1F, 0x6F, 0x8B)

HELLO = {"type": "tavrel.hello", "request_id": "w-1", "protocol": 2, "app_version": "wine"}


def wait_for_wineserver(wine) -> None:
    """Waits until the prefix's Wine server has ended, so that the next one (and with it the
    desktop process that holds the system tray) starts with this test's display, and no
    later test inherits a display that is gone."""
    subprocess.run(["wineserver", "-w"], env=wine.env, capture_output=True, timeout=120)


@pytest.fixture
def x_display(wine, hosts):
    wait_for_wineserver(wine)
    display = Xvfb()
    yield display
    for host in hosts:  # a failed test may leave its host running
        host.kill()
    wait_for_wineserver(wine)
    display.stop()


def test_the_tray_starts_and_its_icon_is_on_screen(wine, hosts, tmp_path, x_display):
    log = LogDir(tmp_path / "logs")
    host = wine.start("--legacy-native", env={**log.env, "DISPLAY": x_display.display})
    hosts.append(host)
    host.send(HELLO)
    try:
        host.next_event(TIMEOUT)
        ack = host.next_event(TIMEOUT)
    except (TimeoutError, EOFError) as exc:
        pytest.fail(f"{exc}\n{describe(host, log)}")
    assert ack.get("ok") is True, describe(host, log)
    # Wine draws the host's icon in its own system tray window, a few timer ticks after the
    # host added it: screenshots until it shows (the last one is kept).
    shot = log.path / "wine-tray.png"
    deadline = time.monotonic() + TIMEOUT
    while count_pixels(x_display.screenshot(shot).read_bytes(), ICON_TEAL) < 20:
        assert time.monotonic() < deadline, f"no tray icon on screen: {shot}"
    text = log.text()
    assert "allowlist" in text, describe(host, log)  # start-up went past the tray step
    assert "tray unavailable" not in text, describe(host, log)
    assert "tray thread failed" not in text, describe(host, log)
    host.close_stdin()
    assert host.wait(TIMEOUT) == 0, describe(host, log)
    print(f"screenshot: {shot}")
