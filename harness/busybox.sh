# SPDX-License-Identifier: ISC
# Sourced: busybox's inetd, the super-server of many small boxes, and its
# ntpd, the NTP client of many of them (OpenWrt's sysntpd), built from
# Debian's busybox source package with those applets alone, static.
#
#   busybox_build    (scripts/test, before the stages) fetches the source
#                    with apt-get source and builds it into build/tools
#   busybox_inetd    prints the built binary's path, or fails: the tests
#                    never fetch or build it

BUSYBOX_DIR=build/tools/busybox

# The deb-src lines for this machine's Debian sources: the deb lines' own
# URIs, suites and components, one-line or deb822.
debian_source_lines() {
	local f
	for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
		[ -r "$f" ] && awk '$1 == "deb" { $1 = "deb-src"; sub(/ \[[^]]*\]/, ""); print }' "$f"
	done
	for f in /etc/apt/sources.list.d/*.sources; do
		[ -r "$f" ] || continue
		awk 'function flush() {
				if (types ~ /(^| )deb( |$)/ && uris != "")
					for (i = 1; i <= split(suites, s, " "); i++)
						print "deb-src " uris " " s[i] " " comps
				types = uris = suites = comps = ""
			}
			/^[ \t]*$/ { flush(); next }
			/^Types:/ { types = substr($0, 8) }
			/^URIs:/ { uris = $2 }
			/^Suites:/ { suites = substr($0, 9) }
			/^Components:/ { comps = substr($0, 13) }
			END { flush() }' "$f"
	done
}

# Builds busybox's inetd once; the deb-src entry lives in a private apt
# configuration for this fetch only, so the machine's sources and package
# lists stay as they were.
busybox_build() {
	local dir top apt src
	top=$(pwd)
	dir=$top/$BUSYBOX_DIR
	# (A build from before ntpd was wanted is made again.)
	[ -x "$dir/busybox" ] && grep -q '^CONFIG_NTPD=y' "$dir/src/tree/.config" 2>/dev/null && return 0
	apt=$dir/apt src=$dir/src
	rm -rf "$dir" && mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$src" || return 1
	debian_source_lines | sort -u >"$apt/sources.list"
	grep -q . "$apt/sources.list" || { echo "busybox: no Debian sources to fetch from" >&2; return 1; }
	local opts=(-o "Dir::Etc::SourceList=$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
		-o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o APT::Sandbox::User=root)
	(cd "$src" && apt-get -qq "${opts[@]}" update && apt-get -qq "${opts[@]}" source --download-only busybox &&
		dpkg-source -x ./busybox_*.dsc tree) >"$dir/fetch.log" 2>&1 ||
		{ echo "busybox: cannot fetch its source (see $dir/fetch.log)" >&2; return 1; }
	# The inetd and ntpd applets alone, with IPv6, linked static (against
	# musl where it is installed, as on the boxes busybox serves).
	local cc=gcc
	command -v musl-gcc >/dev/null && cc=musl-gcc
	(cd "$src/tree" && make allnoconfig &&
		sed -i -e 's/^# CONFIG_\(INETD\|NTPD\|STATIC\|FEATURE_IPV6\) is not set$/CONFIG_\1=y/' .config &&
		{ yes '' || true; } | make oldconfig && make -j "$(nproc)" CC="$cc") >"$dir/build.log" 2>&1 ||
		{ echo "busybox: build failed (see $dir/build.log)" >&2; return 1; }
	grep -q '^CONFIG_INETD=y' "$src/tree/.config" && grep -q '^CONFIG_NTPD=y' "$src/tree/.config" ||
		{ echo "busybox: no inetd or no ntpd in the build" >&2; return 1; }
	cp "$src/tree/busybox" "$dir/busybox"
}

# Prints the path of the built busybox, whose inetd is `busybox inetd` and
# whose ntpd is `busybox ntpd`.
busybox_inetd() {
	local bin
	bin=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/$BUSYBOX_DIR/busybox
	[ -x "$bin" ] || { echo "no busybox inetd built (scripts/test builds it into $BUSYBOX_DIR)" >&2; return 1; }
	echo "$bin"
}
