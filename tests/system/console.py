#!/usr/bin/env python3
"""Boots ROOT's init as process 1 of new PID and mount namespaces with its
console on a new pseudo-terminal, and plays a script against the console.

    console.py ROOT BOOT_NS_SH STEPS_JSON [INIT ARGS...]

Steps (a JSON list), each a list:
    ["expect", TEXT, SECONDS]       wait until the console has shown TEXT
                                    (counted from the end of the last match)
    ["send", TEXT]                  type TEXT on the console
    ["file", PATH, TEXT, SECONDS]   wait until ROOT/PATH contains TEXT
    ["absent", PATH, TEXT]          fail if ROOT/PATH contains TEXT
    ["count", PATH, TEXT, N]        fail unless ROOT/PATH holds TEXT N times
    ["atleast", PATH, TEXT, N, SECONDS]
                                    wait until ROOT/PATH holds TEXT N times
    ["more", PATH, TEXT, N, SECONDS]
                                    wait until ROOT/PATH holds TEXT N times
                                    more than when the step began
    ["write", PATH, TEXT]           write TEXT to ROOT/PATH
    ["signal", NAME]                send SIGNAME to the namespace's init
    ["suspended", SECONDS]          wait until init waits in sigsuspend (its
                                    stop, waiting for SIGCONT)
    ["pending", NAME, SECONDS]      wait until SIGNAME is pending for init:
                                    sent, and held unhandled
    ["end", SECONDS]                wait for the namespace to end

Prints the console transcript between "--- console" and "--- end", then
"status N" (unshare's exit status, 128 + signal for the signal that ended
init), and exits 1 with "step K failed" when a step failed. Every wait is
bounded; whatever is left running is killed at the end.
"""
import json
import os
import select
import signal
import subprocess
import sys
import time


def main():
    root, boot, steps = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
    init_args = sys.argv[4:]
    master, slave = os.openpty()
    # A new session without a controlling terminal: init and its login
    # shell take the terminal, as on a console.
    proc = subprocess.Popen(
        ["unshare", "--pid", "--fork", "--mount", "--mount-proc",
         "sh", boot, root, "/sbin/init"] + init_args,
        stdin=slave, stdout=slave, stderr=slave, start_new_session=True,
        env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "TERM": "linux"})
    os.close(slave)
    out = bytearray()
    seen = 0
    failed = None

    def pump(timeout):
        r, _, _ = select.select([master], [], [], timeout)
        if r:
            try:
                data = os.read(master, 65536)
            except OSError:
                data = b""
            out.extend(data)
            return bool(data)
        return True

    def init_pid():
        try:
            with open("/proc/%d/task/%d/children" % (proc.pid, proc.pid)) as f:
                kids = f.read().split()
            return int(kids[0]) if kids else None
        except OSError:
            return None

    def count_in(path, text):
        try:
            with open(path, "rb") as f:
                return f.read().count(text.encode())
        except OSError:
            return 0

    def proc_file(pid, name):
        try:
            with open("/proc/%d/%s" % (pid, name)) as f:
                return f.read()
        except OSError:
            return ""

    def signal_pending(pid, sig):
        for line in proc_file(pid, "status").splitlines():
            if line.startswith(("SigPnd:", "ShdPnd:")):
                if int(line.split()[1], 16) & (1 << (sig - 1)):
                    return True
        return False

    for k, step in enumerate(steps):
        op = step[0]
        ok = True
        if op == "expect":
            text = step[1].encode()
            deadline = time.time() + step[2]
            while out.find(text, seen) < 0 and time.time() < deadline:
                if not pump(0.1) and proc.poll() is not None:
                    break
            pos = out.find(text, seen)
            ok = pos >= 0
            if ok:
                seen = pos + len(text)
        elif op == "send":
            os.write(master, step[1].encode())
        elif op == "file":
            path = os.path.join(root, step[1].lstrip("/"))
            deadline = time.time() + step[3]
            while True:
                try:
                    with open(path, "rb") as f:
                        ok = step[2].encode() in f.read()
                except OSError:
                    ok = False
                if ok or time.time() >= deadline:
                    break
                pump(0.1)
        elif op == "absent":
            try:
                with open(os.path.join(root, step[1].lstrip("/")), "rb") as f:
                    ok = step[2].encode() not in f.read()
            except OSError:
                ok = True
        elif op == "count":
            try:
                with open(os.path.join(root, step[1].lstrip("/")), "rb") as f:
                    ok = f.read().count(step[2].encode()) == step[3]
            except OSError:
                ok = step[3] == 0
        elif op == "atleast":
            path = os.path.join(root, step[1].lstrip("/"))
            deadline = time.time() + step[4]
            while True:
                try:
                    with open(path, "rb") as f:
                        ok = f.read().count(step[2].encode()) >= step[3]
                except OSError:
                    ok = False
                if ok or time.time() >= deadline:
                    break
                pump(0.1)
        elif op == "more":
            path = os.path.join(root, step[1].lstrip("/"))
            start = count_in(path, step[2])
            deadline = time.time() + step[4]
            while True:
                ok = count_in(path, step[2]) >= start + step[3]
                if ok or time.time() >= deadline:
                    break
                pump(0.1)
        elif op in ("suspended", "pending"):
            deadline = time.time() + step[-1]
            while True:
                pid = init_pid()
                ok = pid is not None and (
                    "sigsuspend" in proc_file(pid, "wchan") if op == "suspended"
                    else signal_pending(pid, getattr(signal, "SIG" + step[1])))
                if ok or time.time() >= deadline:
                    break
                pump(0.05)
        elif op == "write":
            with open(os.path.join(root, step[1].lstrip("/")), "w") as f:
                f.write(step[2])
        elif op == "signal":
            pid = init_pid()
            ok = pid is not None
            if ok:
                os.kill(pid, getattr(signal, "SIG" + step[1]))
        elif op == "end":
            deadline = time.time() + step[1]
            while proc.poll() is None and time.time() < deadline:
                pump(0.1)
            ok = proc.poll() is not None
        if not ok:
            failed = k
            break

    if proc.poll() is None:
        # the namespace's init ends by SIGKILL, and everything in it with it
        pid = init_pid()
        if pid:
            os.kill(pid, signal.SIGKILL)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    while True:
        r, _, _ = select.select([master], [], [], 0)
        if not r:
            break
        try:
            data = os.read(master, 65536)
        except OSError:
            break
        if not data:
            break
        out.extend(data)
    status = proc.returncode if proc.returncode >= 0 else 128 - proc.returncode
    sys.stdout.write("--- console\n" + out.decode("utf-8", "replace") + "\n--- end\n")
    sys.stdout.write("status %d\n" % status)
    if failed is not None:
        sys.stdout.write("step %d failed: %s\n" % (failed, json.dumps(steps[failed])))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
