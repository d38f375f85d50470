#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# scripts/release: the tree's versions agree (project(), debian/changelog,
# NEWS); a release refuses an undated NEWS heading and a changelog of
# another version; stamped, every recipe names the version and the hashes
# of the tarball the dist target makes, and that tarball is the same
# before and after the stamped recipes are committed (they are not in it).
#   release_test.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/harness/clients.sh"
fail=0
command -v git >/dev/null || { echo "SKIP: no git here"; exit 77; }
git -C "$top" rev-parse --git-dir >/dev/null 2>&1 || { echo "SKIP: not a git checkout (a release tarball)"; exit 77; }
work=$(mktemp -d /tmp/sntp-release-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
. "$top/harness/checkout.sh"
tree=$work/tree
tracked_checkout "$top" "$tree"
version=$(sed -n 's/^project(sntp-responder VERSION \([0-9.]*\) .*/\1/p' "$tree/CMakeLists.txt")

check "the tree's versions agree (scripts/release --check)" "$tree/scripts/release" --check
# A release refuses what a version must not ship with: each edit made in
# a copy of its own.
while IFS='|' read -r what file expr said; do
	copy=$work/copy
	rm -rf "$copy" && cp -a "$tree" "$copy" && sed -i "$expr" "$copy/$file"
	out=$("$copy/scripts/release" 2>&1) && rc=0 || rc=$?
	check "a release refuses $what (exit $rc: $said)" eval '[ "$rc" = 1 ] && grep -q "$said" <<<"$out"'
done <<CASES
an undated NEWS heading|NEWS|s/^sntp-responder $version (.*)$/sntp-responder $version (unreleased)/|date it first
a changelog of another version|debian/changelog|1s/(\([0-9.]*\)-/(9.\1-/|not $version-N
a changelog without a Debian revision|debian/changelog|1s/(\([0-9.]*\)-[0-9]*)/(\1)/|not $version-N
a NEWS heading of another version|NEWS|s/^sntp-responder $version /sntp-responder 0.$version /|not sntp-responder $version
CASES

# Stamped with the tree's own tarball.
"$tree/scripts/release" --unreleased >"$work/release.log" 2>&1 || { cat "$work/release.log"; exit 1; }
tarball=$tree/build-release/sntp-responder-$version.tar.gz
cp "$tarball" "$work/first.tar.gz"
sha256=$(sha256sum "$tarball" | cut -d' ' -f1)
check "openwrt/Makefile: PKG_VERSION and PKG_HASH the tarball's" \
	eval 'grep -qx "PKG_VERSION:=$version" "$tree/openwrt/Makefile" && grep -qx "PKG_HASH:=$sha256" "$tree/openwrt/Makefile"'
br=$tree/contrib/buildroot/sntp-responder
if [ -d "$br" ]; then
	check "buildroot: the version, and the tarball's and licence's sha256 as its download check reads them" \
		eval 'grep -qx "SNTP_RESPONDER_VERSION = $version" "$br/sntp-responder.mk" &&
			(cd "$tree/build-release" && grep "tar.gz$" "$br/sntp-responder.hash" | sed "s/^sha256 //" | sha256sum -c --quiet) &&
			(cd "$tree" && grep " LICENSE$" "$br/sntp-responder.hash" | sed "s/^sha256 //" | sha256sum -c --quiet)'
fi
if [ -d "$tree/contrib/yocto" ]; then
	bb=$tree/contrib/yocto/sntp-responder_$version.bb
	check "yocto: the recipe named for the version, SRC_URI's sha256 and LICENSE's md5" \
		eval '[ -f "$bb" ] && grep -qx "SRC_URI\[sha256sum\] = \"$sha256\"" "$bb" &&
			grep -q "file://LICENSE;md5=$(md5sum "$tree/LICENSE" | cut -d" " -f1)" "$bb"'
fi
apk=$tree/contrib/alpine
if [ -d "$apk" ]; then
	check "alpine: pkgver, and sha512sums of the tarball and of each local source" \
		eval 'grep -qx "pkgver=$version" "$apk/APKBUILD" &&
			(cd "$apk" && cp "$tarball" . && sed -n "/^sha512sums=\"/,/\"$/p" APKBUILD | tr -d "\"" |
				sed "s/^sha512sums=//" | grep . | sha512sum -c --quiet && rm "sntp-responder-$version.tar.gz")'
fi
# Committed and stamped again: nothing changes, and the tarball is the
# same bytes.
sleep 1
git -C "$tree" add -A && git -C "$tree" -c user.name=test -c user.email=test@example.org commit -qm stamped
"$tree/scripts/release" --unreleased >"$work/release.log" 2>&1 || { cat "$work/release.log"; exit 1; }
check "stamped again, no recipe changes" test -z "$(git -C "$tree" status --porcelain)"
check "the tarball is the same after the stamped recipes are committed" cmp "$work/first.tar.gz" "$tarball"
exit "$fail"
