#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The OpenWrt package as far as a Debian machine goes (no OpenWrt SDK or
# image here):
#  - the program built as OpenWrt's cmake.mk builds it with the feed
#    Makefile's CMAKE_OPTIONS: Release, prefix /usr, DESTDIR, a MIPS 24Kc
#    router's flags, for mipsel against Debian's musl and for big-endian
#    mips against glibc (Debian has no musl for it); each answers under
#    qemu-user;
#  - the init script under stand-ins of procd's and UCI's shell functions
#    (openwrt_standins.sh), which record what it asks: the inetd it
#    starts, from the configuration it wrote, run for real (busybox's, and
#    xinetd) in a private network namespace on port 123, and asked by
#    chrony and a client over IPv4 and IPv6; and what it says where it
#    cannot serve.
#   openwrt_test.sh RESPONDER ONESHOT SNTP_CLIENT
. "$(dirname "$0")/../harness/common.sh"
responder=$(realpath "$1") oneshot=$(realpath "$2") client=$(realpath "$3")

[ "$(id -u)" = 0 ] || skip "a private network namespace and the service user need root"
# Port 123 and the wildcard addresses of the shipped configuration, on a
# loopback of its own.
if [ -z "${SNTP_OPENWRT_NETNS:-}" ]; then
	unshare --net true 2>/dev/null || skip "no private network namespace here"
	SNTP_OPENWRT_NETNS=1 exec unshare --net bash "$0" "$@"
fi
ip link set lo up
command -v chronyd >/dev/null || skip "no chronyd (package chrony)"
busybox=$(busybox_inetd) || skip "no busybox inetd (scripts/test builds it)"
xinetd=$(xinetd_bin) || skip "no xinetd (scripts/test installs or unpacks it)"

fail=0
work=$(mktemp -d /tmp/sntp-openwrt.XXXXXX)
chmod 755 "$work"
pid=
trap 'stop_launcher "$pid"; rm -rf "$work"' EXIT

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

# The init script, sourced by sh (the router's is busybox's ash) after the
# stand-ins; the places of the router's files are this machine's.
run_init() { # uci-dir, launcher paths (busybox, xinetd); prints the record
	local uci=$1 record=$work/record
	: >"$record"
	RECORD=$record UCI_DIR=$uci sh -c '
		. tests/openwrt_standins.sh
		. openwrt/files/sntp-responder.init
		PROG=$1 BUSYBOX=$2 XINETD=$3 CONF_DIR=$4
		start_service
		echo "start_service $?" >>"$RECORD"
		service_triggers' sh "$work/sntp-responder" "$2" "$3" "$work/etc" 2>"$work/stderr"
	cat "$record"
}
install -m 755 "$responder" "$work/sntp-responder"
uci_case() { # name, system's enable_server, the package's config lines...
	local dir=$work/uci-$1
	mkdir -p "$dir"
	printf "config timeserver 'ntp'\n\toption enable_server '%s'\n" "$2" >"$dir/system"
	shift 2
	printf '%s\n' "$@" >"$dir/sntp-responder"
	echo "$dir"
}
shipped=$(grep -v "option enabled" openwrt/files/sntp-responder.config)

# Serves: the shipped configuration, enabled, under busybox's inetd.
uci=$(uci_case shipped 0 "$shipped" "	option enabled '1'")
record=$(run_init "$uci" "$busybox" /nonexistent)
echo "record:"
sed 's/^/  /' <<<"$record"
conf=$work/etc/sntp-responder.busybox.conf
check "busybox: one instance, its command busybox inetd -f on the written file" \
	grep -qxF "procd_set_param command $busybox inetd -f $conf" <<<"$record"
check "busybox: respawned, reload on a UCI change, start_service 0" \
	eval 'grep -qx "procd_set_param respawn" <<<"$record" &&
		grep -qx "procd_add_reload_trigger sntp-responder" <<<"$record" && grep -qx "start_service 0" <<<"$record"'
echo "config:"
sed 's/^/  /' "$conf"
serve_and_ask() { # launcher name, command...
	local name=$1 addr offset
	shift
	"$@" >"$work/$name.log" 2>&1 &
	pid=$!
	for addr in 127.0.0.1 ::1; do
		if ! await_service "$client" "$addr" 123; then
			check "$name: answers on $addr port 123" false
			tail -5 "$work/$name.log"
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
	stop_launcher "$pid"
	pid=
}
command=$(sed -n 's/^procd_set_param command //p' <<<"$record")
# (split on purpose) the recorded command line, word by word
serve_and_ask busybox-inetd $command

# Serves: given addresses, under xinetd, the launcher asked for.
uci=$(uci_case xinetd 0 "config sntp-responder 'main'" "	option enabled '1'" "	option launcher 'xinetd'" \
	"	list address '127.0.0.1'" "	list address '::1'")
record=$(run_init "$uci" "$busybox" "$xinetd")
conf=$work/etc/sntp-responder.xinetd.conf
check "xinetd: its command xinetd -dontfork -f on the written file" \
	grep -qxF "procd_set_param command $xinetd -dontfork -f $conf" <<<"$record"
check "xinetd: one service for each address" test "$(grep -c '^service ' "$conf")" = 2
command=$(sed -n 's/^procd_set_param command //p' <<<"$record")
serve_and_ask xinetd $command

# Whether it serves where sysntpd or the launchers stand in the way: its
# status, the launcher of the instance it starts (- for none), and what it
# says (to the log and on stderr) where it starts none.
while IFS='|' read -r name server lines launchers status started said; do
	# (split on purpose) the case's config lines, separated by ;
	IFS=';' read -r -a config <<<"$lines"
	uci=$(uci_case "$name" "$server" "${config[@]}")
	record=$(run_init "$uci" $launchers)
	command=$(sed -n 's/^procd_set_param command //p' <<<"$record")
	case $command in
	"") launcher=- ;;
	"$busybox inetd "*) launcher=busybox ;;
	"$xinetd "*) launcher=xinetd ;;
	*) launcher="$command" ;;
	esac
	check "$name: start_service $status, launcher $started" \
		eval 'grep -qx "start_service $status" <<<"$record" && [ "$launcher" = "$started" ] &&
			[ "$(grep -c procd_open_instance <<<"$record")" = "$([ "$started" = - ] && echo 0 || echo 1)" ]'
	[ -z "$said" ] && continue
	check "$name: says \"$said\" to the log and on stderr" \
		eval 'grep -q "^logger .*$said" <<<"$record" && grep -q "$said" "$work/stderr"'
done <<EOF
disabled|0|config sntp-responder 'main';	option enabled '0'|$busybox $xinetd|0|-|
sysntpd|1|config sntp-responder 'main';	option enabled '1'|$busybox $xinetd|1|-|sysntpd serves port 123
sysntpd-other-port|1|config sntp-responder 'main';	option enabled '1';	option port '1123'|$busybox /nonexistent|0|busybox|
auto-xinetd|0|config sntp-responder 'main';	option enabled '1'|/bin/false $xinetd|0|xinetd|
no-launcher|0|config sntp-responder 'main';	option enabled '1'|/bin/false /nonexistent|1|-|no inetd to start it
busybox-asked-none|0|config sntp-responder 'main';	option enabled '1';	option launcher 'busybox'|/bin/false $xinetd|1|-|no inetd to start it
EOF
exit "$fail"
