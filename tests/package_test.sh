#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The Debian package under systemd as PID 1, in a container: installed, its
# units are there but neither enabled nor started; with the socket enabled,
# chrony and a connected client take time from it; purged, it leaves
# nothing behind. Then autopkgtest runs debian/tests against it, in the
# container (its null server: the container is the testbed). The NTS
# package installs beside it, its units neither enabled nor started, and
# its key tool makes a key file that only root reads.
#   package_test.sh DEB SNTP_CLIENT NTS_DEB
. "$(dirname "$0")/../harness/common.sh"
deb=$(realpath "$1") client=$(realpath "$2") nts_deb=$(realpath "$3")
. harness/container.sh

[ "$(id -u)" = 0 ] || skip "booting a container needs root"
command -v systemd-nspawn >/dev/null || skip "no systemd-nspawn (package systemd-container)"
command -v chronyd >/dev/null || skip "no chronyd (package chrony)"
command -v autopkgtest >/dev/null || skip "no autopkgtest (package autopkgtest)"
installed sntp-responder && skip "sntp-responder is installed on this machine itself"
fail=0
trap container_stop EXIT

container_prepare 300
container_free_ntp
# A real system's maintainer scripts start and stop units; a policy that
# forbids it (as in Docker images) is this machine's, not the container's.
rm -f "$CT_ROOT/usr/sbin/policy-rc.d"
mkdir -p "$CT_ROOT/var/tmp/sntp-test"
cp "$deb" "$CT_ROOT/var/tmp/sntp-test/package.deb"
cp "$nts_deb" "$CT_ROOT/var/tmp/sntp-test/package-nts.deb"
# The source tree autopkgtest reads debian/tests from.
mkdir "$CT_ROOT/var/tmp/sntp-test/src"
cp -r debian "$CT_ROOT/var/tmp/sntp-test/src/"
container_boot
# What the package may leave: found by name where packages and systemd
# write, before and after.
leftovers() {
	container_run find /etc /lib /run /usr /var -xdev \( -name '*sntp-responder*' -o -name '*sntp-nts*' \) -print 2>/dev/null | sort
}
inactive() { ! container_run systemctl is-active --quiet "$1"; }
before=$(leftovers)

check "dpkg installs the package" container_run dpkg -i /var/tmp/sntp-test/package.deb
# -V says the upstream version: the package's without epoch and revision.
version=$(dpkg-deb -f "$deb" Version)
upstream=${version#*:}
upstream=${upstream%-*}
check "the installed program is version $upstream (package $version)" \
	test "$(container_run /usr/sbin/sntp-responder -V)" = "sntp-responder $upstream"
for unit in sntp-responder.socket sntp-responder.service; do
	state=$(container_run systemctl is-enabled "$unit" 2>&1 || true)
	check "$unit installed, not enabled ($state)" bash -c '[[ $1 = disabled || $1 = static ]]' _ "$state"
	check "$unit not started" inactive "$unit"
done
check "man finds the page" container_run man -w sntp-responder
exposure=$(container_run systemd-analyze security --no-pager sntp-responder.service 2>&1 | tail -1)
echo "figure: systemd-analyze security of the installed unit: $exposure"
check "the installed unit's exposure is 0.4" grep -q 'level for sntp-responder.service: 0.4 ' <<<"$exposure"

check "the socket enables and starts" container_run systemctl enable --now sntp-responder.socket
for addr in 127.0.0.1 ::1; do
	if offset=$(chrony_offset "$CT_LEADER" "$addr" 123); then
		echo "figure: package $addr chrony offset $offset s"
		check "chrony over $addr accepts, offset under 1 ms" \
			awk -v o="$offset" 'BEGIN { exit !(o < 0.001 && o > -0.001) }'
	else
		check "chrony over $addr accepts" false
	fi
	read -r _ sent _ answered _ good _ < <(container_net "$client" "$addr" 123 20 3000)
	echo "figure: package $addr connected client: sent $sent answered $answered wellformed $good"
	check "a connected client over $addr gets 20 well-formed replies" test "$good" = 20
done

# The NTS package beside it: the same version's, its own programs.
check "dpkg installs the NTS package beside it" container_run dpkg -i /var/tmp/sntp-test/package-nts.deb
check "the NTS responder is version $upstream" \
	test "$(container_run /usr/sbin/sntp-responder-nts -V)" = "sntp-responder $upstream"
check "the main program is still the package's own" \
	test "$(container_run dpkg -S /usr/sbin/sntp-responder)" = "sntp-responder: /usr/sbin/sntp-responder"
for unit in sntp-nts-ke.socket sntp-nts-keys.timer; do
	state=$(container_run systemctl is-enabled "$unit" 2>&1 || true)
	check "$unit installed, not enabled ($state)" test "$state" = disabled
	check "$unit not started" inactive "$unit"
done
check "sntp-nts-keys new makes a key file" \
	container_run sh -c 'umask 022 && sntp-nts-keys new /var/tmp/sntp-test/nts.keys'
mode=$(container_run stat -c %a /var/tmp/sntp-test/nts.keys 2>&1 || true)
check "the key file is root's alone ($mode)" test "$mode" = 600
check "sntp-nts-keys rotate moves it on" container_run sntp-nts-keys rotate /var/tmp/sntp-test/nts.keys
check "dpkg purges the NTS package" container_run dpkg --purge sntp-responder-nts

check "dpkg purges the package" container_run dpkg --purge sntp-responder
check "the socket is stopped" inactive sntp-responder.socket
check "nothing listens on port 123" test -z "$(container_net ss -Hlun 'sport = :123')"
after=$(leftovers)
check "nothing of the package is left" test "$after" = "$before"
[ "$after" = "$before" ] || diff <(echo "$before") <(echo "$after") || true

# The package's autopkgtest, with the .deb as the binary under test.
if container_run timeout 300 autopkgtest -q /var/tmp/sntp-test/package.deb \
	/var/tmp/sntp-test/package-nts.deb /var/tmp/sntp-test/src/ \
	-- null >"$CT_ROOT/var/tmp/sntp-test/autopkgtest.log" 2>&1; then
	check "autopkgtest passes" true
else
	check "autopkgtest passes" false
fi
sed 's/^/  autopkgtest: /' "$CT_ROOT/var/tmp/sntp-test/autopkgtest.log" | tail -30
# Where the testbed has no IPv6 loopback (here, a network namespace whose
# loopback is down), the IPv6 case says so and skips.
rc=0
container_run unshare -n /var/tmp/sntp-test/src/debian/tests/serve ::1 >/dev/null 2>&1 || rc=$?
check "the IPv6 autopkgtest skips (77) without IPv6 ($rc)" test "$rc" = 77
container_run dpkg --purge sntp-responder-nts sntp-responder >/dev/null 2>&1 || true
exit "$fail"
