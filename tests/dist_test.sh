#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The release tarball holds the files git tracks and nothing else: a copy
# of this tree's tracked files, committed in a scratch repository, then
# changed in the ways a working checkout is (a file never added, one
# ignored, a tracked one deleted, a tracked one under a directory marked
# export-ignore), made into a tarball by cmake/dist.sh as the dist target
# runs it.
#   dist_test.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
fail=0
command -v git >/dev/null || { echo "SKIP: no git here"; exit 77; }
git -C "$top" rev-parse --git-dir >/dev/null 2>&1 || { echo "SKIP: not a git checkout (a release tarball)"; exit 77; }
work=$(mktemp -d /tmp/sntp-dist-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
tree=$work/tree
. "$top/harness/checkout.sh"
tracked_checkout "$top" "$tree"
ignored=$(git -C "$tree" ls-files | git -C "$tree" check-attr --stdin export-ignore |
	sed -n 's/: export-ignore: set$//p' | head -1)
echo stray >"$tree/untracked-file"
mkdir -p "$tree/build-stray" && echo stray >"$tree/build-stray/ignored-file"
git -C "$tree" rm -q --cached NEWS 2>/dev/null && echo stray >>"$tree/NEWS" # tracked no more
deleted=$(git -C "$tree" ls-files '*.md' | head -1)
rm "$tree/$deleted"
sh "$top/cmake/dist.sh" "$tree" "$work" sntp-responder 0 >/dev/null
listed=$(tar -tzf "$work/sntp-responder-0.tar.gz" | sed 's|^sntp-responder-0/||' | sort)
# what, path, in (yes) or out (no)
while read -r what path want; do
	[ -n "$want" ] || continue # (no file marked export-ignore)
	if grep -qxF "$path" <<<"$listed"; then got=yes; else got=no; fi
	if [ "$got" = "$want" ]; then echo "ok: $what ($path) $([ "$want" = yes ] && echo in || echo left out)"; else
		echo "FAIL: $what ($path): in the tarball $got, expected $want"
		fail=1
	fi
done <<CASES
tracked CMakeLists.txt yes
tracked-in-a-directory cmake/dist.sh yes
untracked untracked-file no
ignored build-stray/ignored-file no
removed-from-the-index NEWS no
deleted-in-the-checkout $deleted no
export-ignore ${ignored:-} no
CASES
[ -n "$ignored" ] || echo "ok: no file is marked export-ignore in this tree"
# Nothing else: the tarball is the tracked files present, less export-ignore.
expected=$(git -C "$tree" ls-files | while read -r f; do
	[ -e "$tree/$f" ] && [ "$(git -C "$tree" check-attr export-ignore -- "$f" | sed 's/.*: //')" != set ] && echo "$f"
done | sort)
if [ "$listed" = "$expected" ]; then echo "ok: the tarball is exactly the tracked files"; else
	echo "FAIL: the tarball differs from the tracked files:"
	diff <(echo "$expected") <(echo "$listed") || true
	fail=1
fi
exit "$fail"
