#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Every recipe the docs print, run as printed: the blocks of the man page,
# docs/admin.md and debian/README.Debian (harness/recipes.sh takes them
# out), each under its real launcher and asked by a client.
#   recipes_test.sh launchers|nft|systemd RESPONDER DYNAMIC_RESPONDER FAKE_ADJTIMEX SNTP_CLIENT
#   launchers  the inetd lines under openbsd-inetd and busybox's inetd (a
#              lone udp line: both families under the one, IPv4 alone
#              under the other), the xinetd service under xinetd, and the
#              chronyd check; busybox's
#              inetd as its command line starts it, busybox's ntpd -w
#              check without CAP_SYS_TIME (of a synchronised server and an
#              unsynchronised one), the rmem_max lines read against the
#              queue a run got, and OpenWrt's uci lines under stand-ins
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
	# A lone udp line: Debian's openbsd-inetd serves IPv6 from it too,
	# busybox's inetd does not.
	if [ "$launcher" != xinetd ] && [ "${#addrs[@]}" = 1 ] && [ "${addrs[0]}" = 127.0.0.1 ]; then
		if [ "$launcher" = openbsd-inetd ]; then
			check "$launcher, $(basename "$block"): a lone udp line answered on ::1 too" await_service "$client" ::1 123
		else
			check "$launcher, $(basename "$block"): a lone udp line silent on ::1" \
				bash -c '! "$1" --show ::1 123 >/dev/null 2>&1' _ "$client"
		fi
	fi
	[ "$fail" = 0 ] || { echo "$launcher said:"; tail -20 "$conf.log"; }
	exit "$fail"
}

