#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# cmake --install into a scratch DESTDIR, with a prefix given at install
# time, lays out the expected tree, and every installed file names the
# program where that prefix put it: none names /usr/local, the default.
#   install_test.sh BUILD_DIR
set -euo pipefail
build=$1
fail=0
dest=$(mktemp -d /tmp/sntp-install.XXXXXX)
trap 'rm -rf "$dest"' EXIT
unitdir=$(sed -n 's/^SNTP_SYSTEMD_UNITDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
version=$("$build/sntp-responder" -V </dev/null)

for prefix in /usr /opt/sntp; do
	rm -rf "${dest:?}"/*
	DESTDIR=$dest cmake --install "$build" --prefix "$prefix" >/dev/null
	units=$unitdir
	[[ $units = /* ]] || units=$prefix/$units
	expected=$(printf '%s\n' "$prefix/sbin/sntp-responder" \
		"$prefix/share/doc/sntp-responder/"{busybox-inetd.conf,inetd.conf,sntp-responder.xinetd} \
		"$prefix/share/man/man8/sntp-responder.8" "$units/sntp-responder."{service,socket} |
		sed 's|^/||' | sort)
	got=$(cd "$dest" && find . -type f | sed 's|^\./||' | sort)
	if [ "$got" = "$expected" ]; then
		echo "ok: $prefix: installed tree"
	else
		printf 'FAIL: %s: installed tree differs:\n%s\nexpected:\n%s\n' "$prefix" "$got" "$expected"
		fail=1
	fi
	[ -x "$dest$prefix/sbin/sntp-responder" ] || { echo "FAIL: $prefix: program not executable"; fail=1; }
	if stale=$(grep -rl /usr/local "$dest"); then
		echo "FAIL: $prefix: /usr/local named in: $stale"
		fail=1
	else
		echo "ok: $prefix: no file names /usr/local"
	fi
	# Each launcher's line, and the man page's, names the installed program.
	doc=$dest$prefix/share/doc/sntp-responder man=$dest$prefix/share/man/man8/sntp-responder.8
	for where in "$doc/inetd.conf" "$doc/busybox-inetd.conf" "$doc/sntp-responder.xinetd" \
		"$dest$units/sntp-responder.service" "$man"; do
		grep -q "$prefix/sbin/sntp-responder" "$where" ||
			{ echo "FAIL: $prefix: ${where#"$dest"} does not name $prefix/sbin/sntp-responder"; fail=1; }
	done
	grep -q "^\.TH .*\"$version\"" "$man" || { echo "FAIL: $prefix: man page footer lacks $version"; fail=1; }
	grep -q "^\.I $prefix/share/doc/sntp-responder/inetd.conf$" "$man" ||
		{ echo "FAIL: $prefix: the man page's FILES do not name $prefix/share/doc"; fail=1; }
done
exit "$fail"
