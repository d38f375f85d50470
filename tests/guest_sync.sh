#!/bin/sh
# SPDX-License-Identifier: ISC
# -s beside the sync daemons small boxes run, on a real kernel clock: in the
# kernels stage's sync guest (../harness/kernels.sh), busybox ntpd,
# systemd-timesyncd and chrony (without rtcsync, then with it), each in
# turn, keep the guest's clock from the chronyd -x the stage runs outside
# it, reached as 10.0.2.2 on qemu's user networking. Then the program is
# asked with -s, and its reply held against what adjtimex said just before
# and just after: unsynchronised (leap 3, stratum 16) where the kernel's
# maximum error is 16 s or more, else stratum 1, the kernel's leap warning,
# and the maximum error as root dispersion. Each prints a line of the
# table in docs/openwrt.md ("sync: ..."). busybox ntpd goes first: it
# never sets the maximum error, so it must find the boot's own.
#   guest_sync.sh GUEST_RUN PROGRAM BUSYBOX_WITH_NTPD TIMESYNCD CHRONYD MODULE...
# With SYNC_SKIP set (why the guest has no server outside it), every case
# skips with that reason. A POSIX shell (busybox's).
set -u
run=$1 p=$2 ntpd=$3 timesyncd=$4 chronyd=$5
shift 5
server=10.0.2.2
passed=0 failed=0 skipped=0
work=/tmp/sync
mkdir -p $work

daemons="busybox-ntpd systemd-timesyncd chrony chrony-rtcsync"
skip_all() {
	for d in $daemons; do
		skipped=$((skipped + 1))
		echo "skip   -s beside $d: $1"
	done
	echo "sync: $passed passed, $failed failed, $skipped skipped"
	exit 0
}
[ -n "${SYNC_SKIP:-}" ] && skip_all "$SYNC_SKIP"

# The NIC (virtio over MMIO) and qemu's user network's guest address.
for m in "$@"; do
	insmod "$m" || skip_all "cannot load $m"
done
for _ in $(seq 50); do
	[ -e /sys/class/net/eth0 ] && break
	sleep 0.1
done
ip link set eth0 up && ip addr add 10.0.2.15/24 dev eth0 || skip_all "no eth0"
# Does the server answer? busybox ntpd -w asks and never sets the clock.
"$ntpd" ntpd -n -w -p $server >$work/probe.log 2>&1 &
probe=$!
for _ in $(seq 50); do
	grep -q "reply from" $work/probe.log && break
	sleep 0.2
done
kill $probe
wait $probe 2>/dev/null
grep -q "reply from" $work/probe.log ||
	skip_all "the server outside the guest ($server, port 123) does not answer: $(tail -n 1 $work/probe.log)"

# What the kernel says now (adjtimex, modes 0): k_max (us), k_status, its
# flags, k_ret (the call's return value and its words), k_offset (us).
kernel() {
	k=$(adjtimex)
	k_max=$(echo "$k" | sed -n 's/^ *maxerror: *\([0-9]*\).*/\1/p')
	k_status=$(echo "$k" | sed -n 's/^ *status: *\([0-9]*\).*/\1/p')
	k_flags=$(echo "$k" | sed -n 's/^ *status: *[0-9]* *(\(.*\))$/\1/p')
	k_ret=$(echo "$k" | sed -n 's/^ *return value: *//p')
	k_offset=$(echo "$k" | sed -n 's/^-o *offset: *\(-\{0,1\}[0-9]*\).*/\1/p')
	# Under STA_NANO the offset is in nanoseconds (busybox says "us"
	# and leaves the flag unnamed).
	if [ $((k_status & 8192)) != 0 ]; then
		k_offset=$((k_offset / 1000))
		k_flags="${k_flags:+$k_flags | }NANO"
	fi
}

# until CONDITION SECONDS: samples the kernel each second until CONDITION
# holds, at most SECONDS times.
until_() {
	for _ in $(seq "$2"); do
		kernel
		eval "$1" && return 0
		sleep 1
	done
	return 1
}

