# SPDX-License-Identifier: ISC
# Sourced by scripts/test: the Debian package, built as a distribution's
# build daemon builds it (dpkg-buildpackage as an unprivileged user, the
# tests included) and checked by lintian.
#
#   package_build OUTDIR    builds the binary package into OUTDIR; also
#                           leaves there the build's sntp_client
#   package_lint OUTDIR     lintian on it: no error, no warning that
#                           debian/ does not override with its reason

PACKAGE_USER=nobody

package_build() {
	local out=$1 work
	rm -rf "$out" && mkdir -p "$out" || return 1
	work=$(mktemp -d /tmp/sntp-package.XXXXXX) || return 1
	# The project's files as a checkout has them (no build trees).
	mkdir "$work/src"
	git ls-files -co --exclude-standard -z | xargs -0 cp -a --parents -t "$work/src" || return 1
	chown -R "$PACKAGE_USER:" "$work"
	local rc=0
	(cd "$work/src" && runuser -u "$PACKAGE_USER" -- env HOME="$work" \
		dpkg-buildpackage -us -uc -b) >"$out/build.log" 2>&1 || rc=$?
	cp "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$out/" 2>/dev/null
	cp "$work/src/obj-$(dpkg-architecture -qDEB_HOST_GNU_TYPE)/harness/sntp_client" "$out/" 2>/dev/null
	rm -rf "$work"
	if [ "$rc" != 0 ]; then
		echo "dpkg-buildpackage failed; the end of $out/build.log:"
		tail -40 "$out/build.log"
		return 1
	fi
	# What the package's own tests did, as the build daemon saw it.
	grep -E '^[0-9]+% tests passed|\(Skipped\)' "$out/build.log"
}

package_lint() {
	local out=$1
	runuser -u "$PACKAGE_USER" -- lintian --display-info --show-overrides "$out"/*.changes \
		>"$out/lintian.log" 2>&1 || return 1
	sed 's/^/  lintian: /' "$out/lintian.log"
	# Overridden tags show as O:, with their reasons.
	! grep -qE '^[EW]: ' "$out/lintian.log"
}
