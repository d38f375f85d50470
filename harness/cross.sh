# SPDX-License-Identifier: ISC
# Sourced by scripts/test: the cross builds for the boards the program is
# for, built with Debian's cross compilers against Debian's musl for each
# architecture, and tested under qemu-user.

# Debian architecture, compiler triplet, qemu name and C library of each
# target. Debian has no musl for big-endian MIPS: that one is built against
# glibc, which also covers a glibc build on 32 bits and a big-endian one.
CROSS_TARGETS=(arm64:aarch64-linux-gnu:aarch64:musl armhf:arm-linux-gnueabihf:arm:musl
	mipsel:mipsel-linux-gnu:mipsel:musl mips:mips-linux-gnu:mips:glibc)

# The most a musl build's program may take stripped, in bytes: what a
# router's flash should pay for it. Debian builds big-endian MIPS against
# glibc only, which has no such limit (docs/building.md gives the way to a
# musl build there).
CROSS_LIMIT_MUSL=81920

# The targets of the NTS cross builds (-DSNTP_NTS=ON): those for which
# Debian's archive has GnuTLS and nettle that install beside the build
# machine's own, as dpkg's multiarch wants (the same version of each
# package both have); with OpenSSL's libcrypto, which the unit test checks
# AES-SIV against.
CROSS_NTS_TARGETS=(arm64 armhf)
CROSS_NTS_PACKAGES=(libgnutls28-dev nettle-dev libssl-dev)
# Big-endian mips has no Debian 12 packages at all; mipsel's are asked of
# apt (cross_nts_none).
CROSS_NTS_NOT_DEBIAN=(mips)

# Installs the cross compilers, each architecture's musl and qemu-user,
# adding the architectures to dpkg first; and the NTS targets' GnuTLS,
# nettle and libcrypto.
cross_packages() {
	# (The key exchange's test: its socket, and openssl's TLS client.)
	local t arch triplet libc added= p pkgs=(qemu-user googletest systemd openssl xxd)
	for t in "${CROSS_TARGETS[@]}"; do
		IFS=: read -r arch triplet _ libc <<<"$t"
		pkgs+=("g++-$triplet")
		[ "$libc" = musl ] || continue
		if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
			dpkg --add-architecture "$arch"
			added=1
		fi
		pkgs+=("musl-dev:$arch")
	done
	for arch in "${CROSS_NTS_TARGETS[@]}"; do
		for p in "${CROSS_NTS_PACKAGES[@]}"; do pkgs+=("$p:$arch"); done
	done
	# The new architectures' package lists come with the next update.
	[ -n "$added" ] && unset SNTP_APT_UPDATED
	need_packages "${pkgs[@]}"
}

# cross_suite ARCH: builds the target warning-free and runs its tests under
# qemu-user (tests/CMakeLists.txt says which stay native). The compiler's
# warnings are errors (SNTP_WERROR); any other warning of the configure or
# the build (the linker's, CMake's) fails the target too, shown in the log.
cross_suite() {
	local arch=$1 triplet cpu libc dir
	cross_target "$arch" || return 1
	dir=build-cross-$arch
	mkdir -p "$dir" || return 1
	cmake -S . -B "$dir" -DSNTP_WERROR=ON -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR="$cpu" \
		-DCMAKE_CXX_COMPILER="$triplet-g++" -DSNTP_LIBC="$libc" \
		"-DCMAKE_CROSSCOMPILING_EMULATOR=$(cross_emulator "$arch" "$triplet" "$cpu")" >"$dir/build.log" 2>&1 &&
		# The cache records no source of the build machine (GoogleTest's).
		{ ! grep -n '=/usr/src' "$dir/CMakeCache.txt" || { echo "a build-machine path in $dir's cache"; false; }; } &&
		cmake --build "$dir" -j "$(nproc)" >>"$dir/build.log" 2>&1 &&
		cross_no_warning "$dir/build.log" &&
		(cd "$dir" && ctest --output-on-failure -j "$(nproc)") | tee "$dir/ctest.log"
	local rc=$?
	[ "$rc" = 0 ] || tail -40 "$dir/build.log"
	cross_row "$arch" "$triplet" "$libc" "$dir" >>build-logs/cross.table || rc=1
	return "$rc"
}

# cross_target ARCH: sets the caller's triplet, cpu and libc to those of
# Debian architecture ARCH among the targets; fails where it is none.
cross_target() {
	local t a
	for t in "${CROSS_TARGETS[@]}"; do
		IFS=: read -r a triplet cpu libc <<<"$t"
		[ "$a" = "$1" ] && return 0
	done
	return 1
}

