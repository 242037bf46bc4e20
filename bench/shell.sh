# The shell against dash: start-up, an arithmetic loop, fork and exec,
# command substitution, parameter operators and splitting, a 20,000-line
# script, a large here-document, printf, a configure-style run and a real
# autoconf configure script. Each workload first has to give the same
# output under both shells; then both are timed in alternating hyperfine
# rounds and the median ratio ours / dash is printed, with the geometric mean
# at the end, and the peak resident memory of both on the 20,000-line script.
# With TOOLCASE_BASE naming an earlier build, that one runs in the same
# rounds too, and its median ratio to dash is printed after ours.
. "$(dirname "$0")/lib.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# a copy, so that a rebuild during the run does not change the binary
cp "$tc" "$work/sh"
ours=$work/sh
dash=/usr/bin/dash
base=
if [ -n "${TOOLCASE_BASE:-}" ]; then
	mkdir "$work/base"
	cp "$TOOLCASE_BASE" "$work/base/sh"
	base=$work/base/sh
fi

if ! "$ours" -c 'echo ok' 2>/dev/null | grep -qx ok; then
	echo "shell: $tc has no working sh applet; nothing to compare"
	exit 0
fi

cat > "$work/loop.sh" <<'EOF'
i=0
while [ $i -lt 1000000 ]; do i=$((i + 1)); done
echo $i
EOF
cat > "$work/fork.sh" <<'EOF'
i=0
while [ $i -lt 5000 ]; do /bin/true; i=$((i + 1)); done
echo $i
EOF
cat > "$work/subst.sh" <<'EOF'
i=0
while [ $i -lt 5000 ]; do x=$(echo $i); i=$((i + 1)); done
echo $x
EOF
cat > "$work/params.sh" <<'EOF'
line="f1 f2 f3 f4 f5 f6 f7 f8 f9 f10 f11 f12 f13 f14 f15 f16 f17 f18 f19 f20"
x=/usr/local/lib/libexample.so.1
i=0
while [ $i -lt 100000 ]; do
	a=${x##*/} b=${x%.*} c=${#x}
	set -- $line
	i=$((i + 1))
done
echo $a $b $c $# $20
EOF
# 100 functions with a case each, then calls up to 20,000 lines in all
awk 'BEGIN {
	print "r=0"
	for (f = 0; f < 100; f++) {
		printf "f%d() {\n\tcase $1 in\n\ta) r=$((r + %d)) ;;\n\tb) r=$((r - 1)) ;;\n\t*) s=\"$s$1\" ;;\n\tesac\n}\n", f, f
	}
	split("a b c", w, " ")
	for (i = 1; i <= 20000 - 702; i++)
		printf "f%d %s\n", i % 100, w[i % 3 + 1]
	print "echo $r ${#s}"
}' > "$work/big.sh"
{
	echo 'a=alpha b=beta n=3'
	echo 'cat <<EOF | wc -c'
	awk 'BEGIN { for (i = 0; i < 200000; i++) print "line $a ${b} $n text" }'
	echo 'EOF'
} > "$work/heredoc.sh"

cat > "$work/printf.sh" <<'EOF'
i=0
while [ $i -lt 5000 ]; do printf '%s=%d %5.2f %x\n' name $i 3.25 $i; i=$((i + 1)); done | tail -n 1
EOF
# what a configure script does most: a check per test program, its
# messages through printf, here-documents into conftest files, test, case,
# eval of cache variables, sed on the results and config.status' output
awk 'BEGIN {
	print "cd \"${0%/*}\""
	print "exec 6>/dev/null"
	print "ac_cv_total=0"
	print "as_fn_append() { eval $1=\\$$1\\$2; }"
	for (i = 0; i < 400; i++) {
		printf "printf %%s \"checking for func%d... \" >&6\n", i
		printf "cat > conftest.c <<_ACEOF\n#define PACKAGE \"p\"\n/* func%d */\nint main(void) { return func%d(); }\n_ACEOF\n", i, i
		printf "if test -s conftest.c && test %d -ne 7; then ac_res=yes; else ac_res=no; fi\n", i
		printf "case $ac_res in yes) as_fn_append ac_defs \" -DHAVE_FUNC%d=1\"; ac_cv_total=$((ac_cv_total + 1)) ;; *) ;; esac\n", i
		printf "eval \"ac_cv_func_func%d=\\$ac_res\"\n", i
		printf "printf %%s\\\\n \"$ac_res\" >&6\n"
	}
	print "rm -f conftest.c"
	print "printf %s\\n \"$ac_defs\" | sed \"s/ -D/\\n#define /g; s/=1/ 1/g\" > confdefs.h"
	print "while read -r l; do case $l in *FUNC1*) n=$((n + 1));; esac; done < confdefs.h"
	print "echo $ac_cv_total $n ${#ac_defs}"
}' > "$work/configure.sh"

# A small real configure script, made by autoconf now: a compiler, headers
# and functions checked by compiling and linking test programs, config.h
# and a Makefile written by config.status.
if command -v autoconf >/dev/null && command -v cc >/dev/null; then
	mkdir "$work/autoconf"
	cat > "$work/autoconf/configure.ac" <<'EOF'
AC_INIT([bench], [1.0])
AC_CONFIG_SRCDIR([bench.c])
AC_CONFIG_HEADERS([config.h])
AC_PROG_CC
AC_CHECK_HEADERS([fcntl.h limits.h stdint.h sys/ioctl.h sys/time.h termios.h utmp.h no_such_header.h])
AC_CHECK_FUNCS([memmove strchr strdup strndup strtoul getline pselect vfork no_such_function])
AC_CHECK_SIZEOF([long])
AC_CONFIG_FILES([Makefile])
AC_OUTPUT
EOF
	echo 'int main(void) { return 0; }' > "$work/autoconf/bench.c"
	printf 'CC = @CC@\nCFLAGS = @CFLAGS@\nall: bench\n' > "$work/autoconf/Makefile.in"
	(cd "$work/autoconf" && autoheader 2>/dev/null && autoconf 2>/dev/null) || rm -rf "$work/autoconf"
