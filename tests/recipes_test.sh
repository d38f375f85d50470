#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Every recipe the docs print, run as printed: the blocks of the man page
# and of debian/README.Debian (harness/recipes.sh takes them out), each
# under its real launcher and asked by a client.
#   recipes_test.sh launchers|nft|systemd RESPONDER DYNAMIC_RESPONDER FAKE_ADJTIMEX SNTP_CLIENT
#   launchers  the inetd lines under openbsd-inetd and busybox's inetd, the
#              xinetd service under xinetd, and the chronyd check
#   nft        the -r line with the nftables meter loaded: a modest client
#              answered, a flooding one held to the meter
#   systemd    the commands and drop-ins on the installed units, under
#              systemd in a container: -s on a faked unsynchronised kernel
#              gives stratum 16, and no run is killed by its filter; and
#              the file and readelf lines on the program installed there
# Each launcher runs in a network and mount namespace of its own (a box),
# where the addresses the recipes name exist, port 123 is free and the
# program is where the lines say, /usr/local/sbin, on a tmpfs that only
# that namespace sees. The container holds it in /usr/sbin as well, where
# README.Debian's drop-in names it.
. "$(dirname "$0")/../harness/common.sh"
. harness/recipes.sh
self=$top/tests/recipes_test.sh
part=$1 responder=$2 dynamic=$3 fake=$4 client=$5
fail=0

# The documented addresses, on this namespace's loopback; the program where
# the lines name it.
box_setup() {
	ip link set lo up
	ip addr add 192.0.2.1/32 dev lo
	ip -6 addr add 2001:db8::1/128 dev lo
	mount -t tmpfs -o mode=755 sntp-recipes /usr/local/sbin
	install -m 755 "$responder" /usr/local/sbin/sntp-responder
}

# The address a client asks for an inetd line: its own, else loopback.
inetd_address() { # line
	local where=${1%% *} proto
	proto=$(awk '{ print $3 }' <<<"$1")
	case $where in
	*:*) where=${where%:*} && where=${where#[} && echo "${where%]}" ;;
	*) [ "$proto" = udp6 ] && echo ::1 || echo 127.0.0.1 ;;
	esac
}

# The chronyd check the man page prints, with HOST the server's address.
chronyd_check() { # addr
	local out
	out=$(timeout 30 bash -c "${check_line//HOST/$1}" 2>&1) || true
	grep -q 'System clock wrong by' <<<"$out" || {
		echo "  chronyd said: $out"
		return 1
	}
}

# A launcher serving CONF, in the foreground; sets pid.
launch() { # launcher, conf
	case $1 in
	openbsd-inetd) "$(openbsd_inetd)" -d "$2" >"$2.log" 2>&1 & ;;
	busybox-inetd) "$(busybox_inetd)" inetd -f -e "$2" >"$2.log" 2>&1 & ;;
	xinetd) "$(xinetd_bin)" -dontfork -f "$2" -pidfile "$2.pid" >"$2.log" 2>&1 & ;;
	esac
	pid=$!
}

# Inside a box: one recipe under one launcher, asked where it listens; a
# line bound to an address must be silent on loopback.
in_box() { # launcher, block, check line
	local launcher=$1 block=$2 conf addr other line
	check_line=$3
	box_setup
	conf=$(mktemp /tmp/sntp-recipe.XXXXXX)
	cp "$block" "$conf"
	pid=
	trap 'stop_launcher "$pid"; rm -f "$conf" "$conf".*' EXIT
	launch "$launcher" "$conf"
	if [ "$launcher" = xinetd ]; then
		addrs=(127.0.0.1 ::1)
	else
		addrs=()
		while read -r line; do addrs+=("$(inetd_address "$line")"); done <"$block"
	fi
	for addr in "${addrs[@]}"; do
		check "$launcher, $(basename "$block"): answered on $addr" await_service "$client" "$addr" 123
		case $addr in
		127.0.0.1 | ::1) check "$launcher, $(basename "$block"): the chronyd check passes on $addr" \
			chronyd_check "$addr" ;;
		*)
			other=127.0.0.1
			[[ $addr == *:* ]] && other=::1
			check "$launcher, $(basename "$block"): bound to $addr, silent on $other" \
				bash -c '! "$1" --show "$2" 123 >/dev/null 2>&1' _ "$client" "$other"
			;;
		esac
	done
	[ "$fail" = 0 ] || { echo "$launcher said:"; tail -20 "$conf.log"; }
	exit "$fail"
}

# True if PASSED packets in SECS seconds are what the printed meter lets
# through: its burst of 16 and 8 a second, with a little slack.
within_meter() { # passed, secs
	awk -v p="$1" -v s="$2" 'BEGIN { exit !(p >= 16 && p <= 16 + 8 * s + 2) }'
}