# The compiler triplet of Debian architecture ARCH among the targets.
cross_triplet() {
	local triplet cpu libc
	cross_target "$1" && echo "$triplet"
}

# cross_emulator ARCH TRIPLET CPU: the emulator line of a target's tests,
# as CMake takes it. A dynamic program runs on one glibc, its loader and
# its libraries alike: where the target's own Debian glibc is installed
# (libc6:ARCH, with libstdc++6:ARCH), that one, from /usr/lib/TRIPLET;
# else the cross compiler's, under -L /usr/TRIPLET. With both there,
# -L /usr/TRIPLET took the cross compiler's loader (2.36-8cross1) and,
# from the loader's search path, Debian's libc.so.6 (2.36-9+deb12u15):
# the tests' forked children spun before their exec.
cross_emulator() {
	local qemu
	qemu=$(command -v "qemu-$3")
	if installed "libc6:$1" && installed "libstdc++6:$1"; then
		echo "$qemu"
	else
		echo "$qemu;-L;/usr/$2"
	fi
}

# cross_nts_suite ARCH: the NTS build of a target from its Debian
# packages, warning-free as the others: the responder (nettle static,
# glibc static), sntp-nts-ke (GnuTLS, dynamic) and sntp-nts-keys, and
# the tests labelled nts (the unit test, the responder's -K end to end,
# the key exchange's records) under qemu-user; the ones that run the
# build machine's launchers, clients and container stay native
# (tests/nts.cmake). pkg-config reads
# the target's .pc files only, and the cache may name no library of the
# build machine.
cross_nts_suite() {
	local arch=$1 triplet cpu libc dir host pc rc
	cross_target "$arch" || return 1
	dir=build-cross-nts-$arch
	host=$(gcc -dumpmachine)
	pc=/usr/lib/$triplet/pkgconfig:/usr/share/pkgconfig
	mkdir -p "$dir" || return 1
	PKG_CONFIG_LIBDIR=$pc cmake -S . -B "$dir" -DSNTP_WERROR=ON -DSNTP_NTS=ON -DCMAKE_SYSTEM_NAME=Linux \
		-DCMAKE_SYSTEM_PROCESSOR="$cpu" -DCMAKE_CXX_COMPILER="$triplet-g++" \
		"-DCMAKE_CROSSCOMPILING_EMULATOR=$(cross_emulator "$arch" "$triplet" "$cpu")" >"$dir/build.log" 2>&1 &&
		{ ! grep -nE "=/usr/src|/usr/lib/$host" "$dir/CMakeCache.txt" ||
			{ echo "a build-machine path in $dir's cache"; false; }; } &&
		PKG_CONFIG_LIBDIR=$pc cmake --build "$dir" -j "$(nproc)" --target sntp-responder sntp-nts-ke \
			sntp-nts-keys nts_unit_test nts_serve_test sntp_client >>"$dir/build.log" 2>&1 &&
		cross_no_warning "$dir/build.log" &&
		(cd "$dir" && ctest -L nts --output-on-failure -j "$(nproc)") | tee "$dir/ctest.log"
	rc=$?
	[ "$rc" = 0 ] || tail -40 "$dir/build.log"
	cross_nts_row "$arch" "$triplet" "$dir" >>build-logs/cross.table || rc=1
	return "$rc"
}

# The build machine's own target (x86-64 here) beside the others: the
# program alone, as the native stage builds it, whose tests run it.
cross_host() {
	local dir=build-cross-host arch triplet rc=0
	arch=$(dpkg --print-architecture)
	triplet=$(gcc -dumpmachine)
	mkdir -p "$dir" || return 1
	{ cmake -S . -B "$dir" -DSNTP_WERROR=ON -DSNTP_TESTS=OFF >"$dir/build.log" 2>&1 &&
		cmake --build "$dir" -j "$(nproc)" --target sntp-responder >>"$dir/build.log" 2>&1 &&
		cross_no_warning "$dir/build.log"; } || { rc=1; tail -40 "$dir/build.log"; }
	echo "(the native stage runs its tests)" >"$dir/ctest.log"
	cross_row "$arch" "$triplet" musl "$dir" >>build-logs/cross.table || rc=1
	return "$rc"
}

