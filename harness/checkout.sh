# SPDX-License-Identifier: ISC
# Sourced by the tests of the release tarball and of the release script:
# a scratch git checkout of this tree as it is (its tracked files, edits
# included), committed, so that what they change stays there.
#   tracked_checkout TOP DIR

tracked_checkout() {
	local top=$1 dir=$2
	mkdir -p "$dir" &&
		(cd "$top" && git ls-files -z | xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
			tar --null -T - -cf -) | tar -C "$dir" -xf - &&
		git -C "$dir" init -q && git -C "$dir" add -A &&
		git -C "$dir" -c user.name=test -c user.email=test@example.org commit -qm tree
}
