#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Past the NTP era rollover of 2036-02-07, under libfaketime: the wire seconds
# are (Unix time + 2208988800) mod 2^32, and chrony, faked alike, accepts them.
#   era_test.sh DYNAMIC_RESPONDER ONESHOT SNTP_CLIENT
. "$(dirname "$0")/../harness/common.sh"
need_loopback
responder=$1 oneshot=$2 client=$3
faketime=$(command -v faketime) || skip "no faketime (package faketime)"
fail=0
# libfaketime is preloaded ahead of the sanitizer runtime in the ASan build.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0

when='2040-02-29 12:00:00'
unix=$(date -u -d "$when" +%s)
want=$(((unix + 2208988800) % 4294967296))
reply=$(TZ=UTC "$oneshot" "$faketime" "$when" "$responder")
echo "$reply"
# Bytes 40 to 43 of the reply: the transmit timestamp's seconds.
read -r -a b <<<"${reply#*bytes:}"
got=$((16#${b[40]}${b[41]}${b[42]}${b[43]}))
if [ "${#b[@]}" = 48 ] && [ "$got" -ge "$want" ] && [ "$got" -le $((want + 10)) ]; then
	echo "ok: wire seconds $got for $when (era 1 value $want)"
else
	echo "FAIL: wire seconds $got, want $want to $((want + 10))"
	fail=1
fi

[ "$(id -u)" = 0 ] || { echo "SKIP: chrony part needs root for inetd's user"; exit $((fail ? 1 : 77)); }
inetd=$(openbsd_inetd) && command -v chronyd >/dev/null ||
	{ echo "SKIP: chrony part needs chronyd and openbsd-inetd"; exit $((fail ? 1 : 77)); }
run=$(service_dir era)
install -m 755 "$responder" "$run/sntp-responder"
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; wait; rm -rf "$run"' EXIT
port=$("$client" --free-port 4)
shift_days=+5000d # from today, well past 2036
echo "127.0.0.1:$port dgram udp wait.1000 nobody $faketime faketime -f $shift_days $run/sntp-responder" >"$run/conf"
"$inetd" -d "$run/conf" >"$run/log" 2>&1 &
pid=$!
await_service "$client" 127.0.0.1 "$port" || { echo "FAIL: inetd does not answer"; cat "$run/log"; exit 1; }
out=$(timeout 30 "$faketime" -f $shift_days chronyd -Q -t 8 -f /dev/null \
	"server 127.0.0.1 port $port iburst maxsamples 4" 2>&1 || true)
# Both sides share the fake clock: a reply in the wrong era is off by 2^32 s.
offset=$(chrony_said_offset <<<"$out" || true)
if [ -n "$offset" ] && awk -v o="$offset" 'BEGIN { exit !(o < 0.5 && o > -0.5) }'; then
	echo "ok: chrony under faketime accepts, offset $offset s"
	echo "  $(head -1 <<<"$out")"
else
	echo "FAIL: chrony under faketime: $out"
	fail=1
fi
exit "$fail"
