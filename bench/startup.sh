# Start-up cost: "toolcase true" against coreutils' true, both dynamic.
. "$(dirname "$0")/lib.sh"
ratio "start-up (toolcase true / coreutils true)" 5 400 "$tc true" /bin/true
