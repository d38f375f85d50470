#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The recipes of contrib/ as Buildroot, Yocto and Alpine run them (none
# of their tools is installable here: their invocations are made as
# they make them, with Debian's cross compilers and musl for their
# toolchains), from this tree's release tarball, stamped into the
# recipes by scripts/release and checked against them as their download
# steps check it. Each build's installed tree is checked and its program
# answers under qemu-user. Then the SysV-init and OpenRC scripts of
# examples/, in a private network namespace on port 123 under stand-ins
# of their init systems' parts, with a real busybox inetd: added to the
# system's inetd where one runs (no second one started), an inetd of
# their own where none does; stopped, nothing serves.
#   buildsystems_test.sh ONESHOT SNTP_CLIENT
. "$(dirname "$0")/../harness/common.sh"
oneshot=$(realpath "$1") client=$(realpath "$2")
[ "$(id -u)" = 0 ] || skip "hiding GoogleTest, a network namespace and the service user need root"
if [ -z "${SNTP_BUILDSYSTEMS_NS:-}" ]; then
	unshare --net --mount true 2>/dev/null || skip "no private namespaces here"
	SNTP_BUILDSYSTEMS_NS=1 exec unshare --net --mount --propagation private bash "$0" "$@"
fi
ip link set lo up
busybox=$(busybox_inetd) || skip "no busybox inetd (scripts/test builds it)"
for tool in aarch64-linux-gnu-g++ ninja qemu-aarch64 qemu-x86_64 musl-gcc; do
	command -v "$tool" >/dev/null || skip "no $tool (the package stage installs it)"
done
fail=0
work=$(mktemp -d /tmp/sntp-buildsystems.XXXXXX)
chmod 755 "$work"
pid=
trap 'stop_launcher "$pid"; [ -z "${own:-}" ] || kill "$own" 2>/dev/null; rm -rf "$work"' EXIT
# No GoogleTest anywhere: the recipes' BUILD_TESTING=OFF must be enough.
for d in /usr/include/gtest /usr/src/googletest /usr/lib/x86_64-linux-gnu/cmake/GTest; do
	[ -d "$d" ] && mount -t tmpfs -o size=1m sntp-hidden "$d"
done

# The tree's tarball, and its recipes stamped with it.
. harness/checkout.sh
tree=$work/tree
tracked_checkout "$top" "$tree"
"$tree/scripts/release" --unreleased >"$work/release.log" 2>&1 || { cat "$work/release.log"; exit 1; }
version=$(sed -n 's/^project(sntp-responder VERSION \([0-9.]*\) .*/\1/p' "$tree/CMakeLists.txt")
tarball=$tree/build-release/sntp-responder-$version.tar.gz
dl=$work/dl
mkdir "$dl" && cp "$tarball" "$dl/"
unpack() { # dir: the tarball unpacked there, as sntp-responder-VERSION
	mkdir -p "$1" && tar -C "$1" -xzf "$dl/sntp-responder-$version.tar.gz"
}
answers() { # what, program, qemu and its options
	local what=$1 program=$2 reply
	shift 2
	reply=$("$oneshot" "$@" "$program" 2>&1) || true
	check "$what: answers under $1" grep -q 'status 0, reply of 48 bytes: 24 01 ' <<<"$reply"
}
# The compile line of main.cpp in a verbose build log.
main_compile() { grep -E -- "-c [^ ]*/main\\.cpp$" "$1" | head -1; }

# --- Buildroot: pkg-cmake's toolchain file and configure, make install/fast.
br=$tree/contrib/buildroot/sntp-responder
(cd "$dl" && grep -v '^#' "$br/sntp-responder.hash" | grep 'tar.gz$' | sed 's/^sha256 //' | sha256sum -c --quiet) &&
	(cd "$work" && unpack br-src && cd br-src/sntp-responder-* &&
		grep -v '^#' "$br/sntp-responder.hash" | grep ' LICENSE$' | sed 's/^sha256 //' | sha256sum -c --quiet)
