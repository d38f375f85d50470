#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The shipped systemd units, run for real: systemd as PID 1 in a container,
# the units copied unchanged, the program where ExecStart expects it. Queried
# by chrony (NTPv4 and NTPv3, IPv4 and IPv6), by systemd-timesyncd and by a
# counting client. The units are judged by what they report of themselves.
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

# Whatever ran, judged by what the units say of themselves, not by what
# else systemd prints (such as a control group it could not clean up after
# a run that ended well). A stop ends the lingering run as it ends one in
# service: its last run exited 0, and the service never failed or restarted.
container_run systemctl stop sntp-responder.service
prop() { container_run systemctl show --property="$2" --value "$1"; } # unit, property
service="$(prop sntp-responder.service Result) $(prop sntp-responder.service NRestarts)"
service+=" $(prop sntp-responder.service ExecMainCode)/$(prop sntp-responder.service ExecMainStatus)"
# ExecMainCode 1 is CLD_EXITED: the process exited, with status 0.
check "service: result success, no restart, the last run exited 0 ($service)" \
	test "$service" = "success 0 1/0"
socket="$(prop sntp-responder.socket ActiveState) $(prop sntp-responder.socket Result)"
check "socket: still listening, result success ($socket)" test "$socket" = "active success"
# Every run's own records: systemd logs a unit's process that exits with
# a failure (EXIT_CODE and EXIT_STATUS: a status, or a signal such as
# SIGSYS from a filter) and a failed result (UNIT_RESULT); a run that ends
# well logs neither, or (at debug level) a clean exit.
records=$(container_run journalctl -q --no-pager -o export --output-fields=EXIT_CODE,EXIT_STATUS,UNIT_RESULT \
	-u sntp-responder.service -u sntp-responder.socket |
	awk -v RS= '/UNIT_RESULT=/ || (/EXIT_CODE=/ && !(/EXIT_CODE=exited(\n|$)/ && /EXIT_STATUS=0(\n|$)/)) {
		n = split($0, f, "\n"); r = ""
		for (i = 1; i <= n; i++) if (f[i] ~ /^(EXIT_CODE|EXIT_STATUS|UNIT_RESULT)=/) r = r " " f[i]
		print substr(r, 2) }' | sort | uniq -c | sed 's/^ *\([0-9]*\) /\1 x /' | paste -sd ';' - || true)
check "journal: no run of the units failed or exited badly${records:+ ($records)}" test -z "$records"
# And the program's own lines: it never served without its filter.
own=$(container_run journalctl -q --no-pager -t sntp-responder 2>/dev/null || true)
check "journal: the program never served without its system-call filter" \
	bash -c '! grep -q "no system-call filter" <<<"$1"' _ "$own"
journal=$(container_run journalctl -q --no-pager -u sntp-responder.service -u sntp-responder.socket 2>&1 || true)
container_run journalctl -q --no-pager -k 2>/dev/null | grep -i 'audit.*sntp-responder' &&
	check "no audit record of the program" false

exposure=$(container_run systemd-analyze security --no-pager sntp-responder.service 2>&1 | tail -1)
echo "figure: systemd-analyze security with the changes for -s: $exposure"

# A busy one-shot box, a start per request: nothing stops its socket.
svc_dropins=$CT_ROOT/etc/systemd/system/sntp-responder.service.d
sock_dropins=$CT_ROOT/etc/systemd/system/sntp-responder.socket.d
printf '[Service]\nExecStart=\nExecStart=/usr/local/sbin/sntp-responder -k\n' >"$svc_dropins/sntp-test.conf"
container_run systemctl daemon-reload
fresh_socket
read -r sent answered good secs < <(container_net bash -c "$(declare -f client_burst); client_burst $client 127.0.0.1 123 10 10 3000")
echo "figure: systemd one-shot, 10 clients: sent $sent answered $answered wellformed $good in $secs s"
check "one-shot: every request of 10 clients answered, a start each" test "$good" = 100
check "one-shot: the socket still listens after $good starts" \
	test "$(prop sntp-responder.socket ActiveState)" = active

# Units that give the program no datagram socket: each start exits 6 and
# leaves the request queued, which would start it again at once. The
# service stops its socket on that status: a start or two, not a loop.
starts_misused() { # the service's exits with status 6 in the journal
	container_run journalctl -q --no-pager -o export --output-fields=EXIT_STATUS \
		-u sntp-responder.service | grep -c '^EXIT_STATUS=6$' || true
}
# The socket's state once it has stopped, or after 5 s.
socket_stopped() {
	local state
	for _ in $(seq 20); do
		state=$(prop sntp-responder.socket ActiveState)
		[ "$state" = active ] || break
		sleep 0.25
	done
	echo "$state"
}
misused() { # what, what the program logs, the command that asks
	local before after state
	before=$(starts_misused)
	container_run systemctl daemon-reload
	fresh_socket
	"${@:3}" >/dev/null 2>&1 || true
	state=$(socket_stopped)
	# Any start still to come would come now.
	sleep 1
	after=$(starts_misused)
	echo "figure: systemd $1: $((after - before)) starts, then the socket $state"
	check "$1: the socket stopped ($state) after at most 3 starts ($((after - before)))" \
		test "$state" != active -a "$((after - before))" -ge 1 -a "$((after - before))" -le 3
	check "$1: the journal says $2" bash -c 'grep -qF "$1" <<<"$2"' _ "$2" \
		"$(container_run journalctl -q --no-pager -t sntp-responder 2>/dev/null)"
}
printf '[Service]\nStandardInput=null\n' >"$svc_dropins/sntp-test.conf"
misused "StandardInput=null" "the service needs StandardInput=socket" \
	container_net "$client" --show 127.0.0.1 123
rm "$svc_dropins/sntp-test.conf"
mkdir -p "$sock_dropins"
printf '[Socket]\nListenDatagram=\nListenStream=123\n' >"$sock_dropins/sntp-test.conf"
# A connection held open while the socket is served: bounded by its sleep.
hold_connection() {
	container_net bash -c 'exec 3<>/dev/tcp/127.0.0.1/123 && sleep 3' 2>/dev/null || true
}
misused "ListenStream=123 and a connection" "descriptor 0 is not a UDP socket" hold_connection
rm "$sock_dropins/sntp-test.conf"
container_run systemctl daemon-reload
fresh_socket
check "the units as shipped serve again" \
	container_net bash -c "$(declare -f await_service); await_service $client 127.0.0.1 123"

[ "$fail" = 0 ] || { echo "journal:"; tail -30 <<<"$journal"; }
exit "$fail"
