#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The OpenWrt package as far as a Debian machine goes (no OpenWrt SDK or
# image here):
#  - the program built as OpenWrt's cmake.mk builds it with the feed
#    Makefile's CMAKE_OPTIONS: Release, prefix /usr, DESTDIR, a MIPS 24Kc
#    router's flags, for mipsel against Debian's musl and for big-endian
#    mips against glibc (Debian has no musl for it); each answers under
#    qemu-user;
#  - the init script as rc.common runs it, under stand-ins of procd, UCI
#    and netifd (openwrt_standins.sh), in a private network and pid
#    namespace: what it hands procd and what procd then starts, for real
#    (busybox's inetd, or the system's xinetd with the service file it
#    wrote), asked by chrony and a client over IPv4 and IPv6 on port 123;
#    each change of port, options, addresses, interface or launcher, and
#    of sysntpd's server, applied by the event that reload_config or
#    netifd sends, procd's decision checked against what it was handed
#    before, and the service asked where it now serves and where it no
#    longer may; and what it says where it cannot serve.
#  - the recipes of docs/openwrt.md that run on the router, as printed.
#   openwrt_test.sh RESPONDER ONESHOT SNTP_CLIENT
. "$(dirname "$0")/../harness/common.sh"
responder=$(realpath "$1") oneshot=$(realpath "$2") client=$(realpath "$3")

[ "$(id -u)" = 0 ] || skip "private namespaces and the service user need root"
# Port 123 and the wildcard addresses of the shipped configuration, on a
# loopback of its own; the processes the stand-in procd starts, and the
# runs they leave, among this test's alone (bash, pid 1, reaps them).
if [ -z "${SNTP_OPENWRT_NETNS:-}" ]; then
	unshare --net --pid --fork --mount-proc true 2>/dev/null || skip "no private network and pid namespace here"
	SNTP_OPENWRT_NETNS=1 exec unshare --net --pid --fork --mount-proc bash "$0" "$@"
fi
ip link set lo up
command -v chronyd >/dev/null || skip "no chronyd (package chrony)"
busybox=$(busybox_inetd) || skip "no busybox inetd (scripts/test builds it)"
xinetd=$(xinetd_bin) || skip "no xinetd (scripts/test installs or unpacks it)"

fail=0
work=$(mktemp -d /tmp/sntp-openwrt.XXXXXX)
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT

# The build, for each target: compiler, processor, CMake's options beyond
# the Makefile's, qemu.
makefile_options=$(sed -n 's/^CMAKE_OPTIONS *+= *//p' openwrt/Makefile)
check "the Makefile's CMAKE_OPTIONS turn off the project's hardening and tests" \
	grep -q -- '-DSNTP_HARDENING=OFF.*-DSNTP_TESTS=OFF' <<<"$makefile_options"
check "the Makefile's version is the project's" \
	test "$(sed -n 's/^PKG_VERSION:=//p' openwrt/Makefile)" = \
	"$(sed -n 's/^project(sntp-responder VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
