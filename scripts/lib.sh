# Shared by the scripts: package installation on Debian.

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
	if ! installed xinetd; then
		need_packages openbsd-inetd >&2 && echo /usr/sbin/inetd
		return
	fi
	unpacked_tool openbsd-inetd usr/sbin/inetd
}

# Prints the path of FILE inside Debian package PKG, unpacked (not installed)
# into build/tools/PKG.
unpacked_tool() {
	local pkg=$1 file=$2 dir
	dir=$(pwd)/build/tools/$pkg
	if [ ! -x "$dir/$file" ]; then
		mkdir -p "$dir/deb"
		(cd "$dir/deb" && rm -f ./*.deb &&
			{ apt-get download -qq "$pkg" || { apt-get update -qq && apt-get download -qq "$pkg"; }; } \
				>/dev/null 2>&1) || { echo "cannot download $pkg" >&2; return 1; }
		dpkg-deb -x "$dir"/deb/*.deb "$dir" || return 1
	fi
	echo "$dir/$file"
}

# The inetd.conf line that serves BINARY as USER on ADDR (IPv4 or IPv6) and PORT.
# wait.N raises the limit of 256 starts a minute, past which inetd drops requests.
inetd_line() {
	local addr=$1 port=$2 user=$3 binary=$4
	shift 4
	case $addr in
	*:*) echo "[$addr]:$port dgram udp6 wait.1000000 $user $binary sntp-responder $*" ;;
	*) echo "$addr:$port dgram udp wait.1000000 $user $binary sntp-responder $*" ;;
	esac
}

# Prints the path of xinetd: installed, or unpacked where openbsd-inetd is.
xinetd_bin() {
	if installed xinetd; then
		echo /usr/sbin/xinetd
	else
		unpacked_tool xinetd usr/sbin/xinetd
	fi
}

# Prints a fresh folder that a service user can read, for a copy of the
# program: the build tree may sit where nobody cannot reach it.
service_dir() {
	local dir
	dir=$(mktemp -d "/tmp/sntp-$1.XXXXXX") && chmod 755 "$dir" && echo "$dir"
}

# Waits, bounded (50 tries), until the service at ADDR PORT answers a
# request of SNTP_CLIENT's with a well-formed reply, or with "any" as the
# fourth argument with any reply at all (a server that claims no time).
await_service() {
	local client=$1 addr=$2 port=$3 ask=("$1" "$2" "$3" 1 100)
	[ "${4:-}" = any ] && ask=("$client" --show "$addr" "$port")
	for _ in $(seq 50); do
		"${ask[@]}" >/dev/null 2>&1 && return 0
	done
	return 1
}

# Stops the super-server PID started by the caller, and the responder it
# started, which lingers after its last request (-t). Never fails, so that a
# cleanup trap goes on under set -e.
stop_launcher() {
	local pid=$1
	[ -n "$pid" ] || return 0
	pkill -TERM -P "$pid" 2>/dev/null || true
	kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
	return 0
}

# The example inetd.conf line for FAMILY (4 or 6), serving BINARY on ADDR PORT.
example_inetd_conf() {
	local addr=$1 port=$2 family=$3 binary=$4 proto=udp where="$1:$2"
	[ "$family" = 6 ] && proto=udp6 where="[$addr]:$port"
	awk -v p="$proto" -v w="$where" -v bin="$binary" \
		'!/^#/ && $3 == p { $1 = w; $6 = bin; print }' examples/inetd.conf
}

# The example xinetd service, serving BINARY on ADDR PORT for FAMILY only.
example_xinetd_conf() {
	local addr=$1 port=$2 family=$3 binary=$4 flag=IPv4
	[ "$family" = 6 ] && flag=IPv6
	sed -e "s|^service ntp|service sntp-test|" \
		-e "s|^{|{\n\ttype = UNLISTED\n\tport = $port\n\tbind = $addr|" \
		-e "s|/usr/local/sbin/sntp-responder|$binary|" \
		-e "s|flags *= IPv6|flags = $flag|" examples/sntp-responder.xinetd
}

# Runs CLIENTS copies of SNTP_CLIENT against ADDR PORT at once, each sending
# EACH requests and waiting up to WAIT_MS for each reply. Prints "sent
# answered wellformed seconds", seconds the wall time of the whole burst.
client_burst() {
	local client=$1 addr=$2 port=$3 clients=$4 each=$5 wait_ms=$6 start=$EPOCHREALTIME counts
	counts=$(for _ in $(seq "$clients"); do "$client" "$addr" "$port" "$each" "$wait_ms" & done |
		awk '{ s += $2; a += $4; g += $6 } END { print s + 0, a + 0, g + 0 }')
	echo "$counts $(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }')"
}

# For the test scripts: prints "ok: WHAT" when the command succeeds, else
# "FAIL: WHAT" and sets fail=1.
check() { # what, then the command
	local what=$1
	shift
	if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; fail=1; fi
}

# Prints the offset in seconds that chronyd -Q measures against the server
# at ADDR PORT, without touching the clock, or fails saying what chronyd
# said. NET is - for this machine's network, or the pid of a process in
# whose network namespace chronyd is to run. Further server options follow.
chrony_offset() { # net, addr, port, then server options
	local net=$1 addr=$2 port=$3 out
	shift 3
	local in_net=()
	[ "$net" = - ] || in_net=(nsenter -t "$net" -n)
	out=$(timeout 30 "${in_net[@]}" chronyd -Q -t 8 -f /dev/null \
		"server $addr port $port iburst maxsamples 4 $*" 2>&1 || true)
	sed -n 's/.*System clock wrong by \(-\?[0-9.]*\) seconds (ignored).*/\1/p' <<<"$out" | grep . ||
		{ echo "chronyd said: $out" >&2; return 1; }
}
