#!/usr/bin/python3
"""A smoke run of tallywick-agent.exe under Wine, against real peers on 127.0.0.1.

  wine_smoke.py EXE DEVSERVICE MODBUS_PEER

Needs WINEPREFIX set to a prefix that has been through `wineboot -i`, with a
persistent `wineserver -p` running. Checks, in order:
  1. `version` prints the version;
  2. the agent with a development data folder (its name not ASCII) serves its
     setup page, pairs by code with tallywick-devservice over plain HTTP,
     reads the pymodbus device and the service receives pings with its
     values; the token in state.json is a DPAPI blob, never the token;
  3. `install` refuses while TALLYWICK_AGENT_DATA is set, then installs: the
     service "TallywickAgent" exists with its settings, Wine's `sc` sees it
     running and its setup page answers, and the Start-menu link is there; a
     second `install` updates it in place; `uninstall` stops and deletes it,
     and a second `uninstall` says it is not installed.
Wine keeps no recovery actions (it accepts them and drops them), so those
are checked against the recording service manager of the unit tests.
Exits 0 when all passed; prints what failed otherwise.
"""

import base64
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

EXE, DEVSERVICE, MODBUS_PEER = sys.argv[1:4]
WINE_ENV = dict(os.environ, WINEDEBUG="-all", BROWSER="true")
WINE_ENV.pop("DISPLAY", None)  # no window and no browser from winebrowser
PREFIX = os.environ["WINEPREFIX"]
# A DPAPI blob starts with its version (1) and its provider: Windows' GUID,
# or the marker Wine puts in its place.
DPAPI_HEADERS = (bytes.fromhex("01000000d08c9ddf0115d1118c7a00c04fc297eb"), b"\x01\0\0\0Wine Crypt32 ok\0")

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Lines:
    """Collects a process's output lines in a thread, for waiting on them."""

    def __init__(self, proc):
        self.proc, self.lines, self.cv = proc, [], threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            with self.cv:
                self.lines.append(line)
                self.cv.notify_all()

    def wait_for(self, pattern, limit):
        end = time.time() + limit
        with self.cv:
            while True:
                for line in self.lines:
                    m = re.search(pattern, line)
                    if m:
                        return m
                left = end - time.time()
                if left <= 0:
                    return None
                self.cv.wait(left)


def start(args, env=None, stdin=None):
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=stdin, env=env)
    return p, Lines(p)


def wine(*args, env=None, timeout=120):
    # Output goes to files, not pipes: a program the agent starts (rundll32
    # for the browser) may hold a pipe open long after the agent is done.
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        code = subprocess.run(["wine", *args], stdout=out, stderr=err, env=env or WINE_ENV,
                              timeout=timeout).returncode
        out.seek(0)
        err.seek(0)
        return (code, out.read().decode("utf-8", "replace").replace("\r\n", "\n"),
                err.read().decode("utf-8", "replace").replace("\r\n", "\n"))


def service_state():
    """The service's state as Wine's sc names it (RUNNING, STOPPED...), or None."""
    code, out, _ = wine("sc", "query", "TallywickAgent")
    m = re.search(r"STATE\s*:\s*\d+\s+(\w+)", out)
    return m.group(1) if code == 0 and m else None


def wait_state(want, limit):
    end = time.time() + limit
    while time.time() < end:
        if service_state() == want:
            return True
        time.sleep(1)
    return False


def service_registered():
    code, reg, _ = wine("reg", "query", "HKLM\\System\\CurrentControlSet\\Services\\TallywickAgent")
    return code == 0, reg


def get(port, path="/"):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=5) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, ""
    except OSError:
        return 0, ""


def wait_page(port, limit):
    end = time.time() + limit
    while time.time() < end:
        if get(port)[0] == 200:
            return True
        time.sleep(0.5)
    return False


def wait_gone(port, limit):
    end = time.time() + limit
    while time.time() < end:
        if get(port)[0] == 0:
            return True
        time.sleep(0.5)
    return False


def post_pair(port):
    status, page = get(port)
    m = re.search(r'name="csrf" value="([^"]+)"', page)
    if not m:
        return 0
    origin = f"http://localhost:{port}"
    body = urllib.parse.urlencode({"csrf": m.group(1)}).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{port}/pair", data=body, method="POST",
                                 headers={"Host": f"localhost:{port}", "Origin": origin,
                                          "Content-Type": "application/x-www-form-urlencoded"})

    class NoRedirect(urllib.request.HTTPRedirectHandler):
        def redirect_request(self, *a, **k):
            return None

    try:
        with urllib.request.build_opener(NoRedirect).open(req, timeout=10) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code


def unix_path(windows_path):
    """C:\\x\\y inside the prefix as a Linux path."""
    drive, rest = windows_path[0].lower(), windows_path[3:].replace("\\", "/")
    return os.path.join(PREFIX, f"drive_{drive}", rest)


def write_config(folder, config):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f)