# check NAME PID CONDITION SECONDS: once the daemon (PID, already started)
# has the kernel in CONDITION, the program's -s reply against the kernel's
# word; the table's line; the daemon ended by its pid.
check() {
	name=$1 pid=$2 cond=$3 secs=$4
	if ! until_ "$cond" "$secs"; then
		failed=$((failed + 1))
		echo "FAILED -s beside $name: the kernel not [$cond] within $secs s (maxerror $k_max, status $k_status)"
		tail -n 5 $work/$name.log | sed 's/^/       /'
		kill "$pid"
		wait "$pid" 2>/dev/null
		return
	fi
	# Three seconds more of it, as a box would serve, read four times a
	# second: the returns adjtimex gave, and the maximum error's range.
	rets= max_lo=$k_max max_hi=$k_max
	for _ in $(seq 12); do
		sleep 0.25
		kernel
		case " $rets " in *" ${k_ret%% *} "*) ;; *) rets="${rets:+$rets }${k_ret%% *}" ;; esac
		[ "$k_max" -lt "$max_lo" ] && max_lo=$k_max
		[ "$k_max" -gt "$max_hi" ] && max_hi=$k_max
	done
	max0=$k_max
	out=$("$run" -- "$p" -s 2>&1)
	kernel
	line=$(echo "$out" | grep '^start=1 ')
	li=$(echo "$line" | sed -n 's/.* li=\([0-9-]*\).*/\1/p')
	stratum=$(echo "$line" | sed -n 's/.* stratum=\([0-9-]*\).*/\1/p')
	disp=$(echo "$line" | sed -n 's/.* dispersion=\([0-9-]*\).*/\1/p')
	# What the kernel's word makes of it.
	if [ "$max0" -ge 16000000 ] && [ "$k_max" -ge 16000000 ]; then
		want="li=3 stratum=16 dispersion=0"
		ok=$([ "$li:$stratum:$disp" = "3:16:0" ] && echo 1)
	elif [ "$max0" -lt 16000000 ] && [ "$k_max" -lt 16000000 ]; then
		wli=0
		[ $((k_status & 16)) != 0 ] && wli=1
		[ $((k_status & 32)) != 0 ] && wli=2
		# The maximum error, within a millisecond of the readings
		# either side: the kernel adds 500 us a second, and a daemon
		# may set it anew in between.
		lo=$max0 hi=$k_max
		[ "$lo" -gt "$hi" ] && lo=$k_max hi=$max0
		want="li=$wli stratum=1 dispersion in [$((lo - 1000)), $((hi + 1000))]"
		ok=$([ "$li:$stratum" = "$wli:1" ] && [ -n "$disp" ] && [ "$disp" -ge $((lo - 1000)) ] &&
			[ "$disp" -le $((hi + 1000)) ] && echo 1)
	else
		want="(the kernel crossed 16 s while asked: $max0, then $k_max)"
		ok=
	fi
	echo "sync: $name: status $k_status ($k_flags), maxerror $k_max us, adjtimex $k_ret, offset $k_offset us; over 3 s before: adjtimex $rets, maxerror $max_lo..$max_hi us; -s replies li=$li stratum=$stratum dispersion=${disp}us"
	if [ -n "$ok" ] && echo "$line" | grep -q ' status=0 .* replies=1 '; then
		passed=$((passed + 1))
		echo "ok     -s beside $name: $want"
	else
		failed=$((failed + 1))
		echo "FAILED -s beside $name: want $want"
		echo "$out" | sed 's/^/       /'
	fi
	kill "$pid"
	wait "$pid" 2>/dev/null
}

# busybox ntpd, OpenWrt's sysntpd: taken once the kernel's PLL is on.
"$ntpd" ntpd -n -d -p $server >$work/busybox-ntpd.log 2>&1 &
check busybox-ntpd $! '[ $((k_status & 1)) != 0 ]' 60

# systemd-timesyncd, as its own user, from its configuration file.
mkdir -p /etc/systemd /var/lib/systemd/timesync /run/systemd
chown systemd-timesync /var/lib/systemd/timesync
printf '[Time]\nNTP=%s\n' $server >/etc/systemd/timesyncd.conf
SYSTEMD_LOG_TARGET=console SYSTEMD_LOG_LEVEL=debug "$timesyncd" >$work/systemd-timesyncd.log 2>&1 &
check systemd-timesyncd $! '[ "$k_max" -lt 16000000 ]' 30

# chrony, with what the daemon itself needs, without rtcsync, then with it.
for name in chrony chrony-rtcsync; do
	cat >$work/$name.conf <<-EOF
		server $server iburst minpoll -4 maxpoll -4
		makestep 1 -1
		cmdport 0
		bindcmdaddress $work/$name.sock
		pidfile $work/$name.pid
	EOF
	[ $name = chrony-rtcsync ] && echo rtcsync >>$work/$name.conf
	"$chronyd" -d -u root -f $work/$name.conf >$work/$name.log 2>&1 &
	# Taken once chronyd has chosen its server and told the kernel an
	# error below 16 s (timesyncd's is still there before that).
	check $name $! '[ "$k_max" -lt 16000000 ] && grep -q "Selected source" $work/'$name.log 30
done

echo "$((100 * passed / (passed + failed)))% tests passed, $failed tests failed out of $((passed + failed)), $skipped skipped"
[ "$failed" = 0 ]
