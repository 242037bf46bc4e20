#!/usr/bin/env bash
# The whole device: the time from ./do run to the console prompt (built,
# cached) on both targets, and the memory of the idle device (private dirty
# of every process and the sum, after the console shell has started)
# against Debian's peers started the same way, in new PID, mount and
# network namespaces: dash as the console shell, rsyslogd, openbsd-inetd.
# sysvinit's init is not installed on these machines (installing it would
# replace the machine's own), so the peers' sum counts no init and ours is
# given with and without init. Then the stripped sizes of both binaries.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" = 0 ] || { echo "device: needs root (the link to the device)"; exit 0; }
command -v rsyslogd >/dev/null && [ -x /usr/sbin/inetd ] ||
	{ echo "device: rsyslog and openbsd-inetd are needed as peers"; exit 0; }
for t in native mips; do
	[ -e build/$t/toolcase ] || { echo "device: build/$t is not built"; exit 0; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

TOOLCASE_ROOT_PASSWORD=$(python3 -c 'import secrets; print(secrets.token_urlsafe(9))') \
python3 - "$work" <<'EOF'
import os, re, subprocess, sys, time
import pexpect

work = sys.argv[1]
root = os.path.realpath("build/rootfs")

def dirty(pid):
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            return int(re.search(r"^Private_Dirty:\s+(\d+)", f.read(), re.M).group(1))
    except (OSError, AttributeError):
        return 0

def name(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().split(b"\0")[0].decode()
    except OSError:
        return "?"

def pids_where(test):
    out = []
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                if test(int(p)):
                    out.append(int(p))
            except OSError:
                pass
    return sorted(out)

def boot(target):
    args = ["run"] + (["--target", "mips"] if target == "mips" else [])
    # once to build and cache, then timed
    for timed in (False, True):
        t0 = time.time()
        c = pexpect.spawn("./do", args, dimensions=(24, 80), timeout=300)
        c.expect("Please press Enter to activate this console. ")
        took = time.time() - t0
        c.send("\r")
        c.expect("# ")
        if timed:
            break
        c.send("poweroff\r")
        c.expect(pexpect.EOF)
    print("device %s: ./do run to the console prompt %.2f s" % (target, took))
    return c

c = boot("native")
time.sleep(1.5)
ours = pids_where(lambda p: os.readlink("/proc/%d/root" % p) == root)
rows = [(name(p), dirty(p)) for p in ours]
c.send("poweroff\r")
c.expect(pexpect.EOF, timeout=60)

conf = os.path.join(work, "rsyslog.conf")
with open(conf, "w") as f:
    f.write('module(load="imuxsock" SysSock.Name="%s/log")\n*.* %s/messages\n' % (work, work))
with open(os.path.join(work, "inetd.conf"), "w") as f:
    f.write("telnet stream tcp nowait root /usr/sbin/telnetd telnetd\necho stream tcp nowait root internal\n")
p = pexpect.spawn("unshare", ["--pid", "--fork", "--mount", "--net", "--kill-child", "sh", "-c",
                  'ip link set lo up; rsyslogd -n -f "$0/rsyslog.conf" -i "$0/rsyslog.pid" & '
                  '/usr/sbin/inetd -i "$0/inetd.conf" & exec dash -i', work],
                  env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "PS1": "# ", "HOME": "/"},
                  dimensions=(24, 80), timeout=30)
p.expect("# ")
time.sleep(1.5)
ns = os.readlink("/proc/%d/ns/pid_for_children" % p.pid)
inner = pids_where(lambda q: os.readlink("/proc/%d/ns/pid" % q) == ns)
peers = [(name(q), dirty(q)) for q in inner]
p.terminate(force=True)

for who, table in (("ours", rows), ("peers", peers)):
    for n, kb in table:
        print("device memory %s: %-20s %5d kB private dirty" % (who, os.path.basename(n), kb))
total = sum(kb for _, kb in rows)
no_init = total - rows[0][1]  # the first is init, process 1
theirs = sum(kb for _, kb in peers)
print("device memory idle: %d kB ours (%d kB without init), %d kB peers without init; ratio ours/peers %.2f (%.2f without init)"
      % (total, no_init, theirs, total / theirs, no_init / theirs))

c = boot("mips")
c.send("poweroff\r")
c.expect(pexpect.EOF, timeout=120)
EOF
bash bench/size.sh
