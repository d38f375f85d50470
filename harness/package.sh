# SPDX-License-Identifier: ISC
# Sourced by scripts/test: the Debian package, built from the release
# tarball (no git inside) and this tree's debian/, as the source package
# unpacks, as a distribution's build daemons build it:
# dpkg-buildpackage as an unprivileged user, with the tests; once more in
# a varied environment (build path, umask, time zone, a locale that is not
# installed, hostname, parallelism, loopback down), which must give the
# same bytes; with each of Debian's build options and profiles that change
# what is built; and cross-built for arm64. Then lintian, the package in
# the systemd container with its autopkgtest, the OpenWrt package's test
# and the recipes of contrib/ with the init scripts; last, the release tarball built and tested as root without git.
#
#   package_packages        installs what the package stage needs
#   package_stage           the whole stage, into build-package/
#   package_build OUT [VAR=VALUE...] [-- dpkg-buildpackage options]
#                           builds into OUT from a fresh copy of the
#                           tarball, as PACKAGE_USER, with the variables
#                           set; leaves the build's log and, with the
#                           tests, its sntp_client and oneshot
#   package_lint OUTDIR     lintian on it: no error, no warning that
#                           debian/ does not override with its reason
#   package_lint_source OUTDIR
#                           the same on the source package

PACKAGE_USER=nobody
PACKAGE_CROSS=arm64

# (mipsel: the OpenWrt package's test builds against its musl.)
package_packages() {
	local arch
	for arch in "$PACKAGE_CROSS" mipsel; do
		if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
			dpkg --add-architecture "$arch"
			unset SNTP_APT_UPDATED
		fi
	done
	need_packages dpkg-dev debhelper lintian blhc devscripts autopkgtest cmake g++ pkgconf systemd \
		musl-dev googletest libgtest-dev groff-base man-db mandoc chrony systemd-container iproute2 \
		qemu-user "crossbuild-essential-$PACKAGE_CROSS" "musl-dev:$PACKAGE_CROSS" \
		"pkgconf:$PACKAGE_CROSS" libgnutls28-dev nettle-dev g++-mipsel-linux-gnu g++-mips-linux-gnu musl-dev:mipsel ninja-build file
}

# The release's version, as project() sets it.
package_version() {
	sed -n 's/^project(sntp-responder VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt
}

# Makes the release tarball of this tree into DIR with the dist target,
# from a configuration of its own there.
package_dist() {
	cmake -S . -B "$1/dist-build" -DSNTP_TESTS=OFF >"$1/dist.log" 2>&1 &&
		cmake --build "$1/dist-build" --target dist >>"$1/dist.log" 2>&1 &&
		mv "$1/dist-build/sntp-responder-$(package_version).tar.gz" "$1/" && rm -rf "$1/dist-build" "$1/dist.log" ||
		{ cat "$1/dist.log"; return 1; }
}

