# vi on a 50 MB file, typed at through a terminal (tmux): load it, go to
# its end (G), make one change (x) and write it (:wq). Wall time and peak
# resident memory against vim-tiny on the same file; ratios are ours/theirs.
. "$(dirname "$0")/lib.sh"
vim=$(command -v vim.tiny || command -v vim) || { echo "vi: vim-tiny is not installed"; exit 0; }
command -v tmux >/dev/null || { echo "vi: tmux is not installed"; exit 0; }
work=$(mktemp -d)
sock=$work/tmux.sock
trap 'tmux -S "$sock" kill-server 2>/dev/null; rm -rf "$work"' EXIT
ln -s "$tc" "$work/vi"
awk 'BEGIN { for (i = 0; i < 1092266; i++) printf "line %07d of the benchmark file, 48 bytes\n", i }' > "$work/orig"
printf 'last line\n' >> "$work/orig"

# one run: editor command line; prints "seconds kilobytes"
one() {
	cp "$work/orig" "$work/f"
	rm -f "$work/out" "$work/done"
	tmux -f /dev/null -S "$sock" new-session -d -x 80 -y 24 -s run \
		"cd $work && /usr/bin/time -f '%e %M' -o out $1 f; touch done; sleep 60"
	local i=0
	# ready when the bottom row shows something
	while [ -z "$(tmux -S "$sock" capture-pane -p -t =run: | sed '/^$/d' | tail -n 1 | grep -v '^~$')" ] ||
		[ "$(tmux -S "$sock" capture-pane -p -t =run: | grep -c .)" -lt 2 ]; do
		i=$((i + 1)); [ $i -gt 3000 ] && break; sleep 0.01
	done
	tmux -S "$sock" send-keys -t =run: -l 'Gx:wq'
	tmux -S "$sock" send-keys -t =run: Enter
	i=0
	while [ ! -e "$work/done" ]; do i=$((i + 1)); [ $i -gt 6000 ] && break; sleep 0.01; done
	tmux -S "$sock" kill-session -t =run: 2>/dev/null
	cat "$work/out"
}

rounds=5
: > "$work/ratios"
for r in $(seq $rounds); do
	set -- $(one "env EXINIT='set noai noshowmatch noic noflash' ./vi") $(one "$vim -u NONE -i NONE -n -c 'set ttimeoutlen=50'")
	echo "$1 $2 $3 $4" >> "$work/ratios"
done
# the edit must have happened: the x took the "l" of the last line
tail -c 10 "$work/f" | grep -q '^ast line$' || echo "vi: the last run's file is not as expected"
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
tr=$(awk '{ print $1 / $3 }' "$work/ratios" | median)
mr=$(awk '{ print $2 / $4 }' "$work/ratios" | median)
awk -v tr="$tr" -v mr="$mr" '{ st += $1; sv += $3; mt += $2; mv += $4 }
	END {
		printf "vi 50 MB, G x :wq: %.2f s ours, %.2f s vim (means), median time ratio %.3f over %d rounds\n", st / NR, sv / NR, tr, NR
		printf "vi 50 MB, peak resident memory: %d KiB ours, %d KiB vim (means), median memory ratio %.3f\n", mt / NR, mv / NR, mr
	}' "$work/ratios"
