#!/bin/sh
# A start-up script in the style of the device's rcS: builds a small root
# tree in the current directory, then runs it as init would run rcS: reads
# the configuration, runs every S??* script in order with "start", mounts
# from an fstab-like table, sets the host name and writes a boot log.

root=$PWD/root
mkdir -p $root/etc/init.d $root/var/log $root/proc $root/tmp
cat > $root/etc/rc.conf <<'EOF'
# system configuration
HOSTNAME=router
NETWORK=yes
SERVICES="syslogd inetd telnetd"
DEBUG=
EOF
cat > $root/etc/fstab <<'EOF'
# device mountpoint type options
proc /proc proc defaults
tmpfs /tmp tmpfs size=1m,mode=1777

none /dev/pts devpts gid=5
EOF
cat > $root/etc/init.d/S10base <<'EOF'
case $1 in
start) log "base: mounting"; mount_all ;;
stop) log "base: nothing" ;;
esac
EOF
cat > $root/etc/init.d/S40network <<'EOF'
[ "$NETWORK" = yes ] || return 0
case $1 in
start)
	for ifc in lo eth0 eth1; do
		case $ifc in
		lo) addr=127.0.0.1 ;;
		eth*) addr=192.168.$(( ${ifc#eth} + 1 )).1 ;;
		esac
		log "network: $ifc $addr"
	done ;;
esac
EOF
cat > $root/etc/init.d/S50services <<'EOF'
start_service() {
	local name=$1 pidfile
	pidfile=$root/var/run/$name.pid
	mkdir -p ${pidfile%/*}
	echo $(( ${#name} * 100 )) > $pidfile
	log "service: started $name (pid $(cat $pidfile))"
}
case $1 in
start) for s in $SERVICES; do start_service $s; done ;;
esac
EOF
cat > $root/etc/init.d/S99local <<'EOF'
log "local: ${DEBUG:-no debug} on ${HOSTNAME:?no host name}"
EOF
printf '#!/bin/sh\necho broken\n' > $root/etc/init.d/README
chmod +x $root/etc/init.d/S*

bootlog=$root/var/log/boot
: > $bootlog
n=0
log() {
	n=$((n + 1))
	printf '%03d %s\n' $n "$*" | tee -a $bootlog
}

mount_all() {
	old_ifs=$IFS
	IFS='
'
	for line in $(cat $root/etc/fstab); do
		IFS=$old_ifs
		case $line in
		'#'*|'') continue ;;
		esac
		set -- $line
		[ $# -eq 4 ] || { log "fstab: bad line: $line"; continue; }
		if [ -d "$root$2" ]; then
			log "mount -t $3 -o $4 $1 $2"
		else
			log "skipping $2: no mount point"
		fi
	done
	IFS=$old_ifs
}

. $root/etc/rc.conf
log "starting $HOSTNAME"
for script in $root/etc/init.d/S[0-9][0-9]*; do
	[ -x "$script" ] || continue
	name=${script##*/}
	log "running ${name#S[0-9][0-9]}"
	set -- start
	. "$script"
done
echo $HOSTNAME > $root/etc/hostname
log "host name $(cat $root/etc/hostname)"
log "done: $(wc -l < $bootlog | tr -d ' ') lines before this one"
ls $root/var/run | sort