package_build() {
	local out=$1 work tarball vars=() opts=(-us -uc -b)
	shift
	while [ $# -gt 0 ] && [ "$1" != -- ]; do
		vars+=("$1")
		shift
	done
	[ "${1:-}" = -- ] && shift && [ $# -gt 0 ] && opts=(-us -uc "$@")
	rm -rf "$out" && mkdir -p "$out" || return 1
	work=$(mktemp -d /tmp/sntp-package.XXXXXX) || return 1
	package_dist "$work" || return 1
	tarball=$(echo "$work"/sntp-responder-*.tar.gz)
	# The orig tarball and, as the source package's debian tarball brings
	# it, this tree's debian/.
	tar -C "$work" -xzf "$tarball" && mv "$work"/sntp-responder-*/ "$work/src" && rm "$tarball" &&
		cp -r debian "$work/src/" || return 1
	chown -R "$PACKAGE_USER:" "$work"
	# A build environment the variables may change: SNTP_NETNS=down builds
	# in a network namespace whose loopback stays down, SNTP_HOSTNAME in a
	# UTS namespace with that name, SNTP_UMASK under that umask, SNTP_HIDE
	# (paths, colon-separated) with those paths hidden under empty tmpfs.
	local netns=no hostname='' mask=022 hide='' v
	for v in "${vars[@]}"; do
		case $v in
		SNTP_NETNS=*) netns=${v#*=} ;;
		SNTP_HOSTNAME=*) hostname=${v#*=} ;;
		SNTP_UMASK=*) mask=${v#*=} ;;
		SNTP_HIDE=*) hide=${v#*=} ;;
		esac
	done
	local wrap=(unshare -m) setup=''
	[ "$netns" = down ] && wrap+=(-n)
	[ -n "$hostname" ] && wrap+=(-u) && setup+="hostname '$hostname' && "
	local p
	for p in ${hide//:/ }; do
		[ -e "$p" ] && setup+="mount -t tmpfs -o size=1m sntp-hidden '$p' && [ -z \"\$(ls -A '$p')\" ] && "
	done
	local rc=0
	(cd "$work/src" && "${wrap[@]}" sh -c "${setup}umask $mask && exec \"\$@\"" build \
		runuser -u "$PACKAGE_USER" -- env -u LANGUAGE -u LC_ALL HOME="$work" "${vars[@]}" \
		dpkg-buildpackage "${opts[@]}") >"$out/build.log" 2>&1 || rc=$?
	cp "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$out/" 2>/dev/null || true
	local obj
	obj=$(echo "$work"/src/obj-*)
	# (no harness in a build without the tests)
	cp "$obj/harness/sntp_client" "$obj/harness/oneshot" "$obj/CMakeCache.txt" "$out/" 2>/dev/null || true
	ls "$obj/tests" >"$out/tests.list" 2>/dev/null || true
	rm -rf "$work"
	if [ "$rc" != 0 ]; then
		echo "dpkg-buildpackage failed; the end of $out/build.log:"
		tail -40 "$out/build.log"
		return 1
	fi
}

package_lint() {
	local out=$1
	runuser -u "$PACKAGE_USER" -- lintian --display-info --show-overrides "$out"/*.changes \
		>"$out/lintian.log" 2>&1 || return 1
	sed 's/^/  lintian: /' "$out/lintian.log"
	# Overridden tags show as O:, with their reasons.
	! grep -qE '^[EW]: ' "$out/lintian.log"
}

# The source package made from the release tarball as its orig tarball
# (debian/tests/control among what lintian reads there), linted as
# package_lint does.
package_lint_source() {
	local out work
	out=$(realpath -m "$1") || return 1
	rm -rf "$out" && mkdir -p "$out" || return 1
	work=$(mktemp -d /tmp/sntp-source.XXXXXX) || return 1
	package_dist "$work" && tar -C "$work" -xzf "$work"/sntp-responder-*.tar.gz &&
		mv "$work/sntp-responder-$(package_version).tar.gz" "$work/sntp-responder_$(package_version).orig.tar.gz" &&
		cp -r debian "$work"/sntp-responder-*/ &&
		(cd "$work"/sntp-responder-*/ && dpkg-source -b . >"$out/source.log" 2>&1) &&
		cp "$work"/*.dsc "$work"/*.orig.tar.gz "$work"/*.debian.tar.xz "$out/" || { cat "$out/source.log"; rm -rf "$work"; return 1; }
	rm -rf "$work"
	chown -R "$PACKAGE_USER:" "$out"
	runuser -u "$PACKAGE_USER" -- lintian --display-info --show-overrides "$out"/*.dsc \
		>"$out/lintian.log" 2>&1 || return 1
	sed 's/^/  lintian (source): /' "$out/lintian.log"
	! grep -qE '^[EW]: ' "$out/lintian.log"
}

# What the checks below print: ok or FAIL with what was checked.
package_check() { # description, command...
	local what=$1
	shift
	if "$@"; then
		echo "ok: $what"
	else
		echo "FAIL: $what"
		return 1
	fi
}

# The program inside a .deb, unpacked into DIR.
package_unpack() { # deb, dir
	rm -rf "$2" && mkdir -p "$2" && dpkg-deb -x "$1" "$2" && dpkg-deb -e "$1" "$2/DEBIAN"
}
has_symbols() { readelf -S "$1" | grep -q ' \.symtab '; }
no_dbgsym() { ! ls "$1"/sntp-responder-dbgsym_*.deb "$1"/sntp-responder-nts-dbgsym_*.deb >/dev/null 2>&1; }

package_stage() {
	local top=build-package failed=0 arch
	arch=$(dpkg --print-architecture)
	rm -rf "$top" && mkdir -p "$top"
	local missing=()
	for p in "musl-dev:$PACKAGE_CROSS" "pkgconf:$PACKAGE_CROSS" "crossbuild-essential-$PACKAGE_CROSS" \
		autopkgtest; do
		installed "$p" || missing+=("$p")
	done
	[ ${#missing[@]} -eq 0 ] || { echo "missing: ${missing[*]} (package_packages installs them)"; return 1; }
	local locale=fr_FR.UTF-8
	if locale -a 2>/dev/null | grep -qix 'fr_FR.utf-\?8'; then locale=xx_XX.UTF-8; fi

	# Side by side: the build with its tests, the varied one (tests too),
	# and the option builds, which skip the tests.
	echo "== builds: $top/*/build.log"
	local t=$SECONDS
	declare -A pids
	package_build "$top/deb" DEB_BUILD_OPTIONS=parallel=4 &
	pids[deb]=$!
	package_build "$top/varied" DEB_BUILD_OPTIONS=parallel=3 LANG=$locale TZ=Pacific/Kiritimati \
		SNTP_NETNS=down SNTP_HOSTNAME=sntp-builder SNTP_UMASK=002 &
	pids[varied]=$!
	package_build "$top/nostrip" "DEB_BUILD_OPTIONS=nostrip nocheck parallel=2" -- -b -Pnocheck &
	pids[nostrip]=$!
	package_build "$top/noautodbgsym" "DEB_BUILD_OPTIONS=noautodbgsym nocheck parallel=2" -- -b -Pnocheck &
	pids[noautodbgsym]=$!
	# The nocheck profile without GoogleTest where CMake would find it,
	# and noopt; verbose, so that the compile lines show.
	package_build "$top/nocheck" "DEB_BUILD_OPTIONS=nocheck noopt parallel=2" DH_VERBOSE=1 \
		SNTP_HIDE=/usr/include/gtest:/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/cmake/GTest:/usr/src/googletest \
		-- -b -Pnocheck &
	pids[nocheck]=$!
	# Without the NTS package (its profile): GnuTLS's development files
	# for arm64 are not installed here.
	package_build "$top/cross" "DEB_BUILD_OPTIONS=nocheck parallel=2" -- -b -a "$PACKAGE_CROSS" \
		-Pcross,nocheck,pkg.sntp-responder.nonts &
	pids[cross]=$!
	# musl-dev's files hidden, as on an architecture Debian has no musl for.
	local musl_dir
	musl_dir=$(dirname "$(dpkg-query -L "musl-dev:$arch" | grep '/musl-gcc\.specs$')")
	package_build "$top/glibc" "DEB_BUILD_OPTIONS=nocheck parallel=2" SNTP_HIDE="$musl_dir" -- -b -Pnocheck &
	pids[glibc]=$!
	local b
	for b in deb varied nostrip noautodbgsym nocheck cross glibc; do
		wait "${pids[$b]}" && echo "ok: the $b build" || { echo "FAIL: the $b build"; failed=1; }
	done
	echo "figure: package builds side by side: $((SECONDS - t)) s"
	[ "$failed" = 0 ] || return 1

	# What the package's own tests did, as the build daemon saw it.
	for b in deb varied; do
		echo "figure: package $b build's tests: $(grep -E '^[0-9]+% tests passed' "$top/$b/build.log")," \
			"$(grep -c '(Skipped)' "$top/$b/build.log") of them skipped"
	done
	local deb=$top/deb/sntp-responder_*_"$arch".deb
	deb=$(echo $deb)
	for d in "$top"/deb/*.deb; do
		package_check "$(basename "$d") identical from the varied build" \
			cmp "$d" "$top/varied/$(basename "$d")" || failed=1
	done
	package_check "the varied build's tests ran with loopback down and skipped" \
		grep -q 'no IPv4 loopback here' "$top/varied/build.log" || failed=1

	local u=$top/unpacked
	package_unpack "$deb" "$u/deb"
	package_unpack "$(echo "$top"/nostrip/sntp-responder_*.deb)" "$u/nostrip"
	package_unpack "$(echo "$top"/noautodbgsym/sntp-responder_*.deb)" "$u/noautodbgsym"
	package_unpack "$(echo "$top"/cross/sntp-responder_*_"$PACKAGE_CROSS".deb)" "$u/cross"
	package_check "the launcher examples in the doc directory's examples/" \
		test -f "$u/deb/usr/share/doc/sntp-responder/examples/inetd.conf" || failed=1
	package_check "the package's program is stripped" \
		eval '! has_symbols "$u/deb/usr/sbin/sntp-responder"' || failed=1
	package_check "nostrip: the program keeps its symbols" has_symbols "$u/nostrip/usr/sbin/sntp-responder" ||
		failed=1
	package_check "nostrip: no debug-symbols package" no_dbgsym "$top/nostrip" || failed=1
	package_check "noautodbgsym: no debug-symbols package" no_dbgsym "$top/noautodbgsym" || failed=1
	package_check "noautodbgsym: the program stripped" \
		eval '! has_symbols "$u/noautodbgsym/usr/sbin/sntp-responder"' || failed=1
	package_check "nocheck: CMake built no test" \
		eval '! grep -q "_test$" "$top/nocheck/tests.list" && grep -qx "SNTP_TESTS:BOOL=OFF" "$top/nocheck/CMakeCache.txt"' ||
		failed=1
	package_check "noopt: the program compiled with -O0" \
		grep -qE -- '-O0 .*main\.cpp' "$top/nocheck/build.log" || failed=1
	package_check "NEWS installed as the upstream changelog, its first heading this version" \
		eval 'zcat "$u/deb/usr/share/doc/sntp-responder/changelog.gz" | grep -m1 "^sntp-responder " |
			grep -q "^sntp-responder $(package_version) " &&
			[ -f "$u/deb/usr/share/doc/sntp-responder/changelog.Debian.gz" ]' || failed=1

	# The NTS package, built by every variant but the cross build; the
	# main package holds nothing of the NTS build.
	local nts_deb=$top/deb/sntp-responder-nts_*_"$arch".deb
	nts_deb=$(echo $nts_deb)
	for b in nostrip noautodbgsym nocheck glibc; do
		package_check "$b: the NTS package built" test -f "$top/$b/$(basename "$nts_deb")" || failed=1
	done
	package_check "cross: no NTS package (its profile)" \
		eval '! ls "$top"/cross/sntp-responder-nts_*.deb >/dev/null 2>&1' || failed=1
	package_unpack "$nts_deb" "$u/nts"
	package_check "the main package has no file of the NTS build" \
		eval '! dpkg-deb -c "$deb" | grep -q "nts"' || failed=1
	package_check "the NTS package: its programs, units and examples" \
		eval 'for f in usr/sbin/sntp-responder-nts usr/sbin/sntp-nts-ke usr/sbin/sntp-nts-keys \
			lib/systemd/system/sntp-nts-ke.socket lib/systemd/system/sntp-nts-keys.timer \
			usr/share/doc/sntp-responder-nts/examples/sntp-responder-nts.conf \
			usr/share/doc/sntp-responder-nts/examples/sntp-responder-nts.xinetd usr/share/doc/sntp-responder-nts/nts.md.gz; do
			[ -e "$u/nts/$f" ] || exit 1; done' || failed=1
	package_check "the NTS examples name sntp-responder-nts, never the main program" \
		eval 'grep -q "/usr/sbin/sntp-responder-nts " "$u/nts/usr/share/doc/sntp-responder-nts/examples/sntp-responder-nts.conf" &&
			grep -q "= /usr/sbin/sntp-responder-nts$" "$u/nts/usr/share/doc/sntp-responder-nts/examples/sntp-responder-nts.xinetd" &&
			! grep -rqE "/usr/sbin/sntp-responder([[:space:]]|\$)" "$u/nts/usr/share/doc/sntp-responder-nts/examples"' || failed=1
	package_check "the NTS package depends on GnuTLS's and the main package, names nettle in Static-Built-Using" \
		eval 'dpkg-deb -f "$nts_deb" Depends | grep -q "libgnutls30" &&
			dpkg-deb -f "$nts_deb" Depends | grep -q "sntp-responder (= $(dpkg-deb -f "$deb" Version))" &&
			grep -q "^Static-Built-Using: nettle " "$u/nts/DEBIAN/control"' || failed=1
	reply=$("$top/deb/oneshot" "$u/nts/usr/sbin/sntp-responder-nts" 2>&1) || true
	package_check "the NTS responder answers a plain request ($reply)" \
		grep -q 'status 0, reply of 48 bytes: 24 01 ' <<<"$reply" || failed=1

	# Without musl: glibc, linked dynamically, needing libc6 alone.
	package_unpack "$(echo "$top"/glibc/sntp-responder_*.deb)" "$u/glibc"
	local needed
	needed=$(readelf -d "$u/glibc/usr/sbin/sntp-responder" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | paste -sd ' ')
	package_check "no musl: a dynamic program (NEEDED: $needed), libc6 its one dependency, no Static-Built-Using" \
		eval 'file -L "$u/glibc/usr/sbin/sntp-responder" | grep -q "dynamically linked" &&
			{ [ "$needed" = "libc.so.6 libm.so.6" ] || [ "$needed" = libc.so.6 ]; } &&
			dpkg-deb -f "$(echo "$top"/glibc/sntp-responder_*.deb)" Depends | grep -qx "libc6 (>= [0-9.]*)" &&
			! grep -q "^Static-Built-Using" "$u/glibc/DEBIAN/control"' || failed=1
	reply=$("$top/deb/oneshot" "$u/glibc/usr/sbin/sntp-responder" 2>&1) || true
	package_check "no musl: the dynamic program answers ($reply)" \
		grep -q 'status 0, reply of 48 bytes: 24 01 ' <<<"$reply" || failed=1
	package_lint "$top/glibc" || { echo "FAIL: lintian on the glibc build"; failed=1; }

	# blhc asks for -fPIE and -pie on every line once one has -pie (the
	# program's -static-pie): that alone, as README.Debian says, and
	# nothing in its Debian mode, which knows gcc's default PIE.
	local blhc_said
	blhc_said=$(blhc "$top/deb/build.log" | sed 's/:.*//' | sort | uniq -c | sed 's/^ *//' | paste -sd ';' -) || true
	echo "figure: blhc on the build log: ${blhc_said:-nothing}"
	package_check "blhc: only the missing -fPIE that README.Debian explains; nothing with --debian" \
		eval '! blhc "$top/deb/build.log" | grep -qv "^\(CXXFLAGS missing (-fPIE)\|LDFLAGS missing (-fPIE -pie)\):" &&
			[ -z "$(blhc --debian --all "$top/deb/build.log")" ] && grep -q "blhc --debian" debian/README.Debian' ||
		failed=1

	# The cross build: an aarch64 program that answers under qemu-user,
	# the units where debhelper looks, the same maintainer scripts.
	package_check "cross: the program is aarch64" \
		eval 'file "$u/cross/usr/sbin/sntp-responder" | grep -q "ARM aarch64"' || failed=1
	local reply
	reply=$("$top/deb/oneshot" qemu-aarch64 "$u/cross/usr/sbin/sntp-responder" 2>&1) || true
	# 24: version 4, server; 01: stratum 1.
	package_check "cross: the arm64 program answers under qemu-aarch64 ($reply)" \
		grep -q 'status 0, reply of 48 bytes: 24 01 ' <<<"$reply" || failed=1
	for f in postinst prerm postrm; do
		package_check "cross: its $f is the native one's" cmp "$u/deb/DEBIAN/$f" "$u/cross/DEBIAN/$f" ||
			failed=1
	done
	package_check "cross: the units where the native package has them" \
		diff <(cd "$u/deb" && find . -path './DEBIAN' -prune -o -type f -name '*.s*' -print | sort) \
		<(cd "$u/cross" && find . -path './DEBIAN' -prune -o -type f -name '*.s*' -print | sort) || failed=1

	package_lint "$top/deb" || { echo "FAIL: lintian"; failed=1; }
	package_lint_source "$top/source" || { echo "FAIL: lintian on the source package"; failed=1; }
	bash tests/package_test.sh "$deb" "$top/deb/sntp_client" "$nts_deb" || failed=1
	echo "== the OpenWrt package"
	bash tests/openwrt_test.sh "$u/deb/usr/sbin/sntp-responder" "$top/deb/oneshot" "$top/deb/sntp_client" ||
		failed=1
	echo "== the Buildroot, Yocto and Alpine recipes, the SysV-init and OpenRC scripts"
	bash tests/buildsystems_test.sh "$top/deb/oneshot" "$top/deb/sntp_client" || failed=1
	echo "== the release tarball, built and tested as root without git"
	package_dist_native "$top/dist" || failed=1
	return $failed
}

# The release tarball unpacked where no git repository is, configured,
# built warning-free and tested as the native stage does, the load tests
# aside (they measure, and the other stages share the cores now); the
# launchers this tree built or unpacked are lent to it.
package_dist_native() {
	local out=$1 src rc=0 same=0
	rm -rf "$out" && mkdir -p "$out" || return 1
	out=$(cd "$out" && pwd)
	local work
	work=$(mktemp -d /tmp/sntp-dist.XXXXXX) || return 1
	package_dist "$work" && tar -C "$work" -xzf "$work"/sntp-responder-*.tar.gz || return 1
	cp "$work"/sntp-responder-*.tar.gz "$out/"
	# Made again under another umask and time zone: the same bytes.
	mkdir "$work/again"
	(umask 077 && TZ=Pacific/Kiritimati package_dist "$work/again") &&
		package_check "the release tarball is the same made twice" \
			cmp "$work"/sntp-responder-*.tar.gz "$work"/again/sntp-responder-*.tar.gz || same=1
	src=$(echo "$work"/sntp-responder-*/)
	if [ -e build/tools ]; then
		mkdir -p "$src/build" && cp -a build/tools "$src/build/"
	fi
	(cd "$src" && export GIT_CEILING_DIRECTORIES=$work &&
		! git rev-parse --git-dir >/dev/null 2>&1 &&
		cmake -S . -B build -DSNTP_WERROR=ON >"$out/build.log" 2>&1 &&
		cmake --build build -j "$(nproc)" >>"$out/build.log" 2>&1 &&
		cd build && ctest -j "$(nproc)" -LE load >"$out/ctest.log" 2>&1) || rc=$?
	rm -rf "$work"
	grep -E '^[0-9]+% tests passed' "$out/ctest.log" 2>/dev/null | sed 's/^/figure: release tarball: /'
	package_check "the release tarball builds and passes its tests without git" test "$rc" = 0 ||
		{ tail -30 "$out/ctest.log" "$out/build.log" 2>/dev/null; return 1; }
	return $same
}
