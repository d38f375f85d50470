# SPDX-License-Identifier: ISC
# Sourced: the super-servers' configuration for this program, their start
# and stop, and the wait until a service answers.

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

# The example inetd.conf line for FAMILY (4 or 6), serving BINARY on ADDR
# PORT; from CONF if given (busybox's), else the openbsd-inetd example.
example_inetd_conf() {
	local addr=$1 port=$2 family=$3 binary=$4 conf=${5:-examples/inetd.conf} proto=udp where="$1:$2"
	[ "$family" = 6 ] && proto=udp6 where="[$addr]:$port"
	awk -v p="$proto" -v w="$where" -v bin="$binary" \
		'!/^#/ && $3 == p { $1 = w; $6 = bin; print }' "$conf"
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
