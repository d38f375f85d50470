#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# chrony, the client, takes samples from a server whose kernel says the
# clock is synchronised (-s), and none from one whose kernel says it is not.
# The kernel's answer is faked by a preloaded library, never set.
#   clockstate_test.sh DYNAMIC_RESPONDER FAKE_ADJTIMEX_LIBRARY SNTP_CLIENT
. "$(dirname "$0")/../harness/common.sh"
need_loopback
responder=$1 fake=$2 client=$3
[ "$(id -u)" = 0 ] || skip "inetd's user nobody needs root"
inetd=$(openbsd_inetd) || skip "no openbsd-inetd (scripts/test installs or unpacks it)"
command -v chronyd >/dev/null || skip "no chronyd (package chrony)"
fail=0

run=$(service_dir clockstate)
install -m 755 "$responder" "$run/sntp-responder"
install -m 644 "$fake" "$run/fake_adjtimex.so"
pid=
trap 'stop_launcher "$pid"; rm -rf "$run"' EXIT

# name, status, maximum error (us), call fails, whether chrony takes samples
rows=(synchronised 0x1 1500 0 yes
	"leap second insertion armed" 0x11 1000 0 yes
	"STA_UNSYNC, small maximum error" 0x41 2000 0 yes
	"maximum error 16 s" 0x41 16000000 0 no
	"the call fails" 0 0 1 no)
ports=()
: >"$run/conf"
for ((i = 0; i < ${#rows[@]}; i += 5)); do
	port=$("$client" --free-port 4)
	while [[ " ${ports[*]} " == *" $port "* ]]; do port=$((port + 1)); done
	ports+=("$port")
	inetd_line 127.0.0.1 "$port" nobody /usr/bin/env LD_PRELOAD="$run/fake_adjtimex.so" \
		ASAN_OPTIONS=verify_asan_link_order=0 FAKE_TIMEX_STATUS="${rows[i + 1]}" \
		FAKE_TIMEX_MAXERROR="${rows[i + 2]}" FAKE_TIMEX_FAIL="${rows[i + 3]}" \
		"$run/sntp-responder" -k -s >>"$run/conf"
done
"$inetd" -d "$run/conf" >"$run/log" 2>&1 &
pid=$!
# Every row answers, even those chrony must refuse: the client takes any reply.
for port in "${ports[@]}"; do
	await_service "$client" 127.0.0.1 "$port" any || { echo "FAIL: no answer on $port"; cat "$run/log"; exit 1; }
done

# All at once: the ones that must be refused wait out chrony's timeout.
for ((i = 0; i < ${#rows[@]}; i += 5)); do
	timeout 30 chronyd -Q -t 6 -f /dev/null \
		"server 127.0.0.1 port ${ports[i / 5]} iburst maxsamples 4" >"$run/chrony.$i" 2>&1 &
done
wait $(jobs -p | grep -v "^$pid$") 2>/dev/null || true
for ((i = 0; i < ${#rows[@]}; i += 5)); do
	if grep -q 'System clock wrong by' "$run/chrony.$i"; then took=yes; else took=no; fi
	check "${rows[i]}: chrony takes samples: ${rows[i + 4]}" test "$took" = "${rows[i + 4]}"
	[ "$took" = "${rows[i + 4]}" ] || sed 's/^/  /' "$run/chrony.$i"
done
[ "$fail" = 0 ] || { echo "inetd:"; tail -20 "$run/log"; cat "$run/conf"; }
exit "$fail"
