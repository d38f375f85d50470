#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# A server with two addresses per family on one link, its launcher's socket
# bound to the wildcard: every address answers, and from itself. Two network
# namespaces joined by a veth pair; chrony and a connected client (which
# sees only replies from the address it asked) in the client's.
# With "bound", the launcher serves one network only: bound to the LAN's
# address, it answers there and never on a second ("wan") link.
#   multihomed_test.sh openbsd-inetd|xinetd example|oneshot|bound RESPONDER SNTP_CLIENT
. "$(dirname "$0")/../harness/common.sh"
launcher=$1 mode=$2 responder=$3 client=$4
[ "$(id -u)" = 0 ] || skip "namespaces and the launchers' user need root"
case $launcher in
openbsd-inetd) super=$(openbsd_inetd) ;;
xinetd) super=$(xinetd_bin) ;;
esac || skip "no $launcher here (scripts/test installs or unpacks it)"
command -v chronyd >/dev/null || skip "no chronyd (package chrony)"
fail=0

run=$(service_dir multihomed)
install -m 755 "$responder" "$run/sntp-responder"
srv=sntp-srv-$$ cli=sntp-cli-$$ pid= holder=
cleanup() {
	stop_launcher "$pid"
	[ -n "$holder" ] && kill "$holder" 2>/dev/null
	ip netns del "$srv" 2>/dev/null || true
	ip netns del "$cli" 2>/dev/null || true
	rm -rf "$run"
}
trap cleanup EXIT
ip netns add "$srv" && ip netns add "$cli" || { echo "SKIP: no network namespaces here"; exit 77; }
ip link add sntp-s$$ netns "$srv" type veth peer name sntp-c$$ netns "$cli"
in_srv() { ip netns exec "$srv" "$@"; }
in_cli() { ip netns exec "$cli" "$@"; }
for ns in "$srv" "$cli"; do ip -n "$ns" link set lo up; done
in_srv ip link set sntp-s$$ up
in_cli ip link set sntp-c$$ up
for a in 10.9.0.1/24 10.9.0.2/24; do in_srv ip addr add "$a" dev sntp-s$$; done
for a in fd09::1/64 fd09::2/64; do in_srv ip addr add "$a" dev sntp-s$$ nodad; done
in_cli ip addr add 10.9.0.100/24 dev sntp-c$$
in_cli ip addr add fd09::100/64 dev sntp-c$$ nodad
# The second link: the box's WAN side, reachable from the client too.
ip link add sntp-w$$ netns "$srv" type veth peer name sntp-x$$ netns "$cli"
in_srv ip link set sntp-w$$ up
in_cli ip link set sntp-x$$ up
in_srv ip addr add 10.8.0.1/24 dev sntp-w$$
in_cli ip addr add 10.8.0.100/24 dev sntp-x$$
# chrony_offset enters a namespace by a process in it.
ip netns exec "$cli" sleep 600 &
holder=$!

port=1123
case $launcher in
openbsd-inetd)
	for proto in udp udp6; do
		inetd_line '*' "$port" nobody "$run/sntp-responder" -k -t 10 | sed "s/ udp / $proto /"
	done >"$run/conf"
	;;
xinetd) example_xinetd_conf :: "$port" 6 "$run/sntp-responder" >"$run/conf" ;;
esac
[ "$mode" = oneshot ] && sed -i 's/ -t 10//' "$run/conf"
# Serving the LAN only, in the form the man page gives for each launcher.
if [ "$mode" = bound ]; then
	case $launcher in
	openbsd-inetd) inetd_line 10.9.0.1 "$port" nobody "$run/sntp-responder" -k -t 10 >"$run/conf" ;;
	xinetd) example_xinetd_conf 10.9.0.1 "$port" 4 "$run/sntp-responder" >"$run/conf" ;;
	esac
fi
echo "config:"
sed 's/^/  /' "$run/conf"

start_launcher() {
	case $launcher in
	openbsd-inetd) in_srv "$super" -d "$run/conf" >"$run/log" 2>&1 & ;;
	xinetd) in_srv "$super" -dontfork -f "$run/conf" -pidfile "$run/pid" >"$run/log" 2>&1 & ;;
	esac
	pid=$!
}

if [ "$mode" = bound ]; then
	start_launcher
	lan=no wan=no
	for _ in $(seq 50); do
		if in_cli "$client" 10.9.0.1 "$port" 1 200 >/dev/null 2>&1; then lan=yes; break; fi
	done
	check "$launcher bound to the LAN: answers via 10.9.0.1" test "$lan" = yes
	in_cli "$client" 10.8.0.1 "$port" 5 200 >/dev/null 2>&1 && wan=yes
	check "$launcher bound to the LAN: nothing via the WAN's 10.8.0.1" test "$wan" = no
	[ "$fail" = 0 ] || { echo "launcher log:"; tail -20 "$run/log"; }
	exit "$fail"
fi

for addr in 10.9.0.1 10.9.0.2 fd09::1 fd09::2; do
	# A fresh socket for each address: its first datagram is this one's.
	stop_launcher "$pid"
	start_launcher
	first=no
	for _ in $(seq 50); do
		if in_cli "$client" "$addr" "$port" 1 200 >/dev/null 2>&1; then first=yes; break; fi
	done
	check "$launcher $mode: the first reply via $addr comes from $addr" test "$first" = yes
	if offset=$(chrony_offset "$holder" "$addr" "$port"); then
		echo "figure: $launcher $mode via $addr: chrony offset $offset s"
		check "$launcher $mode: chrony accepts $addr, offset under 50 ms" \
			awk -v o="$offset" 'BEGIN { exit !(o < 0.05 && o > -0.05) }'
	else
		check "$launcher $mode: chrony accepts $addr" false
	fi
done
[ "$fail" = 0 ] || { echo "launcher log:"; tail -20 "$run/log"; }
exit "$fail"