def agent_run():
    modbus, modbus_out = start(["/usr/bin/python3", MODBUS_PEER], stdin=subprocess.PIPE)
    mport = modbus_out.wait_for(r"^port (\d+)", 30)
    dev_port = free_port()
    dev, dev_out = start([DEVSERVICE, "--port", str(dev_port), "--auto-pair-after", "1"])
    agent = None
    try:
        if not check(mport is not None, "pymodbus peer started"):
            return
        data = tempfile.mkdtemp(prefix="tallywick-wine-Daten-Büro-")
        setup_port = free_port()
        write_config(data, {"server": f"http://127.0.0.1:{dev_port}", "port": setup_port})
        # The devservice names its first machine "machine-1": map it ahead,
        # so the pings carry the device's values from the first one on.
        sources = {
            "connections": [{"id": "c00000001", "name": "Presse", "type": "modbus", "host": "127.0.0.1",
                             "port": int(mport.group(1)), "unit": 1, "pollMs": 500}],
            "mappings": {"machine-1": {
                "connection": "c00000001",
                "rules": [{"point": {"area": "holding", "offset": 0, "type": "uint16"}, "test": "on",
                           "status": "run"}],
                "otherwise": "idle",
                "cycles": {"area": "holding", "offset": 1, "type": "uint16"},
                "metrics": [{"name": "temp", "point": {"area": "input", "offset": 10, "type": "int16"},
                             "scale": 0.1}]}},
        }
        with open(os.path.join(data, "sources.json"), "w") as f:
            json.dump(sources, f)
        env = dict(WINE_ENV, TALLYWICK_AGENT_DATA="Z:" + data.replace("/", "\\"))
        agent, agent_out = start(["wine", EXE], env=env)
        check(agent_out.wait_for(r"setup page ready at http://localhost:%d" % setup_port, 90) is not None,
              "the agent started with a data folder named outside ASCII")
        check(wait_page(setup_port, 30), "the setup page answers")
        check(post_pair(setup_port) in (200, 303), "a pairing code was asked for on the setup page")
        check(dev_out.wait_for(r"paired as Machine 1 \(machine-1\)", 60) is not None,
              "the agent paired with the development service over plain HTTP")
        ping = dev_out.wait_for(r"^.*ping from Machine 1: (\{.*\})$", 60)
        if check(ping is not None, "the service received a ping"):
            body = json.loads(ping.group(1))
            reading = body.get("reading", body)
            check(reading.get("status") == "run" and reading.get("cycleCount") == 2
                  and abs(reading.get("custom", {}).get("temp", 0) - 10) < 1e-9,
                  "the ping carries the device's values (status run, 2 cycles, temp 10): " + ping.group(1))
        with open(os.path.join(data, "state.json")) as f:
            state = json.load(f)
        sealed = state["machines"][0].get("protectedToken", "")
        blob = base64.b64decode(sealed) if sealed else b""
        check(blob.startswith(DPAPI_HEADERS), "the token in state.json is a DPAPI blob")
        check(not re.search(r"[0-9a-f]{40}", json.dumps(state)), "no token in the clear in state.json")
        agent.send_signal(signal.SIGINT)
        check(agent.wait(30) == 0, "Ctrl+C stops the agent with status 0")
    finally:
        for p in (agent, dev, modbus):
            if p and p.poll() is None:
                p.kill()
                p.wait()


def service_install():
    code, out, err = wine(EXE, "install", env=dict(WINE_ENV, TALLYWICK_AGENT_DATA="C:\\dev"))
    check(code == 1 and "TALLYWICK_AGENT_DATA is for development; the service always uses" in err,
          "install refuses while TALLYWICK_AGENT_DATA is set: " + err.strip())

    # A console sees ProgramData as C:\ProgramData, a Wine service as
    # C:\users\Public: both folders get the same settings.
    port = free_port()
    for folder in ("C:\\ProgramData\\Tallywick Agent", "C:\\users\\Public\\Tallywick Agent"):
        write_config(unix_path(folder), {"server": "http://127.0.0.1:9", "port": port})

    code, out, err = wine(EXE, "install")
    check(code == 0 and "Installed and started, sending to http://127.0.0.1:9" in out,
          "install installs and starts the service: " + (out + err).strip())
    registered, reg = service_registered()
    check(registered and '"C:\\Program Files\\Tallywick Agent\\tallywick-agent.exe"' in reg
          and "Corvanta Agent" in reg and "Sends this machine's tallywick to Corvanta" in reg
          and re.search(r"Start\s+REG_DWORD\s+0x2\b", reg),
          "the service is registered to start with the computer, with its path, names and description:\n" + reg)
    check(os.path.exists(unix_path("C:\\Program Files\\Tallywick Agent\\tallywick-agent.exe")),
          "the agent was copied to Program Files")
    link = unix_path("C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Corvanta Agent.url")
    check(os.path.exists(link) and open(link, "rb").read() ==
          f"[InternetShortcut]\r\nURL=http://localhost:{port}/\r\n".encode(), "the Start-menu link points at the page")
    check(wait_state("RUNNING", 60), "sc sees the service running: " + str(service_state()))
    check(wait_page(port, 60), "the service runs: its setup page answers")

    code, out, err = wine(EXE, "install")
    check(code == 0 and "Updated to 0.6.0 and restarted, sending to http://127.0.0.1:9" in out,
          "install again updates the running service in place: " + (out + err).strip())
    check(wait_state("RUNNING", 60), "sc sees the updated service running: " + str(service_state()))
    check(wait_page(port, 60), "the updated service runs again")

    code, out, err = wine(EXE, "uninstall")
    check(code == 0 and out.startswith("Removed. The pairing stays in"), "uninstall removes the service: " + out + err)
    check(wait_gone(port, 30), "the service stopped: its setup page is gone")
    end = time.time() + 30
    while service_registered()[0] and time.time() < end:
        time.sleep(1)  # a service is deleted once it has stopped
    check(not service_registered()[0] and service_state() is None,
          "the service is deleted from the service manager (reg and sc no longer find it)")
    check(not os.path.exists(link), "the Start-menu link is removed")
    code, out, err = wine(EXE, "uninstall")
    check(code == 1 and err.strip() == "the service is not installed", "uninstall again: " + err.strip())


def main():
    code, out, _ = wine(EXE, "version")
    check(code == 0 and out == "0.6.0\n", "version prints 0.6.0: " + repr(out))
    agent_run()
    service_install()
    if failures:
        print(f"{len(failures)} check(s) failed", flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
