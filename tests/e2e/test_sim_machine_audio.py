"""A simulated machine's "audio" member (tools/sim-machines/README.md) is the Core Audio world
the binary sees: the page's device list shows its endpoints and render sessions."""
import json

from conftest import MACHINES
from host_support import unique_sid

HEADSET_MIC = "{0.0.1.00000000}.{5e0f2a61-8c3b-4d7e-9a14-2b6c8d1f0a01}"
ARRAY_MIC = "{0.0.1.00000000}.{5e0f2a61-8c3b-4d7e-9a14-2b6c8d1f0a02}"
SPEAKERS = "{0.0.0.00000000}.{5e0f2a61-8c3b-4d7e-9a14-2b6c8d1f0b01}"
HEADSET = "{0.0.0.00000000}.{5e0f2a61-8c3b-4d7e-9a14-2b6c8d1f0b02}"


def softphone_machine() -> dict:
    machine = json.loads((MACHINES / "softphone.json").read_text(encoding="utf-8"))
    machine["logon_sid"] = unique_sid()
    return machine


def test_the_softphone_machine_lists_its_microphones_and_sessions(new_world):
    world = new_world(machine=softphone_machine())
    host = world.start()
    before, ack = host.request("tavrel.list_devices", request_id="d1", with_incarnation=False)
    assert ack.get("ok") is True
    assert len(before) == 1
    devices = before[0].data
    assert devices["type"] == "tavrel.devices"
    assert devices["capture"] == [
        {"endpoint_id": HEADSET_MIC, "name": "Headset Microphone (Tamsel H20)",
         "is_default_comms": True},
        {"endpoint_id": ARRAY_MIC, "name": "Microphone Array (Realview Audio)",
         "is_default_comms": False},
    ]
    assert devices["render_sessions"] == [
        {"pid": 4242, "image_path": "C:\\Program Files\\Tamsel\\TamselSoftPhone.exe",
         "endpoint_id": HEADSET, "endpoint_name": "Headset Earphone (Tamsel H20)"},
        {"pid": 5120, "image_path": "C:\\Program Files\\Webfarer\\webfarer.exe",
         "endpoint_id": SPEAKERS, "endpoint_name": "Speakers (Realview Audio)"},
    ]
    host.close_stdin()
    assert host.wait() == 0


def test_a_broken_audio_member_stops_the_host_naming_it(new_world):
    machine = softphone_machine()
    machine["audio"]["endpoints"][1]["flow"] = "both"
    world = new_world(machine=machine)
    result = world.run(b"")
    assert result.returncode != 0
    assert b"audio.endpoints[1].flow: is not capture or render" in result.stderr
