#!/usr/bin/env python3
# A port mapper and a mount daemon in one process, for the NFS client's
# tests: it answers on 127.0.0.1 (inside the test's own network namespace)
# at port 111 and at MOUNTPORT, over UDP and TCP, and logs each call it
# takes to standard output as "prog vers proc proto args-hex".
#   rpc_server.py MOUNTPORT MODE
# MODE: v3 (MNT v1 and v3 registered, v3 answers a 24-byte handle), v1
# (only MNT v1, a 32-byte handle), status13 (MNT v3 answers status 13),
# garbage (MNT answers bytes that are no RPC reply), short (a reply cut
# inside the handle), nomountd (the port mapper lists no mount daemon).
import socket, struct, sys, select, os

mount_port = int(sys.argv[1])
mode = sys.argv[2]

def u32(v):
    return struct.pack(">I", v)

def registered():
    regs = [(100000, 2, 6, 111), (100000, 2, 17, 111), (100003, 3, 6, 2049), (100003, 3, 17, 2049)]
    if mode == "nomountd":
        return regs
    versions = [1] if mode == "v1" else [1, 3]
    for v in versions:
        regs += [(100005, v, 17, mount_port), (100005, v, 6, mount_port)]
    return regs

def accepted(xid, body, stat=0):
    return u32(xid) + u32(1) + u32(0) + u32(0) + u32(0) + u32(stat) + body

def answer(data, proto):
    if len(data) < 24:
        return None
    xid, mtype, rpcvers, prog, vers, proc = struct.unpack(">6I", data[:24])
    pos = 24
    for _ in range(2):  # credentials and verifier
        flavour, length = struct.unpack(">II", data[pos:pos + 8])
        pos += 8 + ((length + 3) & ~3)
    args = data[pos:]
    print(prog, vers, proc, proto, args.hex(), flush=True)
    if prog == 100000:
        if proc == 4:
            body = b"".join(u32(1) + struct.pack(">4I", *r) for r in registered()) + u32(0)
            return accepted(xid, body)
        if proc == 3:
            p, v, prot, _ = struct.unpack(">4I", args[:16])
            port = next((r[3] for r in registered() if r[0] == p and r[1] == v and r[2] == prot), 0)
            return accepted(xid, u32(port))
        return accepted(xid, b"", 3)
    if prog == 100005 and proc == 1:
        if mode == "garbage":
            return u32(xid) + b"\x01\x02garbage"
        if mode == "status13":
            return accepted(xid, u32(13))
        if vers == 3:
            body = u32(0) + u32(24) + bytes(range(1, 25)) + u32(1) + u32(1)
            if mode == "short":
                body = body[:16]
            return accepted(xid, body)
        if vers in (1, 2):
            return accepted(xid, u32(0) + bytes(range(101, 133)))
        return accepted(xid, b"", 2)
    return accepted(xid, b"", 1)

socks = []
for port in (111, mount_port):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind(("127.0.0.1", port))
    t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    t.bind(("127.0.0.1", port))
    t.listen(8)
    socks += [u, t]
print("ready", flush=True)
conns = []
while True:
    ready = select.select(socks + conns, [], [], 30)[0]
    if not ready:
        break  # nobody called for 30 s: the test is gone
    for s in ready:
        if s in conns:
            head = s.recv(4)
            if len(head) < 4:
                conns.remove(s)
                s.close()
                continue
            length = struct.unpack(">I", head)[0] & 0x7fffffff
            data = b""
            while len(data) < length:
                more = s.recv(length - len(data))
                if not more:
                    break
                data += more
            reply = answer(data, "tcp")
            if reply is not None:
                s.sendall(u32(0x80000000 | len(reply)) + reply)
        elif s.type == socket.SOCK_STREAM:
            c, _ = s.accept()
            conns.append(c)
        else:
            data, peer = s.recvfrom(65536)
            reply = answer(data, "udp")
            if reply is not None:
                s.sendto(reply, peer)
