"""What the Python tests share: a free loopback port and an environment without our settings."""

import os
import socket


def free_port():
    """A loopback port that was free a moment ago (another program may take it meanwhile)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def clean_environment():
    """This process's environment without settings that would steer speakd elsewhere."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("SPEAKD_") and k.lower() not in
           ("http_proxy", "https_proxy", "all_proxy", "no_proxy", "mplayer_home")}
    env["NO_PROXY"] = "127.0.0.1,localhost"
    return env
