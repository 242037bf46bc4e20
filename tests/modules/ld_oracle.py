#!/usr/bin/env python3
# The linker as the oracle for insmod's image: given the object, the image
# the stand-in kernel received and the kernel's symbols, it finds where
# insmod put each section (from the exported symbols: every section of the
# test objects starts with a global "<section>_mark"-style symbol named in
# MARKS), links the same object with binutils' ld at those addresses and
# prints "same SECTION" or "differ SECTION at OFFSET" for every section
# that has contents.
#   ld_oracle.py OBJECT IMAGE BASE SYMBOLS LD OBJCOPY WORKDIR
import struct, subprocess, sys, os

obj, image_path, base, symbols, ld, objcopy, work = sys.argv[1:8]
base = int(base, 16)
data = open(obj, "rb").read()
image = open(image_path, "rb").read()

def word(b, at):
    return struct.unpack(">I", b[at:at + 4])[0]

# the object's sections and symbols
shoff = word(data, 32)
shnum, shstrndx = struct.unpack(">HH", data[48:52])
secs = []
for i in range(shnum):
    secs.append(struct.unpack(">10I", data[shoff + 40 * i:shoff + 40 * i + 40]))
def cstr(tab, off):
    s = secs[tab]
    start = s[4] + off
    return data[start:data.index(b"\0", start)].decode()
names = [cstr(shstrndx, s[0]) for s in secs]
symtab = next(i for i, s in enumerate(secs) if s[1] == 2)
objsyms = {}
st = secs[symtab]
for k in range(1, st[5] // 16):
    e = data[st[4] + 16 * k:st[4] + 16 * k + 16]
    name_off, value, size, info, other, shndx = struct.unpack(">IIIBBH", e)
    if info >> 4 == 1 and 0 < shndx < 0xff00:
        objsyms[cstr(st[6], name_off)] = (names[shndx], value)

# where insmod put the exported symbols: the module record's table
count, table = word(image, 24), word(image, 32)
placed = {}
for k in range(count):
    at = table - base + 8 * k
    value, name = word(image, at), word(image, at + 4)
    n = image[name - base:image.index(b"\0", name - base)].decode()
    placed[n] = value

addr = {}
for sym, (sec, off) in objsyms.items():
    if sym in placed:
        addr.setdefault(sec, placed[sym] - off)

defsyms = []
for line in open(symbols):
    value, name = line.split()
    defsyms += ["--defsym", "%s=0x%s" % (name.replace("GPLONLY_", ""), value)]
# commons live where insmod placed them
for sym, value in placed.items():
    if sym not in objsyms:
        defsyms += ["--defsym", "%s=0x%x" % (sym, value)]

script = os.path.join(work, "layout.ld")
with open(script, "w") as f:
    f.write("SECTIONS {\n")
    for sec, a in sorted(addr.items(), key=lambda x: x[1]):
        f.write("  %s 0x%x : { *(%s) }\n" % (sec, a, sec))
    f.write("  /DISCARD/ : { *(*) }\n}\n")
out = os.path.join(work, "linked")
subprocess.run([ld, "-N", "-T", script] + defsyms + [obj, "-o", out], check=True)
for sec, a in sorted(addr.items(), key=lambda x: x[1]):
    i = names.index(sec)
    if secs[i][1] == 8:  # NOBITS: nothing to compare
        continue
    binf = os.path.join(work, sec.strip(".") + ".bin")
    subprocess.run([objcopy, "-O", "binary", "-j", sec, out, binf], check=True)
    want = open(binf, "rb").read()
    got = image[a - base:a - base + len(want)]
    if got == want:
        print("same", sec)
    else:
        first = next(k for k in range(len(want)) if k >= len(got) or got[k] != want[k])
        print("differ %s at %d" % (sec, first))