# Inside a box: busybox's inetd started by the printed command on the lone
# udp line as /etc/inetd.conf (in an overlay of /etc that only this
# namespace sees); busybox's ntpd -w line, without CAP_SYS_TIME, against
# it and against an -s run on a faked unsynchronised kernel (openbsd-inetd
# on port 1123); then the rmem_max lines against the queue the run got.
busybox_box() { # busybox inetd block, busybox ntpd block, queue block, lone udp block
	local start=$1 ask=$2 queue=$3 lone=$4 bin etc out line
	box_setup
	etc=$(mktemp -d /tmp/sntp-recipe.XXXXXX)
	bin=$etc/bin
	pid= other=
	trap 'stop_launcher "$pid"; stop_launcher "$other"; umount /etc; rm -rf "$etc"' EXIT
	mkdir "$etc/upper" "$etc/work" "$bin"
	mount -t overlay sntp-recipe-etc -o "lowerdir=/etc,upperdir=$etc/upper,workdir=$etc/work" /etc
	cp "$lone" /etc/inetd.conf
	ln -s "$(busybox_inetd)" "$bin/busybox"
	export PATH=$bin:$PATH
	# (-e: its lines to the test's log rather than a logger.)
	line=$(head -1 "$start")
	bash -c "$line -e" >"$etc/inetd.log" 2>&1 &
	pid=$!
	check "$(basename "$start"): $line answers on 127.0.0.1" await_service "$client" 127.0.0.1 123
	inetd_line 127.0.0.1 1123 nobody /usr/bin/env LD_PRELOAD="$etc/fake_adjtimex.so" \
		ASAN_OPTIONS=verify_asan_link_order=0 FAKE_TIMEX_STATUS=0x40 FAKE_TIMEX_MAXERROR=16000000 "$etc/sntp-responder" -k -s >"$etc/unsync.conf"
	install -m 755 "$dynamic" "$etc/sntp-responder"
	install -m 644 "$fake" "$etc/fake_adjtimex.so"
	chmod 755 "$etc"
	"$(openbsd_inetd)" -d "$etc/unsync.conf" >"$etc/unsync.log" 2>&1 &
	other=$!
	await_service "$client" 127.0.0.1 1123 any || true
	local host want
	for host in "127.0.0.1 strat:1 refid:0x4c434f4c" "127.0.0.1:1123 peer is unsynced"; do
		want=${host#* } host=${host%% *}
		line=$(head -1 "$ask")
		line=${line//HOST/$host}
		check "$(basename "$ask"): $line, without CAP_SYS_TIME, says '$want'" ntpd_says "$line" "$want" "$etc/ntpd.$host"
	done
	# The queue: a lingering run got twice the smaller of 4 MiB and rmem_max.
	local rmem rb
	out=$(bash "$queue" 2>&1) || true
	rmem=$(sed -n 's/^net.core.rmem_max = \([0-9]*\)$/\1/p' <<<"$out")
	rb=$(grep -o 'skmem:([^)]*' <<<"$out" | grep -o 'rb[0-9]*' | head -1)
	rb=${rb#rb}
	echo "figure: rmem_max ${rmem:-none}, the queue (rb) ${rb:-none}"
	check "$(basename "$queue"): the queue is twice the smaller of 4 MiB and rmem_max (rmem_max ${rmem:-none}, rb ${rb:-none})" \
		test -n "$rmem" -a "${rb:-0}" = $((2 * (rmem < 4194304 ? rmem : 4194304)))
	[ "$fail" = 0 ] || { cat "$etc/inetd.log"; tail "$etc/unsync.log"; echo "$out"; }
	exit "$fail"
}

# Runs busybox's ntpd line without CAP_SYS_TIME until it says WANT, bounded
# (20 s), then stops it.
ntpd_says() { # line, want, log
	local n
	setpriv --inh-caps=-sys_time --bounding-set=-sys_time bash -c "exec $1" >"$3" 2>&1 &
	n=$!
	for _ in $(seq 100); do
		grep -q "$2" "$3" && break
		kill -0 "$n" 2>/dev/null || break
		sleep 0.2
	done
	kill "$n" 2>/dev/null
	wait "$n" 2>/dev/null
	grep -q "$2" "$3" || { echo "  ntpd said:"; cat "$3"; return 1; }
}

# Inside a box: OpenWrt's uci lines, as printed, under stand-ins: uci
# (add, set, add_list and commit on the plain files in /etc/config) and
# the init scripts, in an overlay of /etc that only this namespace sees;
# then what they wrote, read back as the init scripts read UCI.
uci_box() { # blocks...
	local etc b
	etc=$(mktemp -d /tmp/sntp-recipe.XXXXXX)
	trap 'umount /etc; rm -rf "$etc"' EXIT
	mkdir "$etc/upper" "$etc/work" "$etc/bin"
	mount -t overlay sntp-recipe-etc -o "lowerdir=/etc,upperdir=$etc/upper,workdir=$etc/work" /etc
	rm -rf /etc/config /etc/init.d
	mkdir /etc/config /etc/init.d
	# OpenWrt's defaults: lan accepts input, wan rejects it.
	printf "config zone\n\toption name 'lan'\n\toption input 'ACCEPT'\n\nconfig zone\n\toption name 'wan'\n\toption input 'REJECT'\n" \
		>/etc/config/firewall
	printf "config dhcp 'lan'\n\toption interface 'lan'\n" >/etc/config/dhcp
	for b in firewall dnsmasq; do
		printf '#!/bin/sh\necho "%s $*" >>%s\n' "$b" "$etc/record" >"/etc/init.d/$b"
		chmod 755 "/etc/init.d/$b"
	done
	uci_standin >"$etc/bin/uci"
	chmod 755 "$etc/bin/uci"
	for b in "$@"; do
		check "$(basename "$b"): runs under the stand-ins" env PATH="$etc/bin:$PATH" UCI_RECORD="$etc/record" sh -e "$b"
	done
	local got
	got=$(RECORD=/dev/null UCI_DIR=/etc/config sh -c '. tests/openwrt_standins.sh; config_load dhcp; echo "$CONFIG_lan_dhcp_option"')
	check "DHCP option 42 is the lan's, the router's own address ($got)" test "$got" = "42,0.0.0.0"
	got=$(awk '$1 == "config" { s = $2 } s == "rule" && $1 == "option" { printf "%s=%s ", $2, $3 }' /etc/config/firewall)
	check "a rule that accepts udp 123 from lan ($got)" \
		bash -c '[[ "$1" == *"src='"'"'lan'"'"'"*"proto='"'"'udp'"'"'"*"dest_port='"'"'123'"'"'"*"target='"'"'ACCEPT'"'"'"* ]]' _ "$got"
	check "the firewall reloaded, dnsmasq restarted, and uci committed both" \
		bash -c 'grep -qx "firewall reload" "$1" && grep -qx "dnsmasq restart" "$1" && grep -qx "uci commit firewall" "$1" && grep -qx "uci commit dhcp" "$1"' _ "$etc/record"
	[ "$fail" = 0 ] || { cat /etc/config/firewall /etc/config/dhcp "$etc/record"; }
	exit "$fail"
}

# A stand-in of OpenWrt's uci for the lines the docs print, on the plain
# files: add CONFIG TYPE, set CONFIG.@TYPE[-1].OPTION=VALUE or
# CONFIG.SECTION.OPTION=VALUE, add_list likewise, commit CONFIG (recorded).
uci_standin() {
	cat <<-'EOF'
		#!/bin/sh
		set -e
		case $1 in
		commit) echo "uci commit $2" >>"$UCI_RECORD"; exit 0 ;;
		add) printf '\nconfig %s\n' "$3" >>"/etc/config/$2"; exit 0 ;;
		set) kind=option ;;
		add_list) kind=list ;;
		*) echo "uci stand-in: no $1" >&2; exit 1 ;;
		esac
		path=${2%%=*} value=${2#*=}
		config=${path%%.*} rest=${path#*.}
		section=${rest%.*} option=${rest##*.}
		f=/etc/config/$config
		awk -v sec="$section" -v line="	$kind $option '$value'" '
			function named(a, b) { return sec == b || sec == "@" a "[-1]" }
			{ lines[NR] = $0 }
			$1 == "config" {
				inside = 0; t = $2; n = $3; gsub(/'\''/, "", n)
				if (named(t, n)) { at = end = NR; inside = 1 }
				next
			}
			inside && $0 != "" { end = NR }
			END {
				if (!at) exit 1
				for (i = 1; i <= NR; i++) { print lines[i]; if (i == end) print line }
			}' "$f" >"$f.new"
		mv "$f.new" "$f"
	EOF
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
recipes_text docs/admin.md "$work/blocks"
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
		if grep -q '^IPAddressAllow=' "$b"; then
			ip_lists "$b"
		else
			for line in $(sed -n 's/^ListenDatagram=\(.\+\):123$/\1/p' "$b"); do
				line=${line#[} && line=${line%]}
				check "$(basename "$b"): answered on $line" answered_on "$line"
			done
			check "$(basename "$b"): silent on 127.0.0.1" silent_on 127.0.0.1
			check "$(basename "$b"): silent on ::1" silent_on ::1
		fi
		rm "$etc/sntp-responder.socket.d/override.conf"
	done

	# No run was killed by a filter, the unit's or the program's.
	container_run systemctl stop sntp-responder.service
	local killed
	killed=$(container_run journalctl -q --no-pager -u sntp-responder.service | grep -c 'code=killed, status=[0-9]*/SYS') || true
	check "no run of the service killed by SIGSYS ($killed)" test "${killed:-0}" = 0
}

# A socket drop-in's IPAddressDeny=any and IPAddressAllow= lists: taken by
# systemd as printed; loopback and an address of each allowed prefix (the
# container's own, 192.0.2.1 and 2001:db8::1) answered; one outside them,
# 198.51.100.1, silent where the container's systemd applies the lists
# (BPF on the unified hierarchy), said where it does not.
ip_lists() { # block
	local name allow deny want
	name=$(basename "$1")
	allow=$(container_run systemctl show -p IPAddressAllow --value sntp-responder.socket)
	deny=$(container_run systemctl show -p IPAddressDeny --value sntp-responder.socket)
	want=$(sed -n 's/^IPAddressAllow=//p' "$1" | sed 's/localhost/127.0.0.0\/8 ::1\/128/')
	words() { tr ' ' '\n' <<<"$1" | sort | paste -sd ' ' -; }
	check "$name: systemd takes the lists (allow '$allow', deny '$deny')" \
		test "$(words "$allow")" = "$(words "$want")" -a "$(words "$deny")" = "$(words "0.0.0.0/0 ::/0")"
	for line in 127.0.0.1 ::1 192.0.2.1 2001:db8::1; do
		check "$name: answered on $line" answered_on "$line"
	done
	container_net ip addr add 198.51.100.1/32 dev lo
	if [ "$(container_run stat -fc %T /sys/fs/cgroup)" = cgroup2fs ]; then
		check "$name: a client outside the lists (198.51.100.1) is not answered" silent_on 198.51.100.1
	else
		echo "not shown: $name: the container's systemd has no unified hierarchy, and applies no IP lists"
	fi
	container_net ip addr del 198.51.100.1/32 dev lo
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
	# busybox's own lines, the queue's and OpenWrt's, each box beside them.
	lone=
	for b in $(blocks_of inetd); do
		[ "$(wc -l <"$b")" = 1 ] && ! grep -q ' -r ' "$b" && lone=$b && break
	done
	set -- $(blocks_of busybox-inetd) '' && start=$1
	set -- $(blocks_of busybox-ntpd) '' && ask=$1
	set -- $(blocks_of queue) '' && queue=$1
	set -- "$start" "$ask" "$queue" "$lone"
	if [ -n "$1" ] && [ -n "$2" ] && [ -n "$3" ] && [ -n "$4" ]; then
		n=$((n + 1))
		box busybox_box "$@" >"$work/out.$n" 2>&1 &
	else
		echo "FAIL: the docs lack busybox's inetd or ntpd line, the queue's lines or a lone udp line"
		fail=1
	fi
	uci=$(blocks_of uci)
	if [ -n "$uci" ]; then
		n=$((n + 1))
		box uci_box $uci >"$work/out.$n" 2>&1 &
	else
		echo "FAIL: no OpenWrt uci lines in the docs"
		fail=1
	fi
	wait
	cat $(ls "$work"/out.* | sort -V)
	! grep -q '^FAIL' "$work"/out.* || fail=1
	[ "$n" -ge 6 ] || { echo "FAIL: only $n launcher recipes found"; fail=1; }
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