check "buildroot: the tarball and LICENSE match sntp-responder.hash" test $? = 0
# The .mk evaluated by make with Buildroot's variables stood in.
cat >"$work/br.mk" <<EOF
cmake-package =
INSTALL = install
@D = $(echo "$work"/br-src/sntp-responder-*)
TARGET_DIR = $work/br-target
include $br/sntp-responder.mk
conf-opts: ; @echo \$(SNTP_RESPONDER_CONF_OPTS)
init-sysv: ; \$(SNTP_RESPONDER_INSTALL_INIT_SYSV)
EOF
conf_opts=$(make -s -f "$work/br.mk" conf-opts)
mkdir -p "$work/br-toolchain/Platform"
echo 'include(Platform/Linux)' >"$work/br-toolchain/Platform/Buildroot.cmake"
cat >"$work/br-toolchain/toolchainfile.cmake" <<'EOF'
list(APPEND CMAKE_MODULE_PATH ${CMAKE_CURRENT_LIST_DIR})
set(CMAKE_SYSTEM_NAME Buildroot)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_FLAGS "-D_LARGEFILE_SOURCE -D_LARGEFILE64_SOURCE -D_FILE_OFFSET_BITS=64 -Os -g0 -D_FORTIFY_SOURCE=1" CACHE STRING "Buildroot CFLAGS")
set(CMAKE_CXX_FLAGS "-D_LARGEFILE_SOURCE -D_LARGEFILE64_SOURCE -D_FILE_OFFSET_BITS=64 -Os -g0 -D_FORTIFY_SOURCE=1" CACHE STRING "Buildroot CXXFLAGS")
set(CMAKE_EXE_LINKER_FLAGS "" CACHE STRING "Buildroot LDFLAGS for executables")
set(CMAKE_C_FLAGS_RELEASE " -DNDEBUG" CACHE STRING "Buildroot CFLAGS for release")
set(CMAKE_CXX_FLAGS_RELEASE " -DNDEBUG" CACHE STRING "Buildroot CXXFLAGS for release")
set(CMAKE_INSTALL_SO_NO_EXE 0)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
EOF
src=$(echo "$work"/br-src/sntp-responder-*)
log=$work/buildroot.log
# (split on purpose) the .mk's options, word by word
if (cd "$src" && cmake -S . -B buildroot-build -DCMAKE_TOOLCHAIN_FILE="$work/br-toolchain/toolchainfile.cmake" \
	-DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_COLOR_MAKEFILE=OFF -DBUILD_DOC=OFF -DBUILD_DOCS=OFF \
	-DBUILD_EXAMPLE=OFF -DBUILD_EXAMPLES=OFF -DBUILD_TEST=OFF -DBUILD_TESTS=OFF -DBUILD_TESTING=OFF \
	-DBUILD_SHARED_LIBS=OFF -DCMAKE_BUILD_TYPE=Release -G "Unix Makefiles" $conf_opts &&
	make -C buildroot-build -j4 VERBOSE=1 && make -C buildroot-build install/fast DESTDIR="$work/br-target") \
	>"$log" 2>&1 && make -s -f "$work/br.mk" init-sysv >>"$log" 2>&1; then
	# target-finalize drops the docs.
	rm -rf "$work/br-target/usr/share/doc" "$work/br-target/usr/share/man"
	check "buildroot: installed /usr/sbin/sntp-responder and /etc/init.d/S50sntp-responder, no units" \
		eval '[ -x "$work/br-target/usr/sbin/sntp-responder" ] && [ -x "$work/br-target/etc/init.d/S50sntp-responder" ] &&
			[ -z "$(find "$work/br-target" -name "*.socket" -o -name "*.service")" ]'
	check "buildroot: Buildroot's flags on the compile line, then -DNDEBUG, nothing of the project's" \
		eval 'main_compile "$log" | grep -qE -- "-Os -g0 -D_FORTIFY_SOURCE=1 +-DNDEBUG" &&
			! main_compile "$log" | grep -q -- "-O2\|-O3\|-fstack-protector-strong"'
	check "buildroot: a static program" eval 'file "$work/br-target/usr/sbin/sntp-responder" | grep -q "static"'
	answers buildroot "$work/br-target/usr/sbin/sntp-responder" qemu-aarch64
