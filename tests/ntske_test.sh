#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The key exchange's answers and refusals, one connection each, started
# per connection by systemd-socket-activate (which leaves standard error
# to the test: each refusal's log line is read there), with openssl's
# s_client as the client and a private CA: the records of a good request
# and of bad ones, TLS 1.2 and a missing or wrong ALPN refused. A cross
# build runs the programs in the emulator SNTP_EMULATOR names (its words),
# the client and the socket here: there the program has no system-call
# filter, and says so once a run.
#   ntske_test.sh KE KEYS SNTP_CLIENT
. "$(dirname "$0")/../harness/common.sh"
. harness/nts.sh
need_loopback
exchange=$1 keys=$2 sntp_client=$3
read -r -a emulator <<<"${SNTP_EMULATOR:-}"
command -v openssl >/dev/null || skip "no openssl (package openssl)"
command -v systemd-socket-activate >/dev/null || skip "no systemd-socket-activate (package systemd)"
fail=0

run=$(mktemp -d /tmp/sntp-ntske.XXXXXX)
pid=
cleanup() {
	set +e
	[ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
	[ -n "${NTS_KEEP:-}" ] || rm -rf "$run"
}
trap cleanup EXIT
nts_make_ca "$run" || { echo "FAIL: no CA made"; exit 1; }
"${emulator[@]}" "$keys" new "$run/nts.keys"
port=$("${emulator[@]}" "$sntp_client" --free-port 4)
systemd-socket-activate -l "127.0.0.1:$port" --inetd -a "${emulator[@]}" "$exchange" -K "$run/nts.keys" \
	-c "$run/tls.pem" -k "$run/tls.key" -p 1123 2>"$run/log" &
pid=$!
for _ in $(seq 50); do
	ss -Hltn "sport = :$port" | grep -q . && break
	sleep 0.1
done

# One exchange: the request's records in hex, s_client's options; prints
# the answer's records in hex.
ask() { # request, then s_client options
	local req=$1
	shift
	xxd -r -p <<<"$req" | timeout 20 openssl s_client -connect "127.0.0.1:$port" -CAfile "$run/ca.pem" \
		-verify_return_error -quiet "$@" 2>/dev/null | xxd -p | tr -d "\n" || true
}
# The program's own lines in the log, beside systemd-socket-activate's
# (under the emulator, but for the one that it has no filter).
nofilter='^sntp-nts-ke: no system-call filter: '
lines() {
	if [ ${#emulator[@]} -gt 0 ]; then
		grep '^sntp-nts-ke: ' "$run/log" | grep -vc "$nofilter" || true
	else
		grep -c '^sntp-nts-ke: ' "$run/log" || true
	fi
}
said() { # what the program's last line holds
	grep '^sntp-nts-ke: ' "$run/log" | grep -v "$nofilter" | tail -n 1 | grep -qF "$1"
}
# Waits until the exchange's process has ended: a line of its own, or
# its exit.
settle() { # the count of exits before
	for _ in $(seq 50); do
		[ "$(grep -c '^Child .* died' "$run/log")" -gt "$1" ] && return 0
		sleep 0.1
	done
}

np=80010002 aead=80040002 eom=80000000
good="${np}0000${aead}000f$eom"
# request | the answer starts with | the log's line (empty: none) | s_client's options
cases=(
	"$good|${np}0000${aead}000f0005 0064|-|-tls1_3 -alpn ntske/1"
	"${np}0000$eom|80020002 0001$eom|no AEAD Algorithm record (Error 1 sent)|-tls1_3 -alpn ntske/1"
	"${np}0000${aead}000f80550000$eom|80020002 0000$eom|an unrecognised critical record (Error 0 sent)|-tls1_3 -alpn ntske/1"
	"${np}0000${np}0000${aead}000f$eom|80020002 0001$eom|a second or odd Next Protocol record|-tls1_3 -alpn ntske/1"
	"${np}0007${aead}000f$eom|80010000$eom|no protocol it offers is NTPv4|-tls1_3 -alpn ntske/1"
	"${np}0000${aead}0001$eom|${np}000080040000$eom|no AEAD it offers is AES-SIV-CMAC-256|-tls1_3 -alpn ntske/1"
	"${np}0000$eom 00|80020002 0001$eom|bytes in or after End of Message|-tls1_3 -alpn ntske/1"
	"${np}0000|-|the request ended before End of Message|-tls1_3 -alpn ntske/1 -no_ign_eof"
	"$good|-|TLS handshake failed|-tls1_2 -alpn ntske/1"
	"$good|-|refused 127.0.0.1 port|-tls1_3"
	"$good|-|TLS handshake failed|-tls1_3 -alpn http/1.1"
)
for c in "${cases[@]}"; do
	IFS='|' read -r req starts line opts <<<"$c"
	req=${req// /} starts=${starts// /}
	before=$(lines) exits=$(grep -c '^Child .* died' "$run/log" || true)
	sigsys=$(grep -c 'died with code 31' "$run/log" || true)
	# shellcheck disable=SC2086
	got=$(ask "$req" $opts)
	settle "$exits"
	what="request $req with $opts"
	check "$what: no system call outside the filter (no SIGSYS)" \
		test "$(grep -c 'died with code 31' "$run/log")" = "$sigsys"
	if [ "$starts" = - ]; then
		check "$what: no answer" test -z "$got"
	else
		check "$what: answer begins $starts" test "${got:0:${#starts}}" = "$starts"
	fi
	if [ "$line" = - ]; then
		check "$what: nothing logged" test "$(lines)" = "$before"
	else
		check "$what: logs \"$line\"" said "$line"
	fi
done

# The good answer whole: NTPv4, AEAD 15, eight 100-byte cookies, the NTP
# port (1123 = 0x0463), End of Message; each cookie of the current key.
exits=$(grep -c '^Child .* died' "$run/log" || true)
got=$(ask "$good" -tls1_3 -alpn ntske/1)
settle "$exits"
cookies=$(grep -o '00050064' <<<"$got" | wc -l)
check "eight New Cookie records of 100 bytes" test "$cookies" = 8
check "Port Negotiation names 1123, then End of Message" test "${got: -20}" = "800700020463$eom"
check "the answer is 6 + 6 + 8 * 104 + 6 + 4 bytes" test "${#got}" = $(((6 + 6 + 8 * 104 + 6 + 4) * 2))
runs=$(grep -c '^Child .* died' "$run/log" || true)
if [ ${#emulator[@]} -gt 0 ]; then
	check "each of the $runs runs says it has no system-call filter (${emulator[0]})" \
		test "$(grep -c "$nofilter" "$run/log")" = "$runs"
else
	check "no run went without its system-call filter" test "$(grep -c "$nofilter" "$run/log")" = 0
fi
[ "$fail" = 0 ] || { echo "log:"; cat "$run/log"; }
exit "$fail"
