#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# End-to-end NTS: a launcher's example NTS set-up (examples/nts-inetd.conf
# under openbsd-inetd and busybox's inetd, examples/sntp-responder-nts.xinetd
# under xinetd), the key exchange and the responder sharing one key file,
# with a private CA made here; chronyd (-x: never the clock) as the NTS
# client, over loopback, IPv4 (127.0.0.1) or IPv6 (::1).
#   nts_test.sh MODE LAUNCHER FAMILY RESPONDER KE KEYS SNTP_CLIENT
#   auth     chrony authenticates (NTS, AEAD 15, 8 cookies of 100 bytes,
#            Authenticated: Yes) and selects the server, its key exchange
#            and its NTP both to the launcher's sockets on the family's
#            loopback address alone
#   kept     a lingering run (-t) with 10 s keys across two turns of the
#            key and a rotation of the file: chrony, whose cookies are
#            used about 8 s after they came, keeps them (no new key
#            exchange, no NAK)
#   dropped  one-shot runs; the file replaced by a new chain: a NAK, and
#            chrony comes back through a new key exchange by itself
#   ntpsec   ntpsec's ntpd (unpacked, not installed) as the client
# LAUNCHER is openbsd-inetd, xinetd or busybox-inetd; kept, dropped and
# ntpsec run under openbsd-inetd, whose log counts the key exchanges.
# The service runs as nobody here, owning the test's key files (mode
# 0600), where the examples name a user of its own.
. "$(dirname "$0")/../harness/common.sh"
. harness/nts.sh
need_loopback
mode=$1 launcher=$2 family=$3 responder=$4 exchange=$5 keys=$6 sntp_client=$7

[ "$(id -u)" = 0 ] || skip "the launcher runs the service as nobody; needs root"
case $launcher in
openbsd-inetd) super=$(openbsd_inetd) ;;
xinetd) super=$(xinetd_bin) ;;
busybox-inetd) super=$(busybox_inetd) ;;
*) echo "FAIL: no launcher $launcher"; exit 1 ;;
esac || skip "no $launcher here (scripts/test installs, unpacks or builds it)"
command -v openssl >/dev/null || skip "no openssl (package openssl) for the test's CA"
if [ "$mode" = ntpsec ]; then
	ntpd=$(unpacked_tool ntpsec usr/sbin/ntpd) || skip "ntpsec is not unpacked (scripts/test unpacks it)"
else
	command -v chronyd >/dev/null || skip "no chronyd (package chrony)"
fi
addr=127.0.0.1
if [ "$family" = 6 ]; then
	addr=::1
	ip -6 -o addr show dev lo 2>/dev/null | grep -q ' ::1/128 ' || skip "no ::1 on loopback here"
fi
fail=0

run=$(service_dir nts)
pid= chrony_pid=
cleanup() {
	set +e
	[ -n "$chrony_pid" ] && kill "$chrony_pid" 2>/dev/null
	stop_launcher "$pid"
	[ -n "${NTS_KEEP:-}" ] || rm -rf "$run"
}
trap cleanup EXIT
install -m 755 "$responder" "$run/sntp-responder"
install -m 755 "$exchange" "$run/sntp-nts-ke"
nts_make_ca "$run" || { echo "FAIL: no CA made"; exit 1; }
period=86400 extra=
[ "$mode" = kept ] && period=10
[ "$mode" = dropped ] && extra=-k
"$keys" new "$run/nts.keys" "$period"
chown nobody "$run/nts.keys" "$run/tls.key"
chmod 600 "$run/nts.keys" "$run/tls.key"

ntp=$("$sntp_client" --free-port "$family")
ke=$ntp
while [ "$ke" = "$ntp" ]; do ke=$("$sntp_client" --free-port "$family"); done
places=("$addr" "$ntp" "$ke" "$run/sntp-responder" "$run/sntp-nts-ke" "$run" nobody "$extra")
case $launcher in
xinetd) nts_xinetd_conf "${places[@]}" ;;
*) nts_inetd_conf "${places[@]}" ;;
esac >"$run/conf"
echo "config:"
sed 's/^/  /' "$run/conf"
case $launcher in
openbsd-inetd) "$super" -d "$run/conf" ;;
xinetd) "$super" -dontfork -f "$run/conf" -pidfile "$run/pid" ;;
# -f: in the foreground, its messages on standard error.
busybox-inetd) "$super" inetd -f -e "$run/conf" ;;
esac >"$run/inetd.log" 2>&1 &
pid=$!
# Listening: asked of the kernel, as a connection would start a key
# exchange; the two sockets, on the family's loopback address alone.
where=$addr:
[ "$family" = 6 ] && where="[$addr]:"
listening() { ss -Hlntu "( sport = :$ntp or sport = :$ke )" | awk '{ print $1, $5 }' | sort; }
for _ in $(seq 50); do
	[ "$(listening | wc -l)" = 2 ] && break
	sleep 0.1
