#!/bin/sh
# SPDX-License-Identifier: ISC
# The release tarball, NAME-VERSION.tar.gz: the files git tracks (as they
# are in the checkout; a file never added is left out, and so is one
# marked export-ignore in .gitattributes: the recipes that name this
# tarball's hash cannot be inside it), under
# NAME-VERSION/, with the time of the last commit among them, owner root and modes
# 644 or 755, so that the same tree gives the same bytes.
#   dist.sh SOURCE_DIR OUT_DIR NAME VERSION
set -eu
src=$1 out=$2 name=$3 version=$4
command -v git >/dev/null && git -C "$src" rev-parse --git-dir >/dev/null 2>&1 || {
	echo "dist: $src is not a git checkout: a release is made from one" >&2
	exit 1
}
tarball=$out/$name-$version.tar.gz
list=$(mktemp)
trap 'rm -f "$list"' EXIT
# Deleted files that git still lists are left out.
git -C "$src" ls-files -z | git -C "$src" check-attr -z --stdin export-ignore |
	tr '\0' '\n' | paste - - - | while IFS='	' read -r f _ ignored; do
	[ "$ignored" = set ] || { [ -e "$src/$f" ] && printf '%s\n' "$f"; }
done | LC_ALL=C sort >"$list"
# The time of the last commit that changed a file in it: stamping the
# recipes left out, and committing them, leaves the tarball as it was.
mtime=$(cd "$src" && tr '\n' '\0' <"$list" | xargs -0 git log -1 --format=%ct -- 2>/dev/null) || mtime=
[ -n "$mtime" ] || mtime=0
tar -C "$src" --no-recursion --sort=name --mtime="@$mtime" --owner=0 --group=0 --numeric-owner \
	--mode='a+rX,u+w,go-w' --transform "s|^|$name-$version/|" --format=gnu -cf - -T "$list" |
	gzip -n -9 >"$tarball.tmp"
mv "$tarball.tmp" "$tarball"
echo "dist: $tarball"
