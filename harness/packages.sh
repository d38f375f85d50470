# SPDX-License-Identifier: ISC
# Sourced by the scripts, tests and benchmarks: Debian packages, installed
# or unpacked where an installed one conflicts.
#
# Only a command a person runs (scripts/test, scripts/serve, bench/) sets
# SNTP_FETCH=1 after sourcing this, and only then do the lookups below
# install or download what is missing; a test never does: ctest reaches no
# network, and a test whose tool is missing skips.
SNTP_FETCH=

# True if Debian package PKG is installed.
installed() {
	dpkg-query -W -f='${Status}\n' "$1" 2>/dev/null | grep -q '^install ok installed'
}

# Installs the named Debian packages that are not installed yet. Services
# that a package would start on installation are held back.
need_packages() {
	local missing=() p
	for p in "$@"; do
		installed "$p" || missing+=("$p")
	done
	[ ${#missing[@]} -eq 0 ] && return 0
	if [ "$(id -u)" != 0 ]; then
		echo "missing packages: ${missing[*]} (run as root, or install them)" >&2
		return 1
	fi
	local policy=/usr/sbin/policy-rc.d made_policy=
	if [ ! -e $policy ]; then
		printf '#!/bin/sh\nexit 101\n' >$policy && chmod +x $policy && made_policy=1
	fi
	# apt-get says nothing with -qq, and an offline machine would wait
	# in it with no word of why.
	echo "installing with apt-get (it needs the package archive): ${missing[*]}" >&2
	if [ -z "${SNTP_APT_UPDATED:-}" ]; then
		apt-get update -qq
		export SNTP_APT_UPDATED=1
	fi
	DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
	[ -n "$made_policy" ] && rm -f $policy
	return 0
}

# Prints the path of openbsd-inetd's inetd. It conflicts with xinetd as a
# Debian package, so where xinetd is installed the package is unpacked into
# build/tools instead of installed.
openbsd_inetd() {
	if installed openbsd-inetd; then
		echo /usr/sbin/inetd
		return 0
	fi
	if ! installed xinetd && [ -n "$SNTP_FETCH" ]; then
		need_packages openbsd-inetd >&2 && echo /usr/sbin/inetd
		return
	fi
	unpacked_tool openbsd-inetd usr/sbin/inetd
}

# Prints the path of FILE inside Debian package PKG, unpacked (not installed)
# into build/tools/PKG; fails where it is not, unless SNTP_FETCH is set.
unpacked_tool() {
	local pkg=$1 file=$2 dir
	dir=$(pwd)/build/tools/$pkg
	if [ ! -x "$dir/$file" ]; then
		[ -n "$SNTP_FETCH" ] || { echo "$pkg is not unpacked (scripts/test unpacks it)" >&2; return 1; }
		mkdir -p "$dir/deb"
		(cd "$dir/deb" && rm -f ./*.deb &&
			{ apt-get download -qq "$pkg" || { apt-get update -qq && apt-get download -qq "$pkg"; }; } \
				>/dev/null 2>&1) || { echo "cannot download $pkg" >&2; return 1; }
		dpkg-deb -x "$dir"/deb/*.deb "$dir" || return 1
	fi
	echo "$dir/$file"
}

# Prints the path of xinetd: installed, or unpacked where openbsd-inetd is.
xinetd_bin() {
	if installed xinetd; then
		echo /usr/sbin/xinetd
	else
		unpacked_tool xinetd usr/sbin/xinetd
	fi
}