# Inside a box: the -r line with the meter loaded as printed, a client box
# on a veth link beside it. The flood is counted past the meter by a chain
# of the test's own that runs after the recipe's.
nft_box() { # inetd block, nft block, check line
	local block=$1 rules=$2 conf peer sent answered passed secs
	check_line=$3
	box_setup
	conf=$(mktemp /tmp/sntp-recipe.XXXXXX)
	cp "$block" "$conf"
	unshare -n sleep 120 &
	peer=$!
	pid=
	trap 'stop_launcher "$pid"; kill "$peer"; rm -f "$conf" "$conf".*' EXIT
	sleep 0.2
	ip link add sntp-srv type veth peer name sntp-cli netns "$peer"
	ip addr add 10.123.0.1/24 dev sntp-srv && ip addr add fd12:3::1/64 dev sntp-srv nodad && ip link set sntp-srv up
	nsenter -t "$peer" -n sh -c 'ip link set lo up && ip addr add 10.123.0.2/24 dev sntp-cli &&
		ip addr add fd12:3::2/64 dev sntp-cli nodad && ip link set sntp-cli up'
	check "the nftables rules load as printed" nft -f "$rules"
	nft -f - <<-'EOF'
		table inet sntp-test {
			counter passed { }
			counter passed6 { }
			chain input {
				type filter hook input priority filter + 10; policy accept;
				ip saddr 10.123.0.2 udp dport 123 counter name passed
				ip6 saddr fd12:3::2 udp dport 123 counter name passed6
			}
		}
	EOF
	launch openbsd-inetd "$conf"
	check "-r 1 under the meter: answered" nsenter -t "$peer" -n bash -c \
		"$(declare -f await_service); await_service $client 10.123.0.1 123"
	export check_line
	check "-r 1 under the meter: the chronyd check passes from the client box" \
		nsenter -t "$peer" -n bash -c "$(declare -f chronyd_check); chronyd_check 10.123.0.1"
	nft reset counter inet sntp-test passed >/dev/null
	# 400 requests as fast as replies or 10 ms timeouts let them go.
	read -r _ sent _ answered _ _ _ secs _ < <(nsenter -t "$peer" -n "$client" 10.123.0.1 123 400 10 || true)
	passed=$(nft list counter inet sntp-test passed | sed -n 's/.*packets \([0-9]*\).*/\1/p')
	echo "figure: a flood of $sent requests in $secs s: $passed past the meter, $answered answered"
	check "the meter lets at most its burst and rate through ($passed of $sent)" \
		within_meter "${passed:-999}" "$secs"
	check "no more answered than passed" test "${answered:-999}" -le "${passed:-0}"
	# The same over IPv6, where the line serves nothing: what passes the
	# meter is counted all the same.
	read -r _ sent _ _ _ _ _ secs _ < <(nsenter -t "$peer" -n "$client" fd12:3::1 123 400 10 || true)
	passed=$(nft list counter inet sntp-test passed6 | sed -n 's/.*packets \([0-9]*\).*/\1/p')
	echo "figure: a flood of $sent requests over IPv6 in $secs s: $passed past the meter"
	check "the IPv6 meter lets at most its burst and rate through ($passed of $sent)" \
		within_meter "${passed:-999}" "$secs"
	[ "$fail" = 0 ] || { echo "inetd said:"; tail -20 "$conf.log"; nft list ruleset; }
	exit "$fail"
}

# Inside a box: RESPONDER DYNAMIC FAKE CLIENT, then the function and its
# arguments.
if [ "$part" = --box ]; then
	shift 5
	"$@"
	exit
fi

[ "$(id -u)" = 0 ] || skip "the launchers and namespaces need root"
command -v man >/dev/null || skip "no man (package man-db)"
command -v chronyd >/dev/null || skip "no chronyd (package chrony)"
work=$(mktemp -d /tmp/sntp-recipes.XXXXXX)
chmod 755 "$work"
cleanup_work() { rm -rf "$work"; }
trap cleanup_work EXIT

# The recipes, and each man page block's lines as man prints them.
mkdir "$work/blocks"
recipes_man man/sntp-responder.8 "$work/blocks"
# (The release tarball has no debian/: the source package brings it.)
[ ! -f debian/README.Debian ] || recipes_text debian/README.Debian "$work/blocks"
printed=$(MANWIDTH=400 man -l man/sntp-responder.8 2>/dev/null | tr -s ' \t' ' ' | sed 's/^ //')
for b in "$work"/blocks/sntp-responder.8.*; do
	while IFS= read -r line; do
		grep -qxF "$(tr -s ' \t' ' ' <<<"$line" | sed 's/^ //')" <<<"$printed" ||
			{ echo "FAIL: $(basename "$b") is not as man prints it: $line"; fail=1; }
	done <"$b"
