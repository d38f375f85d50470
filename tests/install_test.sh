#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# cmake --install into a scratch DESTDIR, with a prefix given at install
# time, lays out the expected tree, and every installed file names the
# program where that prefix put it: none names /usr/local, the default.
# The units stay under the install's prefix, except under systemd's own
# prefix, where they go to systemd's own directory; and an install with
# --prefix DIR and no DESTDIR writes nothing outside DIR.
#   install_test.sh BUILD_DIR
set -euo pipefail
build=$1
fail=0
dest=$(mktemp -d /tmp/sntp-install.XXXXXX)
trap 'rm -rf "$dest"' EXIT
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
unitdir=$(cached SNTP_SYSTEMD_UNITDIR) examples=$(cached SNTP_EXAMPLESDIR)
own_prefix=$(cached SNTP_SYSTEMD_PREFIX) own_unitdir=$(cached SNTP_SYSTEMD_OWN_UNITDIR)
version=$("$build/sntp-responder" -V </dev/null)
# An NTS build installs its two programs beside the responder, its
# examples and its units.
nts=() nts_docs=() nts_units=()
if [ "$(cached SNTP_NTS)" = ON ]; then
	nts=(sntp-nts-ke sntp-nts-keys)
	nts_docs=(nts-inetd.conf sntp-responder-nts.xinetd sntp-nts-keys.cron sntp-responder-nts.conf)
	nts_units=(sntp-nts-ke.socket sntp-nts-ke@.service sntp-nts-keys.service sntp-nts-keys.timer)
fi
nts_files=$((${#nts[@]} + ${#nts_docs[@]} + ${#nts_units[@]}))

# Where the units of an install under PREFIX belong.
units_for() {
	if [ "$1" = "$own_prefix" ] && [ -n "$own_unitdir" ]; then
		echo "$own_unitdir"
	elif [[ $unitdir = /* ]]; then
		echo "$unitdir"
	else
		echo "$1/$unitdir"
	fi
}
case $(units_for /opt/sntp) in
/opt/sntp/*) echo "ok: units under /opt/sntp go to $(units_for /opt/sntp)" ;;
*) echo "FAIL: units under /opt/sntp go to $(units_for /opt/sntp)"; fail=1 ;;
esac

for prefix in /usr /usr/local /opt/sntp; do
	rm -rf "${dest:?}"/*
	DESTDIR=$dest cmake --install "$build" --prefix "$prefix" >/dev/null
	units=$(units_for "$prefix")
	[[ $examples = /* ]] && docs=$examples || docs=$prefix/$examples
	expected=$(printf '%s\n' "$prefix/sbin/sntp-responder" ${nts[@]/#/"$prefix/sbin/"} \
		"$docs/"{busybox-inetd.conf,inetd.conf,sntp-responder.xinetd} \
		"$prefix/share/man/man8/sntp-responder.8" "$units/sntp-responder."{service,socket} \
		${nts_docs[@]/#/"$docs/"} ${nts_units[@]/#/"$units/"} |
		sed 's|^/||' | sort)
	got=$(cd "$dest" && find . -type f | sed 's|^\./||' | sort)
	if [ "$got" = "$expected" ]; then
		echo "ok: $prefix: installed tree (units in $units)"
	else
		printf 'FAIL: %s: installed tree differs:\n%s\nexpected:\n%s\n' "$prefix" "$got" "$expected"
		fail=1
	fi
	[ -x "$dest$prefix/sbin/sntp-responder" ] || { echo "FAIL: $prefix: program not executable"; fail=1; }
	if [ "$prefix" != /usr/local ]; then
		if stale=$(grep -rl /usr/local "$dest"); then
			echo "FAIL: $prefix: /usr/local named in: $stale"
			fail=1
		else
			echo "ok: $prefix: no file names /usr/local"
		fi
	fi
	# Each launcher's line, and the man page's, names the installed program.
	man=$dest$prefix/share/man/man8/sntp-responder.8
	for where in "$dest$docs/inetd.conf" "$dest$docs/busybox-inetd.conf" "$dest$docs/sntp-responder.xinetd" \
		"$dest$units/sntp-responder.service" "$man"; do
		grep -q "$prefix/sbin/sntp-responder" "$where" ||
			{ echo "FAIL: $prefix: ${where#"$dest"} does not name $prefix/sbin/sntp-responder"; fail=1; }
	done
	grep -q "^\.TH .*\"$version\"" "$man" || { echo "FAIL: $prefix: man page footer lacks $version"; fail=1; }
	grep -q "^\.I $docs/inetd.conf$" "$man" ||
		{ echo "FAIL: $prefix: the man page's FILES do not name $docs"; fail=1; }
done

# No DESTDIR: the prefix holds the whole install, and nothing named after
# the program appeared since in the places an install could reach outside
# it (the units' absolute directories among them).
# Only where the build says the units stay under the prefix: a build that
# would put them elsewhere (an absolute unit directory in its cache) is
# not let near this machine's own.
root=$dest/root
rm -rf "${dest:?}"/*
touch "$dest/marker"
found=0 outside="(not installed: the units would go to $(units_for "$root"))"
if [[ $(units_for "$root") = "$root"/* ]]; then
	cmake --install "$build" --prefix "$root" >/dev/null
	found=$(find "$root" -type f | wc -l)
	outside=$(find /etc /lib /usr /opt /var/lib /run/systemd ${own_unitdir:+"$own_unitdir"} -xdev \
		-newer "$dest/marker" -name '*sntp-responder*' -print 2>/dev/null || true)
fi
if [ -z "$outside" ] && [ "$found" = $((7 + nts_files)) ]; then
	echo "ok: --prefix without DESTDIR: all $found files under the prefix, none outside"
else
	printf 'FAIL: --prefix without DESTDIR: %s files under it (%s expected); outside:\n%s\n' \
		"$found" $((7 + nts_files)) "$outside"
	fail=1
fi
exit "$fail"
