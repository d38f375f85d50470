#!/usr/bin/env bash
# End-to-end: the example launcher config serving the real binary, queried
# by chrony and by a counting client over loopback.
#   launchers_test.sh openbsd-inetd|xinetd 4|6 RESPONDER SNTP_CLIENT
set -euo pipefail
launcher=$1 family=$2 responder=$3 client=$4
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

run=$(mktemp -d /tmp/sntp-launcher.XXXXXX)
chmod 755 "$run"
install -m 755 "$responder" "$run/sntp-responder"
pid=
cleanup() {
	[ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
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

# Wait, bounded, until the service answers.
for _ in $(seq 50); do
	"$client" "$addr" "$port" 1 100 >/dev/null && break
done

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

# Under xinetd about every other request is lost: wait less for each.
wait_ms=1000
[ "$launcher" = xinetd ] && wait_ms=100
sequential=$("$client" "$addr" "$port" 200 "$wait_ms" || true)
echo "figure: $launcher IPv$family sequential: $sequential"
burst=$(for _ in $(seq 10); do "$client" "$addr" "$port" 50 "$wait_ms" & done; wait)
read -r sent answered good < <(awk '{ s += $2; a += $4; g += $6 } END { print s, a, g }' <<<"$burst")
echo "figure: $launcher IPv$family burst of 10 clients: sent $sent answered $answered wellformed $good"

if [ "$launcher" = openbsd-inetd ]; then
	check "every sequential request answered, well formed" grep -q 'sent 200 answered 200 wellformed 200 ' <<<"$sequential"
	check "every burst request answered, well formed" test "$good" = 500
else
	# xinetd throws away a datagram queued while the last child exits: only counted.
	check "sequential requests answered" awk -v s="$sequential" 'BEGIN { split(s, f, " "); exit !(f[6] > 0) }'
	check "burst requests answered" test "$good" -gt 0
fi
[ "$fail" = 0 ] || { echo "launcher log:"; tail -20 "$run/log"; }
exit "$fail"
