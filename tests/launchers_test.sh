#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# End-to-end: the example launcher config serving the real binary, queried
# by chrony and by a counting client over loopback.
#   launchers_test.sh openbsd-inetd|xinetd|busybox-inetd 4|6 RESPONDER SNTP_CLIENT [load|oneshot]
# With "load", only the load: many sequential requests and a burst of
# parallel clients. With "oneshot", the example without -k -t 10: a process
# per request.
. "$(dirname "$0")/../harness/common.sh"
need_loopback
launcher=$1 family=$2 responder=$3 client=$4 mode=${5:-}

[ "$(id -u)" = 0 ] || skip "the launchers run the service as nobody; needs root"
case $launcher in
openbsd-inetd) super=$(openbsd_inetd) ;;
xinetd) super=$(xinetd_bin) ;;
busybox-inetd) super=$(busybox_inetd) ;;
esac || skip "no $launcher here (scripts/test installs, unpacks or builds it)"
[ "$mode" = load ] || command -v chronyd >/dev/null || skip "no chronyd (package chrony)"
fail=0

run=$(service_dir launcher)
install -m 755 "$responder" "$run/sntp-responder"
pid=
cleanup() {
	stop_launcher "$pid"
	rm -rf "$run"
}
trap cleanup EXIT

if [ "$family" = 6 ]; then addr=::1; else addr=127.0.0.1; fi
port=$("$client" --free-port "$family")

case $launcher in
openbsd-inetd)
	example_inetd_conf "$addr" "$port" "$family" "$run/sntp-responder" >"$run/conf"
	"$super" -d "$run/conf" >"$run/log" 2>&1 &
	pid=$!
	;;
xinetd)
	example_xinetd_conf "$addr" "$port" "$family" "$run/sntp-responder" >"$run/conf"
	"$super" -dontfork -f "$run/conf" -pidfile "$run/pid" >"$run/log" 2>&1 &
	pid=$!
	;;
busybox-inetd)
	example_inetd_conf "$addr" "$port" "$family" "$run/sntp-responder" examples/busybox-inetd.conf \
		>"$run/conf"
	[ "$mode" = oneshot ] && sed -i 's/ -k -t 10$//' "$run/conf"
	# -f: in the foreground, its messages on standard error.
	"$super" inetd -f -e "$run/conf" >"$run/log" 2>&1 &
	pid=$!
	;;
esac
echo "config:"
sed 's/^/  /' "$run/conf"

if ! await_service "$client" "$addr" "$port"; then
	echo "FAIL: the launcher does not answer on $addr port $port"
	tail -20 "$run/log"
	exit 1
fi

if [ "$mode" = load ]; then
	seq_n=10000 burst_n=1000
else
	seq_n=200 burst_n=50
fi
wait_ms=3000

if [ "$mode" != load ]; then
	for version in 4 3; do
		if offset=$(chrony_offset - "$addr" "$port" version "$version"); then
			echo "figure: $launcher IPv$family chrony NTPv$version offset $offset s"
			check "chrony NTPv$version accepts the reply, offset under 50 ms" \
				awk -v o="$offset" 'BEGIN { exit !(o < 0.05 && o > -0.05) }'
		else
			check "chrony NTPv$version accepts the reply" false
		fi
	done
fi

read -r sent answered good secs < <(client_burst "$client" "$addr" "$port" 1 "$seq_n" "$wait_ms")
echo "figure: $launcher IPv$family sequential: sent $sent answered $answered wellformed $good in $secs s"
read -r bsent banswered bgood secs < <(client_burst "$client" "$addr" "$port" 50 "$burst_n" "$wait_ms")
echo "figure: $launcher IPv$family burst of 50 clients: sent $bsent answered $banswered wellformed $bgood in $secs s"

# One process serves the whole load (-t in the examples), so neither
# launcher loses a request between two processes.
check "every sequential request answered, well formed" test "$good" = "$seq_n"
check "every burst request answered, well formed" test "$bgood" = $((50 * burst_n))
[ "$fail" = 0 ] || { echo "launcher log:"; tail -20 "$run/log"; }
exit "$fail"