else
	check "buildroot: configure, build and install without GoogleTest" false
	tail -20 "$log"
fi

# --- Yocto: cmake.bbclass's toolchain file and configure (no build
# type, Ninja), glibc (poky's), installed with DESTDIR and do_install:append.
bb=$tree/contrib/yocto/sntp-responder_$version.bb
check "yocto: the tarball matches SRC_URI[sha256sum], LICENSE its LIC_FILES_CHKSUM" \
	eval '[ "$(sha256sum "$dl"/sntp-responder-*.tar.gz | cut -d" " -f1)" = "$(sed -n "s/^SRC_URI\[sha256sum\] = \"\(.*\)\"/\1/p" "$bb")" ] &&
		grep -q "file://LICENSE;md5=$(md5sum "$tree/LICENSE" | cut -d" " -f1)\"" "$bb"'
(cd "$work" && unpack yocto-src)
S=$(echo "$work"/yocto-src/sntp-responder-*) B=$work/yocto-build D=$work/yocto-image
# The bitbake variables the recipe uses, for a sysvinit and glibc distribution.
systemd_system_unitdir=/lib/systemd/system sysconfdir=/etc
# EXTRA_OECMAKE as bitbake expands it: the continuation lines joined, the
# inline Python's answer for a distribution without systemd, and the
# libc-glibc append.
extra=$(sed -n '/^EXTRA_OECMAKE = "/,/[^\\]"$/p' "$bb" | sed 's/\\$//' | tr -d '\n' |
	sed -e 's/^EXTRA_OECMAKE = "//' -e 's/"$//' -e "s/\${@bb.utils.contains('DISTRO_FEATURES', 'systemd', 'ON', 'OFF', d)}/OFF/" \
		-e "s|\${systemd_system_unitdir}|$systemd_system_unitdir|")
extra+=$(sed -n 's/^EXTRA_OECMAKE:append:libc-glibc = "\(.*\)"$/\1/p' "$bb")
flags="-O2 -pipe -g -feliminate-unused-debug-types -fmacro-prefix-map=$S=/usr/src/debug/sntp-responder/$version -fdebug-prefix-map=$S=/usr/src/debug/sntp-responder/$version -fdebug-prefix-map=$B=/usr/src/debug/sntp-responder/$version -fstack-protector-strong -O2 -D_FORTIFY_SOURCE=2 -Wformat -Wformat-security -Werror=format-security"
ldflags="-Wl,-O1 -Wl,--hash-style=gnu -Wl,--as-needed -fmacro-prefix-map=$S=/usr/src/debug/sntp-responder/$version -Wl,-z,relro,-z,now"
cat >"$work/yocto-toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_CXX_FLAGS "$flags" CACHE STRING "CXXFLAGS")
set(CMAKE_EXE_LINKER_FLAGS "$ldflags" CACHE STRING "LDFLAGS")
EOF
log=$work/yocto.log
# (split on purpose) EXTRA_OECMAKE, word by word
if cmake -G Ninja -S "$S" -B "$B" -DCMAKE_INSTALL_PREFIX:PATH=/usr -DCMAKE_INSTALL_BINDIR:PATH=bin \
	-DCMAKE_INSTALL_SBINDIR:PATH=sbin -DCMAKE_INSTALL_LIBEXECDIR:PATH=libexec -DCMAKE_INSTALL_SYSCONFDIR:PATH=/etc \
	-DCMAKE_INSTALL_SHAREDSTATEDIR:PATH=com -DCMAKE_INSTALL_LOCALSTATEDIR:PATH=/var -DCMAKE_INSTALL_LIBDIR:PATH=lib \
	-DCMAKE_INSTALL_INCLUDEDIR:PATH=include -DCMAKE_INSTALL_DATAROOTDIR:PATH=share \
	-DCMAKE_TOOLCHAIN_FILE="$work/yocto-toolchain.cmake" $extra -Wno-dev >"$log" 2>&1 &&
	cmake --build "$B" -- -v >>"$log" 2>&1 && DESTDIR=$D cmake --build "$B" --target install >>"$log" 2>&1 &&
	eval "$(sed -n '/^do_install:append() {/,/^}/p' "$bb" | sed -e '1d;$d' \
		-e "s/\${@bb.utils.contains('DISTRO_FEATURES', 'sysvinit', 'true', 'false', d)}/true/")" >>"$log" 2>&1; then
	program=$D/usr/sbin/sntp-responder
	check "yocto: the program, the init script, the man page; no units without systemd" \
		eval '[ -x "$program" ] && [ -x "$D/etc/init.d/sntp-responder" ] && [ -f "$D/usr/share/man/man8/sntp-responder.8" ] &&
			[ -z "$(find "$D" -name "*.socket")" ]'
	check "yocto: the distribution's flags alone on the compile line (no build type's after them)" \
		eval 'main_compile "$log" | grep -qF -- "$flags -Wall" && [ "$(main_compile "$log" | grep -o -- " -O[0-9s]" | wc -l)" = 2 ]'
	needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | paste -sd ' ')
	check "yocto: glibc, linked dynamically, needing glibc's own libraries alone (NEEDED: $needed)" \
		eval 'file "$program" | grep -q "dynamically linked" && [ -z "$(tr " " "\n" <<<"$needed" | grep -v "^\(libc\.so\.6\|libm\.so\.6\|ld-linux-aarch64\.so\.1\)$")" ]'
	# QA: buildpaths (no build directory named in what is installed, the
	# program's debugging information included), ldflags (GNU_HASH).
	check "yocto: QA buildpaths, no file names the build's directories" \
		eval '! grep -rlF -e "$S" -e "$B" "$D"'
	check "yocto: QA ldflags, the program has a GNU_HASH" eval 'objdump -p "$program" | grep -q GNU_HASH'
	answers yocto "$program" qemu-aarch64 -L /usr/aarch64-linux-gnu
	# The same recipe for a systemd distribution: the socket unit where
	# systemd_system_unitdir says.
	cmake -S "$S" -B "$B" -DSNTP_INSTALL_UNITS=ON >>"$log" 2>&1 && DESTDIR=$D-systemd cmake --build "$B" --target install >>"$log" 2>&1
	check "yocto: with systemd, the units in $systemd_system_unitdir" \
		test -f "$D-systemd$systemd_system_unitdir/sntp-responder.socket"
