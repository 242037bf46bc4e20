#!/bin/sh
# Heavy option parsing with case and shift: clustered short options,
# options with attached or separate arguments, long options with = or a
# separate value, "--", and error reports. Several command lines are parsed.
# args: -v -o out.txt --level=3 file1 -- -notanoption

usage_error() {
	echo "parse: $1" >&2
	return 2
}

parse() {
	verbose=0 quiet=no output= level=1 mode=copy names= rest=
	while [ $# -gt 0 ]; do
		case $1 in
		--) shift; break ;;
		--verbose) verbose=$((verbose + 1)) ;;
		--quiet) quiet=yes ;;
		--output=*) output=${1#--output=} ;;
		--output)
			[ $# -ge 2 ] || { usage_error "--output needs a value"; return; }
			output=$2; shift ;;
		--level=*) level=${1#*=} ;;
		--mode=copy|--mode=move|--mode=link) mode=${1#--mode=} ;;
		--mode=*) usage_error "bad mode ${1#--mode=}"; return ;;
		--*) usage_error "unknown option $1"; return ;;
		-o?*) output=${1#-o} ;;
		-l?*) level=${1#-l} ;;
		-[!-]?*)
			# split a cluster: -vqo file becomes -v -q -o file
			first=${1%"${1#-?}"}
			others=-${1#-?}
			shift
			set -- "$first" "$others" "$@"
			continue ;;
		-v) verbose=$((verbose + 1)) ;;
		-q) quiet=yes ;;
		-o)
			[ $# -ge 2 ] || { usage_error "-o needs a value"; return; }
			output=$2; shift ;;
		-l) level=$2; shift ;;
		-) names="$names <stdin>" ;;
		-*) usage_error "unknown option $1"; return ;;
		*) names="$names $1" ;;
		esac
		shift
	done
	for a; do rest="$rest [$a]"; done
	echo "verbose=$verbose quiet=$quiet output=${output:-none} level=$level mode=$mode"
	echo "names:${names:- none} rest:${rest:- none}"
}

run() {
	echo "== $*"
	parse "$@"
	echo "status $?"
}

run "$@"
run -vvq -o x --level=9 a b c
run -vqoout.txt --mode=move -- -x --y
run --output result --verbose --verbose - name
run -l 5 -v
run --mode=bogus
run -z
run -o
run --unknown=1 a
run ''  ' spaced name ' "*"
i=0
args=
while [ $i -lt 40 ]; do args="$args -v f$i"; i=$((i + 1)); done
run $args