# OpenWrt's target flags for a 24Kc (ath79), with its default hardening
# (the stack protector, _FORTIFY_SOURCE=1, -z now -z relro).
flags="-Os -pipe -mno-branch-likely -mips32r2 -mtune=24kc -fno-caller-saves -Wformat -Werror=format-security -fstack-protector -D_FORTIFY_SOURCE=1"
ldflags="-Wl,-z,now -Wl,-z,relro"
for target in mipsel:mipsel-linux-gnu:musl mips:mips-linux-gnu:glibc; do
	IFS=: read -r cpu triplet libc <<<"$target"
	command -v "$triplet-g++" >/dev/null || { check "$cpu: $triplet-g++ is there (the cross stage installs it)" false; continue; }
	b=$work/build-$cpu dest=$work/root-$cpu
	# (split on purpose) the Makefile's options, word by word
	if ! cmake -S . -B "$b" -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR="$cpu" \
		-DCMAKE_CXX_COMPILER="$triplet-g++" -DCMAKE_BUILD_TYPE=Release \
		-DCMAKE_C_FLAGS_RELEASE=-DNDEBUG -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG \
		-DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_INSTALL_PREFIX=/usr \
		-DCMAKE_SKIP_RPATH=TRUE -DSNTP_LIBC="$libc" $makefile_options >"$b.log" 2>&1 ||
		! cmake --build "$b" -j "$(nproc)" -- VERBOSE=1 >>"$b.log" 2>&1 ||
		! DESTDIR=$dest cmake --install "$b" --strip >>"$b.log" 2>&1; then
		check "$cpu: cmake.mk's build and install" false
		tail -20 "$b.log"
		continue
	fi
	check "$cpu: built without a warning" eval '! grep -q "warning:" "$b.log"'
	compiles=$(grep -c -- "-c .*/main\.cpp$" "$b.log" || true)
	check "$cpu: the router's flags on the compile line, nothing of the project's hardening" \
		eval 'grep -- "-c .*/main\.cpp$" "$b.log" | grep -q -- "-Os -pipe -mno-branch-likely -mips32r2 -mtune=24kc" &&
			! grep -- "-c .*/main\.cpp$" "$b.log" | grep -q -- "-fstack-protector-strong\|-O2\|-O3" && [ "$compiles" = 1 ]'
	program=$dest/usr/sbin/sntp-responder
	check "$cpu: installed to DESTDIR/usr/sbin, no units" \
		eval '[ -x "$program" ] && [ -z "$(find "$dest" -name "*.socket" -o -name "*.service")" ]'
	echo "figure: openwrt $cpu ($libc) program: $(stat -c %s "$program") bytes stripped; $(file -b "$program" | cut -d, -f1-2)"
	reply=$("$oneshot" "qemu-$cpu" -L "/usr/$triplet" "$program" 2>&1) || true
	# 24: version 4, server; 01: stratum 1.
	check "$cpu: answers under qemu-$cpu" grep -q 'status 0, reply of 48 bytes: 24 01 ' <<<"$reply"
done

