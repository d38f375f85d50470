#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The shipped systemd units, run for real: systemd as PID 1 in a container,
# the units copied unchanged, the program where ExecStart expects it. Queried
# by chrony (NTPv4 and NTPv3, IPv4 and IPv6), by systemd-timesyncd and by a
# counting client.
#   systemd_test.sh RESPONDER SNTP_CLIENT
. "$(dirname "$0")/../harness/common.sh"
responder=$1 client=$2
. harness/container.sh

[ "$(id -u)" = 0 ] || skip "booting a container needs root"
command -v systemd-nspawn >/dev/null || skip "no systemd-nspawn (package systemd-container)"
command -v chronyd >/dev/null || skip "no chronyd (package chrony)"
installed systemd-timesyncd || unpacked_tool systemd-timesyncd lib/systemd/systemd-timesyncd >/dev/null ||
	skip "no systemd-timesyncd, installed or unpacked"
fail=0
trap container_stop EXIT

container_prepare 540
container_install_units "$responder"
container_boot
container_run systemctl start sntp-responder.socket
check "socket unit listening" container_run systemctl is-active --quiet sntp-responder.socket

within() { awk -v v="$1" -v lim="$2" 'BEGIN { exit !(v < lim && v > -lim) }'; }

# The first sample of a fresh socket must be as good as the later ones:
# without an arrival time it would be off by half a service start.
fresh_socket
first=$(timesyncd_offset) || first=
later=$(timesyncd_offset) || later=
echo "figure: systemd timesyncd first sample of a fresh socket ${first:-none} us, a later one ${later:-none} us"
check "timesyncd: first sample within 1 ms" within "${first:-1e9}" 1000
check "timesyncd: a later sample within 1 ms" within "${later:-1e9}" 1000

for addr in 127.0.0.1 ::1; do
	for version in 4 3; do
		fresh_socket
		if offset=$(chrony_offset "$CT_LEADER" "$addr" 123 version "$version"); then
			echo "figure: systemd $addr chrony NTPv$version offset $offset s"
			check "chrony NTPv$version over $addr accepts, offset under 1 ms" \
				awk -v o="$offset" 'BEGIN { exit !(o < 0.001 && o > -0.001) }'
		else
			check "chrony NTPv$version over $addr accepts" false
		fi
	done
done

read -r sent answered good secs < <(container_net bash -c "$(declare -f client_burst); client_burst $client 127.0.0.1 123 1 200 3000")
echo "figure: systemd sequential: sent $sent answered $answered wellformed $good in $secs s"
check "every sequential request answered, well formed" test "$good" = 200
read -r sent answered good secs < <(container_net bash -c "$(declare -f client_burst); client_burst $client ::1 123 20 20 3000")
echo "figure: systemd 20 clients: sent $sent answered $answered wellformed $good in $secs s"
check "every request of 20 clients answered, well formed" test "$good" = 400

exposure=$(container_run systemd-analyze security --no-pager sntp-responder.service 2>&1 | tail -1)
echo "figure: systemd-analyze security of the shipped unit: $exposure"

# The same units with -d and -s on top, changed for -s as the unit says:
# the trace reaches the journal, and the sandbox lets the program read the
# kernel's clock state.
dropin=$CT_ROOT/etc/systemd/system/sntp-responder.service.d
mkdir -p "$dropin"
printf '[Service]\nExecStart=\nExecStart=/usr/local/sbin/sntp-responder -d -k -s -t 10\n%s\n%s\n' \
	ProtectClock=no "SystemCallFilter=adjtimex clock_adjtime" >"$dropin/sntp-test.conf"
container_run systemctl daemon-reload
fresh_socket
reply=$(container_net "$client" --show 127.0.0.1 123 || true)
for _ in $(seq 20); do
	container_run journalctl -q --no-pager -t sntp-responder 2>/dev/null | grep -q 'mode:3' && break
	sleep 0.25
done
trace=$(container_run journalctl -q --no-pager -t sntp-responder 2>/dev/null || true)
check "-d: the request's dump is in the journal" grep -q 'mode:3' <<<"$trace"
# The kernel is this machine's; timedatectl reads it the same way.
synced=$(container_run timedatectl show -p NTPSynchronized --value 2>/dev/null || true)
read -r b0 b1 _ <<<"$reply"
echo "figure: systemd -s: kernel synchronised: ${synced:-?}, reply byte 0 ${b0:-none}, stratum ${b1:-none}"
# A refused call would also read as unsynchronised: the unit must let it by.
check "-s: the sandbox lets the program read the clock state" \
	bash -c '! grep -q "adjtimex failed" <<<"$1"' _ "$trace"
if [ "$synced" = yes ]; then
	check "-s: a synchronised clock is served as stratum 1" test "${b1:-}" = 01
	check "-s: the trace says synchronised" grep -q 'clock: synchronised' <<<"$trace"
else
	check "-s: an unsynchronised clock is served as stratum 16, leap 3" \
		test "${b1:-}-$(((16#${b0:-0} >> 6)))" = "10-3"
	check "-s: the trace says unsynchronised" grep -q 'clock: unsynchronised' <<<"$trace"
fi

# Whatever ran, the service never failed and the sandbox never bit.
check "service not failed" test "$(container_run systemctl is-failed sntp-responder.service || true)" != failed
# systemd's lines about the units; the program's own trace is left out, and
# so is what systemd says it ignored (in a container on a busy machine it
# may fail to kill a control group that has already emptied).
journal=$(container_run journalctl -q --no-pager -u sntp-responder.service -u sntp-responder.socket 2>&1 |
	awk '/^[^ ]/ { own = / sntp-responder\[[0-9]+\]: / } !own && !/, ignoring: /' || true)
check "journal shows no seccomp kill, sandbox error or failure" \
	bash -c '! grep -iE "seccomp|SIGSYS|Bad system call|system-call filter|status=(2|1|31)|Failed|Permission denied|Operation not permitted" <<<"$1"' _ "$journal"
container_run journalctl -q --no-pager -k 2>/dev/null | grep -i 'audit.*sntp-responder' &&
	check "no audit record of the program" false

exposure=$(container_run systemd-analyze security --no-pager sntp-responder.service 2>&1 | tail -1)
echo "figure: systemd-analyze security with the changes for -s: $exposure"

[ "$fail" = 0 ] || { echo "journal:"; tail -30 <<<"$journal"; }
exit "$fail"
