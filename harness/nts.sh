# SPDX-License-Identifier: ISC
# Sourced by the NTS tests (after harness/common.sh): the blocks
# docs/nts.md prints, taken out as printed; a private CA and a server
# certificate made by its block; the example inetd lines with the test's
# places; and chronyd as an NTS client (its lines from docs/nts.md) that
# never touches the clock (-x).
. harness/recipes.sh

# Prints the block of docs/nts.md whose first line begins with START.
nts_doc_block() {
	local dir block
	dir=$(mktemp -d)
	recipes_text docs/nts.md "$dir"
	for block in "$dir"/nts.md.*; do
		[[ $(head -n 1 "$block") == "$1"* ]] && cat "$block"
	done
	rm -rf "$dir"
}

# Makes in DIR, by docs/nts.md's block, a CA (ca.pem) and, signed by it,
# the server's certificate (tls.pem) with its key (tls.key), for
# 127.0.0.1 and ::1 (the block's one substitution: its name and addresses).
nts_make_ca() {
	local dir=$1 block
	block=$(nts_doc_block "name=") && [ -n "$block" ] || return 1
	block=$(sed '1s/.*/name=nts.test addrs="127.0.0.1 ::1"/' <<<"$block")
	(cd "$dir" && bash -e -c "$block") >/dev/null 2>&1
}

# The example NTS inetd lines (examples/nts-inetd.conf) of ADDR's family,
# with the test's addresses, ports, programs, files in DIR and USER: NTP on
# ADDR NTP_PORT, the key exchange on ADDR KE_PORT told to name NTP_PORT.
# EXTRA replaces the responder's -k -t 10 where given (a one-shot run: "-k").
nts_inetd_conf() { # addr ntp-port ke-port responder ke dir user [responder options]
	local addr=$1 ntp=$2 ke=$3 responder=$4 exchange=$5 dir=$6 user=$7 extra=${8:-} v=
	case $addr in *:*) v=6 addr="[$addr]" ;; esac
	awk -v v="$v" -v ntp="$addr:$ntp" -v ke="$addr:$ke" -v r="$responder" -v k="$exchange" \
		-v d="$dir/" -v u="$user" -v extra="$extra" -v port="$ntp" '
		!/^#/ && ($3 == "udp" v || $3 == "tcp" v) {
			gsub("/etc/sntp-responder/", d)
			$5 = u
			if ($3 ~ /^udp/) { $1 = ntp; $6 = r; if (extra != "") sub(/-k -t 10/, extra) }
			else { $1 = ke; $6 = k; $0 = $0 " -p " port }
			print
		}' examples/nts-inetd.conf
}

# The example NTS xinetd services (examples/sntp-responder-nts.xinetd) on
# ADDR alone, the same places as nts_inetd_conf's: each service renamed,
# unlisted, on the test's port and bound to ADDR, in ADDR's family.
nts_xinetd_conf() { # addr ntp-port ke-port responder ke dir user [responder options]
	local addr=$1 ntp=$2 ke=$3 responder=$4 exchange=$5 dir=$6 user=$7 extra=${8:-} flag=IPv4
	case $addr in *:*) flag=IPv6 ;; esac
	awk -v a="$addr" -v f="$flag" -v ntp="$ntp" -v ke="$ke" -v r="$responder" -v k="$exchange" \
		-v d="$dir/" -v u="$user" -v extra="$extra" '
		/^service / { name = $2; print "service sntp-test-" name; next }
		/^[{]/ { print; printf "\ttype = UNLISTED\n\tport = %s\n\tbind = %s\n", name == "ntp" ? ntp : ke, a; next }
		{ gsub("/etc/sntp-responder/", d) }
		$1 == "user" { $0 = "\tuser = " u }
		$1 == "flags" { $0 = "\tflags = " f }
		$1 == "server" { $0 = "\tserver = " (name == "ntp" ? r : k) }
		$1 == "server_args" && name == "ntp" && extra != "" { sub(/-k -t 10/, extra) }
		$1 == "server_args" && name != "ntp" { $0 = $0 " -p " ntp }
		{ print }' examples/sntp-responder-nts.xinetd
}

# Starts chronyd as an NTS client of SERVER (127.0.0.1 by default; KE on
# KE_PORT, trusting DIR/ca.pem), its files in DIR/cli; prints its pid.
# ntsport only: the NTP port comes from the key exchange's Port
# Negotiation. It polls about once a second, so that its 8 cookies are
# used about 8 s after they came.
nts_chronyd() { # dir ke-port [server]
	local dir=$1 ke=$2 server=${3:-127.0.0.1}
	mkdir -p "$dir/cli/run"
	chmod 750 "$dir/cli/run"
	# docs/nts.md's lines for a client, with the test's server, CA and polls.
	nts_doc_block "server ntp.lan nts" | sed -e "s|ntp.lan|$server|" \
		-e "/^server/s|\$| ntsport $ke minpoll -2 maxpoll 0|" -e "s|/etc/chrony/ca.pem|$dir/ca.pem|" \
		>"$dir/cli/chrony.conf"
	grep -qF "server $server nts" "$dir/cli/chrony.conf" || return 1
	cat >>"$dir/cli/chrony.conf" <<-EOF
		ntsdumpdir $dir/cli
		port 0
		bindcmdaddress $dir/cli/run/chronyd.sock
		pidfile $dir/cli/chronyd.pid
		driftfile $dir/cli/drift
		logdir $dir/cli
		log measurements
	EOF
	chronyd -x -u root -f "$dir/cli/chrony.conf" -l "$dir/cli/log" >/dev/null 2>&1 &&
		for _ in $(seq 50); do
			[ -s "$dir/cli/chronyd.pid" ] && { cat "$dir/cli/chronyd.pid"; return 0; }
			sleep 0.1
		done
	return 1
}

# chronyc on the client's own socket (authdata answers there only).
nts_chronyc() { # dir, then the command
	local dir=$1
	shift
	chronyc -h "$dir/cli/run/chronyd.sock" "$@"
}

# Waits up to SECONDS for chronyd to call SERVER (127.0.0.1 by default)
# authenticated and selected: ^* in sources, "Authenticated : Yes".
nts_await_selected() { # dir seconds [server]
	local dir=$1 server=${3:-127.0.0.1}
	for _ in $(seq $(($2 * 2))); do
		nts_chronyc "$dir" -n sources 2>/dev/null | awk -v s="$server" '$1 == "^*" && $2 == s { f = 1 } END { exit !f }' &&
			nts_chronyc "$dir" -n ntpdata 2>/dev/null | grep -q '^Authenticated *: Yes' &&
			return 0
		sleep 0.5
	done
	return 1
}

# One field of chronyc -N authdata's line for SERVER (127.0.0.1 by
# default): Mode, Type (the AEAD), KLen, Last, Atmp, NAK, Cook or CLen, as
# chrony 4.3 names them.
nts_authdata() { # dir field [server]
	local dir=$1 field=$2 server=${3:-127.0.0.1}
	nts_chronyc "$dir" -n -N authdata 2>/dev/null | awk -v f="$field" -v s="$server" '
		$1 == "Name/IP" { for (i = 1; i <= NF; i++) col[$i] = i - 1 }
		$1 == s { print $(col[f]) }'
}