else
	check "yocto: cmake.bbclass's configure, build and install" false
	tail -20 "$log"
fi

# --- Alpine: the APKBUILD sourced as abuild does, build() and package(),
# with musl as the system's C library (Debian's musl-gcc standing in),
# samurai's part played by ninja; check() is left out (!check).
apk=$tree/contrib/alpine
log=$work/alpine.log
srcdir=$work/alpine-src pkgdir=$work/alpine-pkg
unpack "$srcdir"
check "alpine: the tarball and every source match sha512sums" \
	eval '(cd "$dl" && sed -n "/^sha512sums=\"/,/\"$/p" "$apk/APKBUILD" | tr -d "\"" | sed "s/^sha512sums=//" | grep . |
		sha512sum -c --quiet)'
if (. "$apk/APKBUILD" && want_check() { false; } && builddir=$srcdir/$pkgname-$pkgver &&
	[ "$depends" = busybox-extras ] && cd "$builddir" &&
	export CXXFLAGS="-Os -fstack-clash-protection -Wformat -Werror=format-security -D_FORTIFY_SOURCE=2" \
		LDFLAGS="-Wl,--as-needed,-O1,--sort-common" && build && package) >"$log" 2>&1; then
	# abuild's split of -doc and -openrc.
	check "alpine: /usr/sbin/sntp-responder, the OpenRC script (-openrc), the man page (-doc)" \
		eval '[ -x "$pkgdir/usr/sbin/sntp-responder" ] && [ -x "$pkgdir/etc/init.d/sntp-responder" ] &&
			head -1 "$pkgdir/etc/init.d/sntp-responder" | grep -qx "#!/sbin/openrc-run" &&
			[ -f "$pkgdir/usr/share/man/man8/sntp-responder.8" ] && [ -z "$(find "$pkgdir" -name "*.socket")" ]'
	check "alpine: musl, a static PIE" eval 'file "$pkgdir/usr/sbin/sntp-responder" | grep -q "static-pie linked"'
	answers alpine "$pkgdir/usr/sbin/sntp-responder" qemu-x86_64
