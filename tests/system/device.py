#!/usr/bin/env python3
"""Boots a device root filesystem as ./do run does (system/boot.sh: init as
process 1 of new PID, mount, UTS and network namespaces, its console on a
new pseudo-terminal), links it by a veth pair to a network namespace of
the test's own that holds the client's end (198.51.100.1/24), and runs a
pexpect script there against Debian's telnet client.

    device.py ROOT BOOT_SH SCALE SCRIPT

SCRIPT is python run with these names defined:
    telnet()            a pexpect session of telnet 198.51.100.2, started
                        once telnetd answers (bounded retries)
    want(c, text, t)    wait (t seconds times SCALE) for text, else fail
    console()           the console's output so far
    wait_file(path, text, n, t)
                        wait until ROOT/path holds text n times
    wait_log(text, t)   wait until the device's /var/log/messages holds text
    wait_end(t)         wait for the device's end
    root, scale, dev_pid
The script prints what it checked; "DEVICE OK" is printed after it has
run, the device has ended and nothing of it is left running. Then the
console transcript between "--- console" and "--- end". Every wait is
bounded; whatever is left is killed, and the namespace and link removed.
"""
import os
import select
import signal
import subprocess
import sys
import time

import pexpect

root, boot, scale, script = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]
root = os.path.realpath(root)
tag = "dv%d" % os.getpid()
out = bytearray()
master, slave = os.openpty()
proc = subprocess.Popen(
    ["unshare", "--pid", "--fork", "--mount", "--uts", "--net", "sh", boot, root, "--link"],
    stdin=slave, stdout=slave, stderr=slave, start_new_session=True,
    env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "TERM": "linux"})
os.close(slave)
dev_pid = None


def pump(timeout):
    """Reads what the console has within timeout; False when it had nothing."""
    r, _, _ = select.select([master], [], [], timeout)
    if not r:
        return False
    try:
        data = os.read(master, 65536)
    except OSError:
        data = b""
    out.extend(data)
    return bool(data)


def console():
    return out.decode("utf-8", "replace")


class Failed(Exception):
    pass


def fail(what):
    raise Failed(what)


def want(c, text, t=10):
    i = c.expect([text, pexpect.EOF, pexpect.TIMEOUT], timeout=t * scale)
    if i != 0:
        fail("%r; last: %r" % (text, c.before[-600:] if c.before else b""))
    pump(0)


def count_in(path, text):
    try:
        with open(os.path.join(root, path.lstrip("/")), "rb") as f:
            return f.read().count(text.encode())
    except OSError:
        return 0


def wait_file(path, text, n=1, t=10):
    deadline = time.time() + t * scale
    while count_in(path, text) < n:
        if time.time() > deadline:
            fail("%s holds %r fewer than %d times" % (path, text, n))
        pump(0.1)


def wait_log(text, t=10):
    """Waits until the device's /var/log/messages (a tmpfs of its own
    mount namespace, seen through its init) holds the text."""
    deadline = time.time() + t * scale
    while True:
        try:
            with open("/proc/%d/root/var/log/messages" % dev_pid, "rb") as f:
                if text.encode() in f.read():
                    return
        except OSError:
            pass
        if time.time() > deadline:
            fail("/var/log/messages never held %r" % text)
        pump(0.1)


def wait_end(t=20):
    deadline = time.time() + t * scale
    while proc.poll() is None and time.time() < deadline:
        pump(0.1)
    if proc.poll() is None:
        fail("the device did not end")


def telnet():
    deadline = time.time() + 30 * scale
    while True:
        c = pexpect.spawn("nsenter", ["--net=/proc/%d/ns/net" % client.pid, "telnet", "198.51.100.2"],
                          dimensions=(24, 80),
                          env={"TERM": "vt100", "PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})
        i = c.expect(["login: ", pexpect.EOF, pexpect.TIMEOUT], timeout=max(1, deadline - time.time()))
        if i == 0:
            return c
        c.close(force=True)
        if time.time() > deadline:
            fail("telnetd never answered: %r" % c.before)
        pump(0.2)


def left_running():
    """Processes of the machine whose root is the device's."""
    pids = []
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                if os.readlink("/proc/%s/root" % p) == root:
                    pids.append(int(p))
            except OSError:
                pass
    return pids


status = 1
# the client's network namespace, held by a process of its own
client = subprocess.Popen(["unshare", "--net", "sleep", "600"])
try:
    deadline = time.time() + 10
    while os.readlink("/proc/%d/ns/net" % client.pid) == os.readlink("/proc/self/ns/net"):
        if time.time() > deadline:
            fail("no network namespace for the client")
        time.sleep(0.01)
    ns = ["nsenter", "--net=/proc/%d/ns/net" % client.pid]
    pidfile = os.path.join(root, "run/boot.pid")
    deadline = time.time() + 10 * scale
    while not (os.path.exists(pidfile) and open(pidfile).read().strip()):
        if time.time() > deadline or proc.poll() is not None:
            fail("boot.sh never started")
        pump(0.05)
    dev_pid = int(open(pidfile).read())
    for cmd in (["ip", "link", "add", tag, "netns", str(client.pid), "type", "veth", "peer", "name", "eth0",
                 "netns", str(dev_pid)],
                ns + ["ip", "addr", "add", "198.51.100.1/24", "dev", tag],
                ns + ["ip", "link", "set", tag, "up"],
                ns + ["ip", "link", "set", "lo", "up"]):
        subprocess.run(cmd, check=True)
    exec(script)
    wait_end()
    deadline = time.time() + 5
    while left_running() and time.time() < deadline:
        time.sleep(0.1)
    if left_running():
        fail("left running: %r" % left_running())
    print("DEVICE OK")
    status = 0
except Failed as e:
    print("FAILED:", e)
finally:
    if proc.poll() is None:
        # the namespace's init ends by SIGKILL, and everything in it with it
        if dev_pid:
            try:
                os.kill(dev_pid, signal.SIGKILL)
            except OSError:
                pass
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    # the veth pair goes with the client's namespace
    client.kill()
    client.wait()
    while pump(0):
        pass
    sys.stdout.write("--- console\n" + console() + "\n--- end\n")
    sys.stdout.flush()
sys.exit(status)
