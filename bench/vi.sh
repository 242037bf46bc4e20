# vi on a 100 MB file in a terminal (a pseudo-terminal of 80x24): the time
# to the first screen (the line total shown), the time of G (the last line
# drawn), and the peak resident memory, against vim-tiny on the same file.
# Ratios are ours/theirs, medians over the rounds.
. "$(dirname "$0")/lib.sh"
vim=$(command -v vim.tiny || command -v vim) || { echo "vi: vim-tiny is not installed"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$tc" "$work/vi"
lines=2184532
awk -v n=$lines 'BEGIN { for (i = 1; i < n; i++) printf "line %07d of the benchmark file, 48 bytes\n", i
	print "the very last line of the file" }' > "$work/f"

cat > "$work/drive.py" <<'EOF'
import os, pty, sys, time, select, signal, fcntl, termios, struct

def run(argv, total):
    pid, fd = pty.fork()
    if pid == 0:
        os.environ["TERM"] = "xterm"
        os.environ["EXINIT"] = "set noai noshowmatch noic noflash"
        os.execvp(argv[0], argv)
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    start = time.monotonic()
    seen = b""
    def until(marker, limit=60):
        nonlocal seen
        end = time.monotonic() + limit
        while marker not in seen:
            left = end - time.monotonic()
            if left <= 0:
                raise SystemExit("no %r on the screen" % marker)
            r, _, _ = select.select([fd], [], [], left)
            if r:
                try:
                    seen += os.read(fd, 65536)
                except OSError:
                    raise SystemExit("editor ended early")
        return time.monotonic()
    first = until(str(total).encode()) - start
    time.sleep(0.3)  # let it settle: no late output counts for G
    while select.select([fd], [], [], 0.05)[0]:
        os.read(fd, 65536)
    seen = b""
    t = time.monotonic()
    os.write(fd, b"G")
    g = until(b"the very last line") - t
    with open("/proc/%d/status" % pid) as s:
        hwm = [l.split()[1] for l in s if l.startswith("VmHWM")][0]
    os.write(fd, b"\x1b:q!\r")
    end = time.monotonic() + 10
    while time.monotonic() < end:
        r, _, _ = select.select([fd], [], [], 0.1)
        if r:
            try:
                if not os.read(fd, 65536):
                    break
            except OSError:
                break
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    os.waitpid(pid, 0)
    return first, g, int(hwm)

total, rounds = int(sys.argv[1]), int(sys.argv[2])
ours, theirs = sys.argv[3].split(), sys.argv[4].split()
rows = []
for _ in range(rounds):
    rows.append(run(ours, total) + run(theirs, total))
med = lambda v: sorted(v)[len(v) // 2]
mean = lambda v: sum(v) / len(v)
for label, i, unit, scale in (("first screen", 0, "ms", 1000), ("G", 1, "ms", 1000), ("peak resident memory", 2, "KiB", 1)):
    a = [r[i] for r in rows]
    b = [r[i + 3] for r in rows]
    print("vi 100 MB, %s: %.1f %s ours, %.1f %s vim (means), median ratio %.3f over %d rounds" %
          (label, mean(a) * scale, unit, mean(b) * scale, unit, med([x / y for x, y in zip(a, b)]), rounds))
EOF
cd "$work" && python3 drive.py $lines 7 "./vi f" "$vim -u NONE -i NONE -n f"
