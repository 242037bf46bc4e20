#!/bin/sh
# Installs into a fresh root and checks that every applet has its link and
# runs through it: "NAME --help" shows NAME's usage.
set -eu
build=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
cmake --install "$build" --prefix "$root" >/dev/null
n=0
for link in "$root"/bin/* "$root"/sbin/*; do
	[ -L "$link" ] || continue
	name=${link##*/}
	out=$("$link" --help 2>&1 >/dev/null || true)
	case $out in
	*"Usage: $name "* | *"No help available."*) n=$((n + 1)) ;;
	*) echo "$name: no usage through its link: $out"; exit 1 ;;
	esac
done
rows=$(grep -c '^APPLET(' "$(dirname "$0")/../../core/applets.def")
[ "$n" -eq "$rows" ] || { echo "$n links for $rows applets"; exit 1; }
echo "$n links"
