#!/usr/bin/env bash
# End-to-end: the example launcher config serving the real binary, queried
# by chrony and by a counting client over loopback.
#   launchers_test.sh openbsd-inetd|xinetd 4|6 RESPONDER SNTP_CLIENT [load]
# With "load", only the load: many sequential requests and a burst of
# parallel clients.
set -euo pipefail
launcher=$1 family=$2 responder=$3 client=$4 mode=${5:-}
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
. scripts/lib.sh

[ "$(id -u)" = 0 ] || { echo "SKIP: the launchers run the service as nobody; needs root"; exit 77; }
fail=0
check() { # description, then a command that must succeed
	local what=$1
	shift
	if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; fail=1; fi
}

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
	inetd=$(openbsd_inetd)
	proto=udp
	[ "$family" = 6 ] && proto=udp6
	where="$addr:$port"
	[ "$family" = 6 ] && where="[$addr]:$port"
	awk -v p="$proto" -v w="$where" -v bin="$run/sntp-responder" \
		'!/^#/ && $3 == p { $1 = w; $6 = bin; print }' examples/inetd.conf >"$run/conf"
	"$inetd" -d "$run/conf" >"$run/log" 2>&1 &
	pid=$!
	;;
xinetd)
	xinetd=$(xinetd_bin)
	flag=IPv4
	[ "$family" = 6 ] && flag=IPv6
	sed -e "s|^service ntp|service sntp-test|" \
		-e "s|^{|{\n\ttype = UNLISTED\n\tport = $port\n\tbind = $addr|" \
		-e "s|/usr/local/sbin/sntp-responder|$run/sntp-responder|" \
		-e "s|flags *= IPv6|flags = $flag|" examples/sntp-responder.xinetd >"$run/conf"
	"$xinetd" -dontfork -f "$run/conf" -pidfile "$run/pid" >"$run/log" 2>&1 &
	pid=$!
	;;
esac
echo "config:"
sed 's/^/  /' "$run/conf"

await_service "$client" "$addr" "$port" || true

counts() { # clients, requests each, wait for each in ms: prints "sent answered wellformed"
	local clients=$1 each=$2 wait_ms=$3
	for _ in $(seq "$clients"); do "$client" "$addr" "$port" "$each" "$wait_ms" & done |
		awk '{ s += $2; a += $4; g += $6 } END { print s + 0, a + 0, g + 0 }'
}
if [ "$mode" = load ]; then
	seq_n=10000 burst_n=1000
else
	seq_n=200 burst_n=50
fi
wait_ms=3000

if [ "$mode" != load ]; then
	chrony_offset() { # extra server options
		local out
		out=$(timeout 30 chronyd -Q -t 8 -f /dev/null "server $addr port $port iburst maxsamples 4 $*" 2>&1 || true)
		sed -n 's/.*System clock wrong by \(-\?[0-9.]*\) seconds (ignored).*/\1/p' <<<"$out" | grep . ||
			{ echo "chronyd said: $out" >&2; return 1; }
	}
	for version in 4 3; do
		if offset=$(chrony_offset version $version); then
			echo "figure: $launcher IPv$family chrony NTPv$version offset $offset s"
			check "chrony NTPv$version accepts the reply, offset under 50 ms" \
				awk -v o="$offset" 'BEGIN { exit !(o < 0.05 && o > -0.05) }'
		else
			check "chrony NTPv$version accepts the reply" false
		fi
	done
fi

since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }'; }
start=$EPOCHREALTIME
read -r sent answered good < <(counts 1 "$seq_n" "$wait_ms")
echo "figure: $launcher IPv$family sequential: sent $sent answered $answered wellformed $good in $(since "$start") s"
start=$EPOCHREALTIME
read -r bsent banswered bgood < <(counts 50 "$burst_n" "$wait_ms")
echo "figure: $launcher IPv$family burst of 50 clients: sent $bsent answered $banswered wellformed $bgood in $(since "$start") s"

# One process serves the whole load (-t in the examples), so neither
# launcher loses a request between two processes.
check "every sequential request answered, well formed" test "$good" = "$seq_n"
check "every burst request answered, well formed" test "$bgood" = $((50 * burst_n))
[ "$fail" = 0 ] || { echo "launcher log:"; tail -20 "$run/log"; }
exit "$fail"
