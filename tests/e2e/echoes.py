"""Peers that echo the bearer token back, shared by the Linux and the Wine tests: the
tokens (one JWT-shaped, two plain), the echoes, and the reason each ends the socket with."""
import zipfile

JWT_TOKEN = ("eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJlY2hvLXRlc3QifQ"
             ".RWNob2VkU2lnbmF0dXJlLTAxMjM0NTY3ODk")
TOKENS = [JWT_TOKEN, "plain-secret-abc123", "plain secret%20abc%xyz"]
TOKEN_IDS = ["jwt", "plain", "blank-and-percent"]

# How the socket ends for each echo; the close reason keeps its text with the token redacted.
ECHO_REASONS = [
    ("close-4000", "ws-closed 4000 bad token [redacted]"),
    ("upgrade-403-body", "ws-auth 1008"),
    ("upgrade-404-phrase", "ws-closed: upgrade rejected: HTTP 404 Not Found"),
    ("proxy-403-phrase", "connect: proxy-failed: proxy answered HTTP 403"),
]
ECHOES = [echo for echo, _ in ECHO_REASONS]
CLOSE_LOG_LINE = 'close frame received code=4000 reason="bad token [redacted]"'


# After a refresh the server echoes the token the capture held before: a plain one, and one
# with a blank and a non-ASCII character. The socket carries FRESH_TOKEN.
EARLIER_TOKENS = ["plain-Secr3t-token-4f2a9c", "old s\u00e9cret 7b1e"]
EARLIER_IDS = ["plain", "blank-and-non-ascii"]
FRESH_TOKEN = "fresh-token-after-refresh-0c3d"
EARLIER_REASON = "ws-closed 4000 old token was [redacted]"
EARLIER_LOG_LINE = 'close frame received code=4000 reason="old token was [redacted]"'


def close_with_earlier_token(server, token: str) -> None:
    server.command(cmd="close", code=4000, reason=f"old token was {token}")


def zip_text(path) -> str:
    """Every member of a support ZIP, as one text."""
    with zipfile.ZipFile(path) as archive:
        return "\n".join(archive.read(name).decode("utf-8", "backslashreplace")
                         for name in archive.namelist())


def server_options(echo: str, token: str) -> dict:
    """The stand-in API server's options for an echo of the upgrade's answer."""
    if echo == "upgrade-403-body":
        return {"refuse_status": 403, "refuse_body": f"token {token} is not valid"}
    if echo == "upgrade-404-phrase":
        return {"refuse_status": 404, "refuse_phrase": token, "refuse_body": token}
    return {}


def close_with_echo(server, token: str) -> None:
    server.command(cmd="close", code=4000, reason=f"bad token {token}")


def refused_connect(token: str) -> bytes:
    """A proxy's refusal of CONNECT with the token in its phrase, a header and its body."""
    body = f"CONNECT refused for {token}".encode()
    return (f"HTTP/1.1 403 {token}\r\nX-Echo: {token}\r\nContent-Length: {len(body)}\r\n\r\n"
            .encode() + body)


def assert_nowhere(token: str, texts: dict) -> None:
    for name, text in texts.items():
        assert token not in text, (name, text)