else
	check "alpine: build() and package()" false
	tail -20 "$log"
fi

# --- The init scripts, serving on port 123 with a real busybox inetd.
responder=$work/sntp-responder
install -m 755 "$pkgdir/usr/sbin/sntp-responder" "$responder"
served() { await_service "$client" 127.0.0.1 123 && await_service "$client" ::1 123; }
silent() { ! "$client" --show 127.0.0.1 123 >/dev/null 2>&1; }
inetds() { { pgrep -f "^$busybox inetd" || true; } | wc -l; }
# An inetd of the system's, as its own service starts it: in the
# background, its pid in its pid file.
system_inetd() { # conf, pidfile
	: >"$1"
	"$busybox" inetd -f "$1" >/dev/null 2>&1 &
	own=$!
	echo "$own" >"$2"
	sleep 0.2
}
stop_system_inetd() { kill "$own" 2>/dev/null; wait "$own" 2>/dev/null || true; own=; }
etc=$work/etc
mkdir -p "$etc" /etc/default /etc/conf.d
mount -t tmpfs -o mode=755 sntp-defaults /etc/default
mount -t tmpfs -o mode=755 sntp-confd /etc/conf.d
# Without -t: a lingering run would outlive a stop by up to its seconds.
cat >/etc/default/sntp-responder <<EOF
OPTIONS=-k
PROG=$responder
INETD_CONF=$etc/inetd.conf
INETD_PIDFILE=$etc/inetd.pid
BUSYBOX=$busybox
RUN_DIR=$work/run
EOF
sysv=examples/sntp-responder.init
for where in none system; do
	[ "$where" = system ] && system_inetd "$etc/inetd.conf" "$etc/inetd.pid"
	before=$(inetds)
	out=$(sh "$sysv" start 2>&1) || true
	check "sysv, $where inetd running: start serves ($out)" served
	check "sysv, $where inetd running: $([ "$where" = none ] && echo "one inetd started" || echo "no second inetd")" \
		test "$(inetds)" = "$((before + $([ "$where" = none ] && echo 1 || echo 0)))"
	check "sysv, $where inetd running: status says served" sh "$sysv" status
	sh "$sysv" stop >/dev/null 2>&1 || true
	sleep 0.3
	check "sysv, $where inetd running: stopped, nothing answers, the inetd.conf as before" \
		eval 'silent && ! grep -q sntp-responder "$etc/inetd.conf" 2>/dev/null && [ "$(inetds)" = "$before" ]'
	[ "$where" = system ] && stop_system_inetd
done

# OpenRC: openrc-run's part stood in (tests/openrc_standins.sh), with
# /etc/conf.d/sntp-responder as it reads it.
cat >/etc/conf.d/sntp-responder <<EOF
options=-k
prog=$responder
inetd_conf=$etc/inetd.conf
inetd_pidfile=$etc/inetd.pid
busybox=$busybox
run_dir=$work/run-openrc
EOF
openrc() { sh tests/openrc_standins.sh examples/sntp-responder.openrc "$@"; }
check "openrc: depend needs net" eval 'openrc depend | grep -qx "need net"'
for where in none system; do
	[ "$where" = system ] && system_inetd "$etc/inetd.conf" "$etc/inetd.pid"
	before=$(inetds)
	out=$(openrc start 2>&1) || true
	check "openrc, $where inetd running: start serves ($out)" served
	check "openrc, $where inetd running: $([ "$where" = none ] && echo "one inetd started" || echo "no second inetd")" \
		test "$(inetds)" = "$((before + $([ "$where" = none ] && echo 1 || echo 0)))"
	openrc stop >/dev/null 2>&1 || true
	sleep 0.3
	check "openrc, $where inetd running: stopped, nothing answers, the inetd.conf as before" \
		eval 'silent && ! grep -q sntp-responder "$etc/inetd.conf" 2>/dev/null && [ "$(inetds)" = "$before" ]'
	[ "$where" = system ] && stop_system_inetd
done
exit "$fail"