done
declare -A kind
for b in "$work"/blocks/*; do
	kind[$b]=$(recipe_kind "$b")
	[ "${kind[$b]}" != unknown ] || { echo "FAIL: a recipe this test does not run: $(basename "$b")"; cat "$b"; fail=1; }
done
# The blocks of KIND, in the order the docs print them.
blocks_of() {
	local b
	for b in $(printf '%s\n' "${!kind[@]}" | sort -V); do
		[ "${kind[$b]}" != "$1" ] || echo "$b"
	done
}
check_line=$(grep -h '^chronyd ' $(blocks_of commands) | head -1)
[ -n "$check_line" ] || { echo "FAIL: no chronyd check in the docs"; fail=1; }
install -m 755 "$responder" "$work/sntp-responder"
responder=$work/sntp-responder

box() { unshare -n -m --propagation private bash "$self" --box "$responder" "$dynamic" "$fake" "$client" "$@"; }

# The installed units under systemd in a container, the program in both
# places the recipes name, and for the faked kernel the dynamic build and
# the fake beside them. Each drop-in goes where systemctl edit puts it.
systemd_recipes() {
	. harness/container.sh
	trap 'container_stop; cleanup_work' EXIT
	container_prepare 300
	local units=$CT_ROOT/usr/local/lib/systemd/system etc=$CT_ROOT/etc/systemd/system test=$CT_ROOT/usr/local/lib/sntp-test
	mkdir -p "$units" "$test"
	cp examples/sntp-responder.socket examples/sntp-responder.service "$units/"
	install -m 755 "$responder" "$CT_ROOT/usr/local/sbin/sntp-responder"
	install -m 755 "$responder" "$CT_ROOT/usr/sbin/sntp-responder"
	install -m 755 "$dynamic" "$test/sntp-responder-dynamic"
	install -m 644 "$fake" "$test/fake_adjtimex.so"
	container_free_ntp
	container_boot

	local b line
	for b in $(blocks_of commands); do
		while IFS= read -r line; do
			case $line in systemctl\ *) check "$(basename "$b"): $line" container_run $line ;; esac
		done <"$b"
	done
	# What README.Debian says those tools show of the installed program.
	local out=''
	for b in $(blocks_of inspect); do
		while IFS= read -r line; do
			out+=$(container_run $line 2>&1)$'\n'
		done <"$b"
	done
	# (README.Debian has them: the release tarball has no debian/.)
	[ ! -f debian/README.Debian ] ||
		check "the file and readelf lines: static-pie linked, Type DYN, PIE and NOW, no INTERP" \
			eval '[ -n "$(blocks_of inspect)" ] && grep -q "static-pie linked" <<<"$out" && grep -qE "Type: +DYN" <<<"$out" &&
				grep -qE "FLAGS_1.*NOW PIE|FLAGS_1.*PIE NOW" <<<"$out" && ! grep -q INTERP <<<"$out"'
	export check_line
	check "the installed units: the chronyd check passes" container_net bash -c "$(declare -f chronyd_check); chronyd_check 127.0.0.1"
	unit_sandboxed "the installed units"

	for b in $(blocks_of service-dropin); do
		mkdir -p "$etc/sntp-responder.service.d"
		cp "$b" "$etc/sntp-responder.service.d/override.conf"
		container_run systemctl daemon-reload
		fresh_socket
		check "$(basename "$b"): answered" answered_on 127.0.0.1
		unit_sandboxed "$(basename "$b")"
		if grep -q '^ExecStart=.* -s' "$b"; then
			# The kernel's answer faked: the dynamic build in the program's
			# place, and the fake preloaded by a drop-in of the test's own.
			install -m 755 "$dynamic" "$CT_ROOT/usr/local/sbin/sntp-responder"
			install -m 755 "$dynamic" "$CT_ROOT/usr/sbin/sntp-responder"
			# kernel state: status, maximum error (us); the reply's stratum-leap
			local state reply b0 b1
			for state in "unsynchronised 0x40 16000000 10-3" "synchronised 0x1 1000 01-0"; do
				set -- $state
				printf '[Service]\nEnvironment=LD_PRELOAD=%s FAKE_TIMEX_STATUS=%s FAKE_TIMEX_MAXERROR=%s\n' \
					/usr/local/lib/sntp-test/fake_adjtimex.so "$2" "$3" >"$etc/sntp-responder.service.d/zz-sntp-test.conf"
				container_run systemctl daemon-reload
				fresh_socket
				reply=$(container_net "$client" --show 127.0.0.1 123 || true)
				read -r b0 b1 _ <<<"$reply"
				check "$(basename "$b") on a faked $1 kernel: stratum-leap $4 (${b1:-none}-$(((16#${b0:-0} >> 6))))" \
					test "${b1:-}-$(((16#${b0:-0} >> 6)))" = "$4"
			done
			rm "$etc/sntp-responder.service.d/zz-sntp-test.conf"
			install -m 755 "$responder" "$CT_ROOT/usr/local/sbin/sntp-responder"
			install -m 755 "$responder" "$CT_ROOT/usr/sbin/sntp-responder"
		fi
		rm "$etc/sntp-responder.service.d/override.conf"
	done

	container_net ip addr add 192.0.2.1/32 dev lo
	container_net ip -6 addr add 2001:db8::1/128 dev lo
	for b in $(blocks_of socket-dropin); do
		mkdir -p "$etc/sntp-responder.socket.d"
		cp "$b" "$etc/sntp-responder.socket.d/override.conf"
		container_run systemctl daemon-reload
		fresh_socket
		for line in $(sed -n 's/^ListenDatagram=\(.\+\):123$/\1/p' "$b"); do
			line=${line#[} && line=${line%]}
			check "$(basename "$b"): answered on $line" answered_on "$line"
		done
		check "$(basename "$b"): silent on 127.0.0.1" silent_on 127.0.0.1
		check "$(basename "$b"): silent on ::1" silent_on ::1
		rm "$etc/sntp-responder.socket.d/override.conf"
	done

	# No run was killed by a filter, the unit's or the program's.
	container_run systemctl stop sntp-responder.service
	local killed
	killed=$(container_run journalctl -q --no-pager -u sntp-responder.service | grep -c 'code=killed, status=[0-9]*/SYS') || true
	check "no run of the service killed by SIGSYS ($killed)" test "${killed:-0}" = 0
}