# The init script, run by sh (the router's is busybox's ash) as rc.common
# runs it, under the stand-ins (openwrt_standins.sh): a root of its own
# for the router's files, the system's xinetd as its package runs it
# under procd, and the processes the stand-in procd starts, for real.
root=$work/root standin=$work/standin
export IPKG_INSTROOT=$root STANDIN_DIR=$standin
mkdir -p "$root/etc/config" "$root/etc/init.d" "$root/etc/xinetd.d" "$root/lib/functions" "$standin/ifstatus"
echo network_sh=1 >"$root/lib/functions/network.sh"
install -m 755 openwrt/files/sntp-responder.init "$root/etc/init.d/sntp-responder"
install -m 755 "$responder" "$work/sntp-responder"
cat >"$root/etc/init.d/xinetd" <<EOF
#!/bin/sh $top/tests/openwrt_standins.sh
# The system's xinetd, as its package runs it: under procd, in the
# foreground, reading the services of /etc/xinetd.d.
USE_PROCD=1
start_service() {
	procd_open_instance
	procd_set_param command $xinetd -dontfork -f $root/etc/xinetd.conf
	procd_set_param respawn
	procd_close_instance
}
EOF
chmod 755 "$root/etc/init.d/xinetd"
# A service of the system's own beside this one: echo, on UDP port 7.
cat >"$root/etc/xinetd.conf" <<EOF
service echo
{
	type        = INTERNAL UNLISTED
	id          = echo-dgram
	socket_type = dgram
	protocol    = udp
	wait        = yes
	port        = 7
}
includedir $root/etc/xinetd.d
EOF
paths() { # busybox, xinetd's init script: where the script finds its programs
	cat >"$standin/paths.sntp-responder" <<-EOF
		PROG=$work/sntp-responder BUSYBOX=$1 XINETD_INIT=$2
		XINETD_DIR=$root/etc/xinetd.d CONF_DIR=$work/var/etc
	EOF
}
# Runs the script's action or a procd event; prints what it asked and
# what procd did.
rc() { # action, or --event type value
	: >"$standin/record"
	if [ "$1" = --event ]; then
		sh tests/openwrt_standins.sh "$@" 2>"$work/stderr"
	else
		sh tests/openwrt_standins.sh "$root/etc/init.d/sntp-responder" "$@" 2>"$work/stderr"
	fi
	cat "$standin/record"
}
# The system's xinetd and this script stopped, and every process the
# stand-in procd started, by its pid.
stop_all() {
	sh tests/openwrt_standins.sh "$root/etc/init.d/sntp-responder" stop 2>/dev/null || true
	sh tests/openwrt_standins.sh "$root/etc/init.d/xinetd" stop 2>/dev/null || true
	local p
	for p in "$standin"/procd/*/*/pid; do
		[ -f "$p" ] && kill "$(cat "$p")" 2>/dev/null
	done
	rm -rf "$standin/procd" "$root/etc/xinetd.d"/*
	return 0
}
trap 'stop_all; rm -rf "$work"' EXIT
write_uci() { # system's enable_server, the package's config lines...
	printf "config timeserver 'ntp'\n\toption enable_server '%s'\n" "$1" >"$root/etc/config/system"
	shift
	printf '%s\n' "$@" >"$root/etc/config/sntp-responder"
}
decisions() { # the record
	sed -n 's/^procd: //p' <<<"$1" | paste -sd ';' | sed 's/;/, /g; s/^$/-/'
}
shipped=$(grep -v "option enabled" openwrt/files/sntp-responder.config)
paths "$busybox" "$root/etc/init.d/xinetd"
sh tests/openwrt_standins.sh "$root/etc/init.d/xinetd" start

# Serves: the shipped configuration, enabled, under busybox's inetd.
write_uci 0 "$shipped" "	option enabled '1'"
record=$(rc start)
echo "record:"
sed 's/^/  /' <<<"$record"
conf=$work/var/etc/sntp-responder.busybox.conf
check "busybox: one instance, its command busybox inetd -f on the written file, started" \
	eval 'grep -qxF "procd_set_param command $busybox inetd -f $conf" <<<"$record" &&
		[ "$(decisions "$record")" = "sntp-responder/instance1 start" ]'
check "busybox: respawned, the file watched, reloaded on a change of its config or system's" \
	eval 'grep -qx "procd_set_param respawn" <<<"$record" && grep -qxF "procd_set_param file $conf" <<<"$record" &&
		grep -qx "procd_add_reload_trigger sntp-responder system" <<<"$record" && grep -qx "start_service 0" <<<"$record"'
echo "config:"
sed 's/^/  /' "$conf"
serve_and_ask() { # launcher name
	local name=$1 addr offset
	for addr in 127.0.0.1 ::1; do
		if ! await_service "$client" "$addr" 123; then
			check "$name: answers on $addr port 123" false
			continue
		fi
		if offset=$(chrony_offset - "$addr" 123); then
			echo "figure: openwrt $name $addr chrony offset $offset s"
			check "$name: chrony over $addr accepts, offset under 50 ms" \
				awk -v o="$offset" 'BEGIN { exit !(o < 0.05 && o > -0.05) }'
		else
			check "$name: chrony over $addr accepts" false
		fi
		read -r _ _ _ _ _ good _ < <("$client" "$addr" 123 20 3000)
		check "$name: 20 well-formed replies over $addr" test "$good" = 20
	done
}
serve_and_ask busybox-inetd

# What reload_config applies, one change after another from there: the
# event (a UCI commit then reload_config, netifd's report of an interface,
# or the script's own action), the package's options besides enabled and
# system.ntp.enable_server, the addresses netifd reports for lan; then
# what the stand-in procd did with what it was handed before and after
# (- nothing), where it answers (ADDRESS@PORT; +limited: rate-limited,
# -r 1; chrony: chrony and a client over 127.0.0.1 and ::1 on port 123),
# where it no longer does, and what it says.
answers() { # address@port[+limited]
	local where=${1%+limited} sent answered
	if ! await_service "$client" "${where%@*}" "${where##*@}"; then
		echo "no answer at $where"
		return 1
	fi
	if [ "$where" = "$1" ]; then
		"$client" "${where%@*}" "${where##*@}" 5 1000 >/dev/null
	else
		read -r _ sent _ answered _ < <("$client" "${where%@*}" "${where##*@}" 20 200)
		[ "$answered" -gt 0 ] && [ "$answered" -lt "$sent" ]
	fi
}
silent() { # address@port: no reply to 2 requests in one of 5 tries
	local answered
	for _ in 1 2 3 4 5; do
		read -r _ _ _ answered _ < <("$client" "${1%@*}" "${1##*@}" 2 300)
		[ "$answered" = 0 ] && return 0
	done
	return 1
}
while IFS='|' read -r name event enabled lines server lan expected at gone said; do
	# (split on purpose) the case's config lines, separated by ;
	IFS=';' read -r -a config <<<"$lines"
	write_uci "$server" "config sntp-responder 'main'" "	option enabled '$enabled'" "${config[@]/#/	}"
	tr ';' '\n' <<<"$lan" >"$standin/ifstatus/lan"
	# (split on purpose) the event's words
	record=$(rc $event)
	cat "$standin/record" >>"$work/records"
	check "$name: $event, procd: $expected" test "$(decisions "$record")" = "$expected"
	if [ "$at" = chrony ]; then
		serve_and_ask "$name"
	else
		for w in $at; do check "$name: answers at $w" answers "$w"; done
	fi
	for w in $gone; do check "$name: no longer at $w" silent "$w"; done
	cp "$work/stderr" "$work/said.$name"
	[ "$name" != to-xinetd ] || check "$name: a service for each address in the system's xinetd.d" \
		test "$(grep -c '^service ' "$root/etc/xinetd.d/sntp-responder")" = 2
	[ -z "$said" ] || check "$name: says \"$said\" to the log and on stderr" \
		eval 'grep -q "^logger .*$said" <<<"$record" && grep -q "$said" "$work/stderr"'
done <<EOF
unchanged|--event config.change sntp-responder|1||0||sntp-responder/instance1 keep|127.0.0.1@123 ::1@123||
port|--event config.change sntp-responder|1|option port '1123'|0||sntp-responder/instance1 restart|127.0.0.1@1123 ::1@1123|127.0.0.1@123 ::1@123|
options|--event config.change sntp-responder|1|option port '1123';option options '-k -t 10 -r 1'|0||sntp-responder/instance1 restart|127.0.0.1@1123+limited||
address|--event config.change sntp-responder|1|option port '1123';list address '127.0.0.1'|0||sntp-responder/instance1 restart|127.0.0.1@1123|::1@1123|
interface|--event config.change sntp-responder|1|option port '1123';list interface 'lan'|0|ipv4 127.0.0.2|sntp-responder/instance1 restart|127.0.0.2@1123|127.0.0.1@1123|
lan-renumbered|--event interface.update lan|1|option port '1123';list interface 'lan'|0|ipv4 127.0.0.3;ipv6 ::1|sntp-responder/instance1 restart|127.0.0.3@1123 ::1@1123|127.0.0.2@1123|
lan-down|--event interface.update lan|1|option port '1123';list interface 'lan'|0||sntp-responder/instance1 stop||127.0.0.3@1123 ::1@1123|no address on lan yet
lan-up|--event interface.update lan|1|option port '1123';list interface 'lan'|0|ipv4 127.0.0.2|sntp-responder/instance1 start|127.0.0.2@1123||
all-addresses|--event config.change sntp-responder|1||0||sntp-responder/instance1 restart|127.0.0.1@123 ::1@123|127.0.0.2@1123|
sysntpd-on|--event config.change system|1||1||sntp-responder/instance1 stop||127.0.0.1@123 ::1@123|sysntpd serves port 123
sysntpd-off|--event config.change system|1||0||sntp-responder/instance1 start|127.0.0.1@123||
to-xinetd|--event config.change sntp-responder|1|option launcher 'xinetd';list address '127.0.0.1';list address '::1'|0||sntp-responder/instance1 stop, xinetd/instance1 stop, xinetd/instance1 start|chrony||
xinetd-unchanged|--event config.change sntp-responder|1|option launcher 'xinetd';list address '127.0.0.1';list address '::1'|0||-|127.0.0.1@123||
xinetd-port|--event config.change sntp-responder|1|option launcher 'xinetd';option port '1123'|0||xinetd/instance1 stop, xinetd/instance1 start|127.0.0.1@1123 ::1@1123|127.0.0.1@123 ::1@123|
to-busybox|--event config.change sntp-responder|1|option launcher 'busybox';option port '1123'|0||xinetd/instance1 stop, xinetd/instance1 start, sntp-responder/instance1 start|127.0.0.1@1123 ::1@1123||
disabled|--event config.change sntp-responder|0|option launcher 'busybox';option port '1123'|0||sntp-responder/instance1 stop||127.0.0.1@1123 ::1@1123|
xinetd-enabled|--event config.change sntp-responder|1|option launcher 'xinetd'|0||xinetd/instance1 stop, xinetd/instance1 start|127.0.0.1@123 ::1@123||
stopped|stop|1|option launcher 'xinetd'|0||xinetd/instance1 stop, xinetd/instance1 start||127.0.0.1@123 ::1@123|
EOF
check "xinetd: none of its own, only the system's restarted; its file gone once stopped" \
	eval '[ -z "$(grep "^procd_set_param command $xinetd" "$work/records" |
		grep -vxF "procd_set_param command $xinetd -dontfork -f $root/etc/xinetd.conf")" ] &&
		[ -z "$(ls "$root/etc/xinetd.d")" ]'
echo_served() { # the system xinetd's echo, asked over UDP
	local said
	exec 3<>/dev/udp/127.0.0.1/7 && echo sntp-openwrt >&3 &&
		said=$(timeout 2 dd bs=64 count=1 status=none <&3)
	exec 3>&-
	[ "$said" = sntp-openwrt ]
}
check "xinetd: the system's own service served throughout" echo_served
stop_all

# Whether it serves where sysntpd or the launchers stand in the way: its
# status, the launcher it serves through (- for none), and what it says
# (to the log and on stderr) where it starts none.
while IFS='|' read -r name server lines launchers status started said; do
	# (split on purpose) the case's config lines, separated by ;
	IFS=';' read -r -a config <<<"$lines"
	write_uci "$server" "${config[@]}"
	# (split on purpose) the launchers' paths
	paths $launchers
	record=$(rc start)
	launcher=-
	grep -qx "procd: sntp-responder/instance1 start" <<<"$record" && launcher=busybox
	[ -e "$root/etc/xinetd.d/sntp-responder" ] && launcher=$launcher+xinetd
	launcher=${launcher#-+}
	check "$name: start_service $status, launcher $started" \
		eval 'grep -qx "start_service $status" <<<"$record" && [ "$launcher" = "$started" ]'
	[ -z "$said" ] || check "$name: says \"$said\" to the log and on stderr" \
		eval 'grep -q "^logger .*$said" <<<"$record" && grep -q "$said" "$work/stderr"'
	stop_all
done <<EOF
disabled|0|config sntp-responder 'main';	option enabled '0'|$busybox $root/etc/init.d/xinetd|0|-|
sysntpd|1|config sntp-responder 'main';	option enabled '1'|$busybox $root/etc/init.d/xinetd|1|-|sysntpd serves port 123
sysntpd-other-port|1|config sntp-responder 'main';	option enabled '1';	option port '1123'|$busybox /nonexistent|0|busybox|
auto-xinetd|0|config sntp-responder 'main';	option enabled '1'|/bin/false $root/etc/init.d/xinetd|0|xinetd|
no-launcher|0|config sntp-responder 'main';	option enabled '1'|/bin/false /nonexistent|1|-|no inetd to start it
busybox-asked-none|0|config sntp-responder 'main';	option enabled '1';	option launcher 'busybox'|/bin/false $root/etc/init.d/xinetd|1|-|no inetd to start it
EOF

# The recipes of docs/openwrt.md that run on the router, as printed, in
# order, on the router's shell with stand-ins of uci (its changes staged
# until commit), reload_config (an event for each config changed since it
# last ran) and the init scripts at their places; and the message it
# prints, as the script said it.
uci() { # set|add_list|delete CONFIG.SECTION.OPTION[=VALUE] | commit [CONFIG]
	local op=$1 what=${2%%=*} value=${2#*=} staged=$root/tmp/.uci
	local package=${what%%.*} rest=${what#*.}
	mkdir -p "$staged"
	if [ "$op" = commit ]; then
		local f
		for f in "$staged"/${2:-*}; do [ -f "$f" ] && mv "$f" "$root/etc/config/"; done
		return 0
	fi
	[ -f "$staged/$package" ] || cp "$root/etc/config/$package" "$staged/$package"
	awk -v op="$op" -v section="${rest%%.*}" -v option="${rest#*.}" -v value="$value" '
		function close_section() {
			if (inside && op == "set") printf "\toption %s '\''%s'\''\n", option, value
			if (inside && op == "add_list") printf "\tlist %s '\''%s'\''\n", option, value
			inside = 0
		}
		$1 == "config" { close_section(); s = $3; gsub(/'\''/, "", s); inside = s == section }
		inside && ($1 == "option" || (op != "add_list" && $1 == "list")) && $2 == option { next }
		{ print }
		END { close_section() }' "$staged/$package" >"$staged/$package.new" && mv "$staged/$package.new" "$staged/$package"
}
reload_config() {
	local f
	for f in "$root"/etc/config/*; do
		grep -qxF "$(md5sum "$f")" "$standin/config.md5" 2>/dev/null ||
			sh tests/openwrt_standins.sh --event config.change "${f##*/}"
	done
	md5sum "$root"/etc/config/* >"$standin/config.md5"
}
for s in sntp-responder xinetd; do
	# (a function named by its path, as the recipes call it)
	eval "/etc/init.d/$s() { sh tests/openwrt_standins.sh \"$root/etc/init.d/$s\" \"\$@\"; }"
done
. harness/recipes.sh
mkdir -p "$work/blocks"
recipes_text docs/openwrt.md "$work/blocks"
paths "$busybox" "$root/etc/init.d/xinetd"
write_uci 0 "$shipped"
printf 'ipv4 127.0.0.2\nipv6 ::1\n' >"$standin/ifstatus/lan"
sh tests/openwrt_standins.sh "$root/etc/init.d/xinetd" start
md5sum "$root"/etc/config/* >"$standin/config.md5"
ran=0
for b in "$work"/blocks/openwrt.md.*; do
	case $(cat "$b") in
	"sntp-responder: "*)
		check "docs: the message printed is the script's" cmp -s "$b" "$work/said.sysntpd-on"
		continue
		;;
	*"uci "* | */etc/init.d/*) ;;
	*)
		echo "not run here (an OpenWrt build tree): $(head -1 "$b")"
		continue
		;;
	esac
	ran=$((ran + 1))
	echo "recipe:"
	sed 's/^/  /' "$b"
	# (the recipe, as printed, on this shell with the stand-ins)
	. "$b" >"$work/recipe.log" 2>&1 || check "docs: recipe $ran runs" false
	case $(cat "$b") in
	*interface=lan*)
		check "docs: the LAN recipe serves on its addresses alone" \
			eval 'answers 127.0.0.2@123 && answers ::1@123 && silent 127.0.0.1@123'
		;;
	*" start"*)
		check "docs: the start recipe serves on every address, enabled at boot" \
			eval 'answers 127.0.0.1@123 && answers ::1@123 && [ -L "$root/etc/rc.d/S60sntp-responder" ]'
		;;
	esac
done
check "docs: the router's recipes ran (2)" test "$ran" = 2
exit "$fail"