done
check "$launcher listens on ${where}$ke (tcp) and ${where}$ntp (udp) alone" \
	test "$(listening | paste -sd ' ' -)" = "tcp $where$ke udp $where$ntp"
# The key exchanges inetd started.
exchanges() { grep -c "execv $run/sntp-nts-ke" "$run/inetd.log" || true; }

if [ "$mode" = ntpsec ]; then
	echo "server $where$ke nts ca $run/ca.pem iburst minpoll 1 maxpoll 2" >"$run/ntp.conf"
	out=$(timeout 30 setpriv --bounding-set -sys_time --inh-caps -sys_time \
		"$ntpd" -n -q -g -d -c "$run/ntp.conf" 2>&1 || true)
	for said in "certificate is valid" "Good ALPN from" "Got 8 cookies" "sys_peer"; do
		check "ntpsec: $said" grep -q "$said" <<<"$out"
	done
	[ "$fail" = 0 ] || { grep -iE "nts|error|fail" <<<"$out" | tail -20; tail "$run/inetd.log"; }
	exit "$fail"
fi

chrony_pid=$(nts_chronyd "$run" "$ke" "$addr") || { echo "FAIL: chronyd did not start"; exit 1; }
check "chrony selects $addr, authenticated" nts_await_selected "$run" 20 "$addr"
authdata=$(nts_chronyc "$run" -n -N authdata)
echo "$authdata"
field() { nts_authdata "$run" "$1" "$addr"; }
check "authdata: NTS, AEAD 15, a 256-bit key" test "$(field Mode) $(field Type) $(field KLen)" = "NTS 15 256"
check "authdata: 100-byte cookies" test "$(field CLen)" = 100
ntpdata=$(nts_chronyc "$run" -n ntpdata)
grep -E 'Remote (address|port)|Authenticated|Total' <<<"$ntpdata"
# The NTP port came from the key exchange, over the family asked.
check "ntpdata: NTP to $addr port $ntp" \
	test "$(awk '/^Remote (address|port)/ { print $4 }' <<<"$ntpdata" | paste -sd ' ' -)" = "$addr $ntp"

case $mode in
kept)
	# Two turns of the key, then the file rotated by the example cron
	# line's command (moved on by one period: the keys before the
	# previous one's forgotten); the lingering run has read it once.
	index() { awk '/^nts-keys-v1/ { print $3 }' "$run/nts.keys"; }
	first=$(index) now=$(date +%s)
	sleep $((now / period * period + 2 * period + 1 - now))
	rotate=$(awk -v k="$keys" -v d="$run/" '!/^#/ { $1 = $2 = $3 = $4 = $5 = $6 = ""; sub(/^ +/, "");
		sub("/usr/local/sbin/sntp-nts-keys", k); gsub("/etc/sntp-responder/", d); print }' \
		examples/sntp-nts-keys.cron)
	echo "rotation: $rotate"
	# The previous period's key: one past the first where the selection
	# came within its period, more where it took longer.
	previous=$(($(date +%s) / period - 1))
	check "the cron line's rotation runs" bash -c "$rotate"
	check "the file moved on to the previous period's key ($first, then $(index))" test "$(index)" = "$previous"
	sleep 2
	check "still selected and authenticated after two key periods" nts_await_selected "$run" 5 "$addr"
	check "no new key exchange" test "$(exchanges)" = 1
	check "no NAK" test "$(field NAK)" = 0
	check "authdata: 8 cookies held" test "$(field Cook)" = 8
	;;
dropped)
	first=$(exchanges)
	# A new chain: every cookie chrony holds is now of no key.
	"$keys" new "$run/nts.keys.new" 86400
	chown nobody "$run/nts.keys.new"
	mv "$run/nts.keys.new" "$run/nts.keys"
	for _ in $(seq 40); do
		[ "$(exchanges)" -gt "$first" ] && break
		sleep 0.5
	done
	check "a new key exchange after the NAK ($first, then $(exchanges))" test "$(exchanges)" -gt "$first"
	check "selected and authenticated again" nts_await_selected "$run" 15 "$addr"
	;;
esac
[ "$fail" = 0 ] || { tail -20 "$run/inetd.log"; tail -20 "$run/cli/log"; }
exit "$fail"
