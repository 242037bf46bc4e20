# insmod's linking for a 2.4 kernel (reading, symbols, layout, relocation
# and the image, handed to the stand-in kernel) of a 2 MB object with about
# 50,000 relocations, against binutils' ld laying out the same object.
. "$(dirname "$0")/lib.sh"
if ! command -v mips-linux-gnu-gcc >/dev/null || ! command -v mips-linux-gnu-ld >/dev/null; then
	echo "modules: no mips-linux-gnu-gcc or -ld; skipped"
	exit 0
fi
# the stand-in kernel lives on a tmpfs of a mount namespace of our own
if [ -z "${TC_BENCH_NAMESPACE:-}" ]; then
	exec unshare -m --propagation private env TC_BENCH_NAMESPACE=1 bash "$0" "$@"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mount -t tmpfs tmpfs /run
k=/run/kernel-modules
mkdir $k
echo 2.4.20 > $k/release
printf 'c0001000 printk\nc0002000 kmalloc\n' > $k/symbols
: > $k/modules
ln -s "$tc" "$work/insmod"

# 2,700 functions, each reading and writing arrays of its own and of its
# neighbours (HI16/LO16 pairs), calling two others (26) and listed in a
# table of pointers (32).
awk 'BEGIN {
	n = 2700
	print "extern int printk(const char *, ...);"
	for (i = 0; i < n; i++) printf "int a%d[64]; static int b%d[64]; int c%d[64] = {%d};\n", i, i, i, i
	for (i = 0; i < n; i++) printf "int f%d(int x);\n", i
	for (i = 0; i < n; i++) {
		j = (i + 1) % n; k = (i + 7) % n
		printf "int f%d(int x) { a%d[x & 63] += b%d[x & 31] + a%d[3] + a%d[5] + b%d[7];", i, i, i, j, k, j
		printf " b%d[1] = a%d[2] + a%d[4] + a%d[6]; if (x > 1) x += f%d(x - 1) + f%d(x - 2);", i, k, j, i, j, k
		printf " printk(\"%%d\", x); return x + a%d[9] + c%d[x & 63]; }\n", k, j
	}
	printf "int (*table[])(int) = {"
	for (i = 0; i < n; i++) printf "f%d,", i
	print "};"
	print "static const char l[] __attribute__((section(\".modinfo\"), used)) = \"license=GPL\";"
}' > "$work/big.c"
mips-linux-gnu-gcc -c -O1 -mno-abicalls -fno-pic -G 0 -fcommon "$work/big.c" -o "$work/big.o"
relocs=$(mips-linux-gnu-readelf -r "$work/big.o" | grep -c R_MIPS)
printf 'modules: object %s bytes, %s relocations\n' "$(stat -c %s "$work/big.o")" "$relocs"
"$work/insmod" "$work/big.o" || exit 1
printf 'SECTIONS {\n .text 0xc0010060 : { *(.text) }\n .rodata : { *(.rodata*) }\n .data : { *(.data) }\n .bss : { *(.bss) *(COMMON) }\n /DISCARD/ : { *(*) }\n}\n' > "$work/layout.ld"
ratio "insmod of a 2 MB object, $relocs relocations (toolcase / ld -N -T)" 3 5 \
	"$work/insmod $work/big.o" \
	"mips-linux-gnu-ld -N -T $work/layout.ld --defsym printk=0xc0001000 $work/big.o -o $work/linked"