fi

ratios=
# Times a command line under both shells in alternating rounds, so that drift
# of the machine falls on both alike, and records the median ratio. The
# command line is the shell's arguments, or with cmd set a command in which
# SH stands for the shell.
cmd=
timed() { # label, rounds, runs per round, warmup, arguments of the shell
	local label=$1 rounds=$2 runs=$3 warmup=$4 csv=$work/times.csv i a b c= earlier=
	shift 4
	a="$ours $*" b="$dash $*"
	[ -n "$base" ] && c="$base $*"
	if [ -n "$cmd" ]; then
		a=${cmd//SH/$ours} b=${cmd//SH/$dash}
		[ -n "$base" ] && c=${cmd//SH/$base}
	fi
	: > "$work/rounds"
	for i in $(seq "$rounds"); do
		hyperfine -N --style none --warmup "$warmup" --runs "$runs" --export-csv "$csv" \
			"$a" "$b" ${c:+"$c"} >/dev/null 2>&1
		awk -F, 'NR == 2 { a = $2 } NR == 3 { b = $2 } NR == 4 { c = $2 }
			END { print a / b, a, b, c / b }' "$csv" >> "$work/rounds"
	done
	if [ -n "$base" ]; then
		earlier=$(sort -g -k 4 "$work/rounds" | awk '{ r[NR] = $4 } END { printf ", earlier build %.3f", r[int((NR + 1) / 2)] }')
	fi
	set -- $(sort -g "$work/rounds" | awk '{ r[NR] = $1; sa += $2; sb += $3 }
		END { print r[int((NR + 1) / 2)], sa / NR, sb / NR }')
	if awk -v a="$3" 'BEGIN { exit !(a < 0.1) }'; then
		printf '%s: %.3f ms ours, %.3f ms dash, ratio %.3f%s\n' "$label" \
			"$(awk -v t="$2" 'BEGIN { print t * 1000 }')" "$(awk -v t="$3" 'BEGIN { print t * 1000 }')" "$1" "$earlier"
	else
		printf '%s: %.3f s ours, %.3f s dash, ratio %.3f%s\n' "$label" "$2" "$3" "$1" "$earlier"
	fi
	ratios="$ratios $1"
}

bench() { # label, rounds, runs per round, script
	local a b
	a=$("$ours" "$4" 2>&1)
	b=$("$dash" "$4" 2>&1)
	if [ "$a" != "$b" ]; then
		echo "$1: outputs differ, not timed (ours: $(printf %s "$a" | head -c 80); dash: $(printf %s "$b" | head -c 80))"
		return
	fi
	timed "$1" "$2" "$3" 1 "$4"
}

a=$("$ours" -c 'echo $((1 + 1)) "$0"' x)
b=$("$dash" -c 'echo $((1 + 1)) "$0"' x)
if [ "$a" = "$b" ]; then
	timed "start-up sh -c : (3,600 runs)" 9 400 20 -c :
else
	echo "start-up: outputs differ, not timed"
fi
bench "while loop, 1,000,000 arithmetic rounds" 3 1 "$work/loop.sh"
bench "5,000 fork and exec of /bin/true" 3 1 "$work/fork.sh"
bench "5,000 x=\$(echo \$i)" 5 1 "$work/subst.sh"
bench "100,000 rounds of \${x##*/} \${x%.*} \${#x} set -- \$line" 3 1 "$work/params.sh"
bench "20,000-line script with functions and case" 5 4 "$work/big.sh"
bench "here-document of 200,000 expanded lines | wc -c" 5 2 "$work/heredoc.sh"
bench "5,000 printf calls" 3 3 "$work/printf.sh"
bench "configure-style run: 400 checks" 5 3 "$work/configure.sh"
if [ -d "$work/autoconf" ]; then
	# CONFIG_SHELL runs config.status under the same shell; config.h and
	# the Makefile have to come out the same.
	cmd="env -C $work/autoconf CONFIG_SHELL=SH SH ./configure -q"
	a=$(cd "$work/autoconf" && CONFIG_SHELL=$ours "$ours" ./configure -q 2>&1 && cat config.h Makefile)
	b=$(cd "$work/autoconf" && CONFIG_SHELL=$dash "$dash" ./configure -q 2>&1 && cat config.h Makefile)
	if [ "$a" = "$b" ]; then
		timed "autoconf configure run (CONFIG_SHELL, 19 checks)" 5 2 1
	else
		echo "autoconf configure run: outputs differ, not timed"
	fi
	cmd=
else
	echo "autoconf configure run: no autoconf or no cc, not timed"
fi

if [ -n "$ratios" ]; then
	echo "$ratios" | awk '{ s = 0; for (i = 1; i <= NF; i++) s += log($i); printf "geometric mean of %d ratios: %.3f\n", NF, exp(s / NF) }'
fi

# peak resident memory on the 20,000-line script, in KiB
if [ -x /usr/bin/time ]; then
	a=$(/usr/bin/time -f %M "$ours" "$work/big.sh" 2>&1 >/dev/null | tail -n 1)
	b=$(/usr/bin/time -f %M "$dash" "$work/big.sh" 2>&1 >/dev/null | tail -n 1)
	echo "peak RSS on the 20,000-line script: $a KiB ours, $b KiB dash, ratio $(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", a / b }')"
fi