answered_on() { container_net "$client" --show "$1" 123 >/dev/null 2>&1; }
silent_on() { ! answered_on "$1"; }

# What the man page says of the sandbox holds of the unit as changed: no
# capability in its bounding set, for the unit and for its running process.
unit_sandboxed() { # what
	local caps pid bnd
	caps=$(container_run systemctl show -p CapabilityBoundingSet --value sntp-responder.service)
	pid=$(container_run systemctl show -p MainPID --value sntp-responder.service)
	bnd=$(container_run sed -n 's/^CapBnd:\t//p' "/proc/$pid/status" 2>/dev/null) || true
	check "$1: an empty capability bounding set (unit: '$caps', process $pid: ${bnd:-gone})" \
		test -z "$caps" -a "${bnd:-0000000000000000}" = 0000000000000000 -a "$pid" != 0
}

case $part in
launchers)
	openbsd_inetd >/dev/null && busybox_inetd >/dev/null && xinetd_bin >/dev/null ||
		skip "a launcher is missing (scripts/test installs, unpacks or builds them)"
	# Every inetd recipe but the meter's under both inetds, side by side.
	n=0
	for b in $(blocks_of inetd); do
		grep -q ' -r ' "$b" && continue
		for l in openbsd-inetd busybox-inetd; do
			n=$((n + 1))
			box in_box "$l" "$b" "$check_line" >"$work/out.$n" 2>&1 &
		done
	done
	for b in $(blocks_of xinetd); do
		n=$((n + 1))
		box in_box xinetd "$b" "$check_line" >"$work/out.$n" 2>&1 &
	done
	wait
	cat $(ls "$work"/out.* | sort -V)
	! grep -q '^FAIL' "$work"/out.* || fail=1
	[ "$n" -ge 4 ] || { echo "FAIL: only $n launcher recipes found"; fail=1; }
	;;
nft)
	command -v nft >/dev/null || skip "no nft (package nftables)"
	openbsd_inetd >/dev/null || skip "no openbsd-inetd (scripts/test installs or unpacks it)"
	limited=$(grep -l ' -r ' $(blocks_of inetd) | head -1)
	rules=$(blocks_of nft | head -1)
	[ -n "$limited" ] && [ -n "$rules" ] || { echo "FAIL: no -r line or no nftables rules in the docs"; exit 1; }
	box nft_box "$limited" "$rules" "$check_line" || fail=1
	;;
systemd)
	command -v systemd-nspawn >/dev/null || skip "no systemd-nspawn (package systemd-container)"
	systemd_recipes
	;;
esac
exit "$fail"
