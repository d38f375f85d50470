#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# -r under openbsd-inetd, with real clients side by side in a private
# network namespace (the service on port 123, where ntpdig asks). At -r 1,
# chrony with iburst and default polling and ntpdig are answered every time,
# while ntpdig asking 50 times a second is limited and takes the RATE kiss.
# chrony polls a server no faster than once a second unless its round trip,
# which includes the server's stated precision of 2^-6 s, is under 10 ms:
# it is not limited at -r 1 even at minpoll -6, so a second service at
# -r 0.1 shows that it takes the kiss and backs off.
#   ratelimit_test.sh RESPONDER SNTP_CLIENT
. "$(dirname "$0")/../harness/common.sh"
responder=$1 client=$2
[ "$(id -u)" = 0 ] || skip "namespaces and the launcher's user need root"
command -v ntpdig >/dev/null || skip "no ntpdig (package ntpsec-ntpdig)"
command -v chronyd >/dev/null || skip "no chronyd (package chrony)"
inetd=$(openbsd_inetd) || skip "no openbsd-inetd (scripts/test installs or unpacks it)"
fail=0

run=$(service_dir ratelimit)
install -m 755 "$responder" "$run/sntp-responder"
ns=sntp-rl-$$ pid= chronyds=()
cleanup() {
	for p in "${chronyds[@]}"; do kill "$p" 2>/dev/null || true; done
	stop_launcher "$pid"
	ip netns del "$ns" 2>/dev/null || true
	rm -rf "$run"
}
trap cleanup EXIT
ip netns add "$ns" || { echo "SKIP: no network namespaces here"; exit 77; }
in_ns() { ip netns exec "$ns" "$@"; }
in_ns ip link set lo up
# chronyd keeps its command socket only in a directory closed to others.
mkdir -m 700 "$run/chrony"

{
	inetd_line 127.0.0.1 123 nobody "$run/sntp-responder" -k -t 10 -r 1
	inetd_line 127.0.0.1 1123 nobody "$run/sntp-responder" -k -t 10 -r 0.1
} >"$run/conf"
echo "config:"
sed 's/^/  /' "$run/conf"
ip netns exec "$ns" "$inetd" -d "$run/conf" >"$run/inetd.log" 2>&1 &
pid=$!
served() { for _ in $(seq 50); do in_ns "$client" 127.0.0.1 "$1" 1 100 >/dev/null && return 0; done; return 1; }
served 123 && served 1123 ||
	{ echo "FAIL: no answer on port 123"; tail "$run/inetd.log"; exit 1; }

# chronyd without the clock (-x), its own files, no server port; each from
# an address of its own, so that each has its own bucket.
chrony() { # name, source address, then the server line's options
	local name=$1 from=$2
	shift 2
	cat >"$run/$name.conf" <<-EOF
		server 127.0.0.1 port $*
		bindacqaddress $from
		port 0
		cmdport 0
		bindcmdaddress $run/chrony/$name.sock
		pidfile $run/$name.pid
	EOF
	ip netns exec "$ns" chronyd -x -d -u root -f "$run/$name.conf" >"$run/$name.log" 2>&1 &
	chronyds+=($!)
}
chrony fast 127.0.0.2 1123 minpoll -6 maxpoll -6
chrony polite 127.0.0.3 123 iburst

# ntpdig, one request a run, a few runs.
dig_ok=0
for _ in 1 2 3; do
	sleep 2
	in_ns ntpdig -t 2 127.0.0.1 >>"$run/ntpdig.log" 2>&1 && dig_ok=$((dig_ok + 1))
done
# Then ntpdig fast, from the same address as the runs above.
in_ns ntpdig -p 30 -g 20 -t 1 127.0.0.1 >"$run/ntpdig-fast.log" 2>&1 || true
sleep 6

# What each chrony sent and got back.
ntpdata() { # name, field
	in_ns chronyc -h "$run/chrony/$1.sock" ntpdata 2>/dev/null |
		sed -n "s/^$2 *: *\([0-9]*\).*/\1/p"
}
f_tx=$(ntpdata fast 'Total TX') f_rx=$(ntpdata fast 'Total RX')
p_tx=$(ntpdata polite 'Total TX') p_rx=$(ntpdata polite 'Total valid RX')
echo "chrony, minpoll -6, at -r 0.1: sent ${f_tx:-?}, got ${f_rx:-?} back"
echo "chrony, iburst: sent ${p_tx:-?}, ${p_rx:-?} valid replies"
echo "ntpdig: $dig_ok of 3 answered"

check "ntpdig at 50 a second took the RATE kiss" grep -q 'stratum 0, probable KOD' "$run/ntpdig-fast.log"
check "chrony at -r 0.1 took the RATE kiss" grep -q 'Received KoD RATE' "$run/fast.log"
check "the iburst chrony was answered every time" [ "${p_tx:-0}" -ge 4 -a "${p_rx:-0}" = "${p_tx:-x}" ]
check "the iburst chrony took no kiss" bash -c "! grep -q KoD '$run/polite.log'"
check "ntpdig was answered every time" [ "$dig_ok" = 3 ]
if [ "$fail" != 0 ]; then
	for f in fast.log polite.log ntpdig.log ntpdig-fast.log inetd.log; do
		echo "--- $f"
		tail -15 "$run/$f"
	done
fi
exit "$fail"