# The stage's table, the one place for these figures: each target's program
# stripped, its limit, and what its tests did under qemu-user. A row fails
# (and so the stage) where the program passes its limit, or its
# relocations are packed (DT_RELR), on which musl before 1.2.4 crashes.
cross_table_start() {
	mkdir -p build-logs
	printf '%-7s %-24s %-5s %-22s %-12s %s\n' target compiler libc "the program, stripped" limit \
		"tests under qemu-user" >build-logs/cross.table
}
cross_row() { # arch, triplet, libc, build dir
	local size=none bytes= limit=- tests rc=0
	"$2-strip" -o "$4/sntp-responder.stripped" "$4/sntp-responder" 2>/dev/null &&
		bytes=$(stat -c %s "$4/sntp-responder.stripped") && size="$bytes bytes"
	[ "$3" = musl ] && limit=$CROSS_LIMIT_MUSL
	if [ -z "$bytes" ]; then
		rc=1
	elif [ "$limit" != - ] && [ "$bytes" -gt "$limit" ]; then
		size+=" OVER" rc=1
	fi
	if [ -n "$bytes" ] && readelf -dW "$4/sntp-responder.stripped" | grep -q '(RELR)'; then
		size+=" RELR" rc=1
	fi
	tests=$(cross_tests "$4/ctest.log")
	printf '%-7s %-24s %-5s %-22s %-12s %s\n' "$1" "$2-g++" "$3" "$size" "$limit" "$tests"
	return "$rc"
}

# The NTS builds' table, after the first: each NTS program stripped (no
# limit: sntp-nts-ke and sntp-nts-keys are dynamic, the responder a
# static glibc program), and what the NTS tests did under qemu-user; a
# target without one says why.
cross_nts_table_start() {
	{
		printf '\nThe NTS build (-DSNTP_NTS=ON), each program stripped, in bytes (no limit):\n'
		printf '%-7s %-24s %-16s %-13s %-15s %s\n' target compiler sntp-responder sntp-nts-ke \
			sntp-nts-keys "NTS tests under qemu-user"
	} >>build-logs/cross.table
}
cross_nts_row() { # arch, triplet, build dir
	local p bytes sizes=() rc=0
	for p in sntp-responder sntp-nts-ke sntp-nts-keys; do
		if "$2-strip" -o "$3/$p.stripped" "$3/$p" 2>/dev/null; then
			bytes=$(stat -c %s "$3/$p.stripped")
			sizes+=("$bytes")
		else
			sizes+=(none)
			rc=1
		fi
	done
	printf '%-7s %-24s %-16s %-13s %-15s %s\n' "$1" "$2-g++" "${sizes[@]}" "$(cross_tests "$3/ctest.log")"
	return "$rc"
}
# A target outside CROSS_NTS_TARGETS: why, as apt has it now (its
# simulation, which changes nothing: docs/nts.md follows the chain).
cross_nts_none() { # arch, triplet
	local why p pkgs=()
	for p in "${CROSS_NTS_PACKAGES[@]}"; do pkgs+=("$p:$1"); done
	if [[ " ${CROSS_NTS_NOT_DEBIAN[*]} " == *" $1 "* ]]; then
		why="big-endian $1 is not a Debian 12 architecture: no GnuTLS or nettle for it"
	elif apt-get -s -qq install "${pkgs[@]}" >/dev/null 2>&1; then
		why="apt-get -s install ${pkgs[*]} succeeds here: add $1 to CROSS_NTS_TARGETS"
	elif apt-get -s -qq install "nettle-dev:$1" "libc6:$1" >/dev/null 2>&1; then
		why="apt-get -s install ${pkgs[*]} fails here; nettle-dev:$1 libc6:$1 would install"
	else
		why="apt-get -s install ${pkgs[*]} fails here, and so does nettle-dev:$1 libc6:$1"
	fi
	printf '%-7s %-24s not built: %s\n' "$1" "$2-g++" "$why"
}

# What the tests in ctest's log LOG did, in words.
cross_tests() {
	local passed failed skipped
	if grep -q ' Passed \|Skipped \|\*\*\*' "$1" 2>/dev/null; then
		passed=$(grep -c ' Passed ' "$1") || true
		skipped=$(grep -c 'Skipped ' "$1") || true
		failed=$(grep -cE '\*\*\*(Failed|Timeout|Exception)' "$1") || true
		echo "$passed passed, $skipped skipped, $failed failed"
	else
		cat "$1" 2>/dev/null || echo "0 passed, 0 skipped, 0 failed"
	fi
}

# Fails, printing them, where the build log LOG has a warning.
cross_no_warning() {
	! grep -iE -B2 -A4 'warning[: ]' "$1"
}
