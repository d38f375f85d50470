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

# The example NTS inetd lines for IPv4 (examples/nts-inetd.conf), with the
# test's ports, programs, files in DIR and USER: NTP on NTP_PORT, the key
# exchange on KE_PORT told to name NTP_PORT. EXTRA replaces the
# responder's -k -t 10 where given (a one-shot run: "-k").
nts_inetd_conf() { # ntp-port ke-port responder ke dir user [responder options]
	local ntp=$1 ke=$2 responder=$3 exchange=$4 dir=$5 user=$6 extra=${7:-}
	awk -v ntp="127.0.0.1:$ntp" -v ke="127.0.0.1:$ke" -v r="$responder" -v k="$exchange" \
		-v d="$dir/" -v u="$user" -v extra="$extra" -v port="$ntp" '
		!/^#/ && ($3 == "udp" || $3 == "tcp") {
			gsub("/etc/sntp-responder/", d)
			$5 = u
			if ($3 == "udp") { $1 = ntp; $6 = r; if (extra != "") sub(/-k -t 10/, extra) }
			else { $1 = ke; $6 = k; $0 = $0 " -p " port }
			print
		}' examples/nts-inetd.conf
}

# Starts chronyd as an NTS client of 127.0.0.1 (KE on KE_PORT, trusting
# DIR/ca.pem), its files in DIR/cli; prints its pid. ntsport only: the NTP
# port comes from the key exchange's Port Negotiation. It polls about
# once a second, so that its 8 cookies are used about 8 s after they came.
nts_chronyd() { # dir ke-port
	local dir=$1 ke=$2
	mkdir -p "$dir/cli/run"
	chmod 750 "$dir/cli/run"
	# docs/nts.md's lines for a client, with the test's server, CA and polls.
	nts_doc_block "server ntp.lan nts" | sed -e "s|ntp.lan|127.0.0.1|" \
		-e "/^server/s|\$| ntsport $ke minpoll -2 maxpoll 0|" -e "s|/etc/chrony/ca.pem|$dir/ca.pem|" \
		>"$dir/cli/chrony.conf"
	grep -q "^server 127.0.0.1 nts" "$dir/cli/chrony.conf" || return 1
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

# Waits up to SECONDS for chronyd to call the server authenticated and
# selected: ^* in sources, NTS in authdata, "Authenticated : Yes".
nts_await_selected() { # dir seconds
	local dir=$1
	for _ in $(seq $(($2 * 2))); do
		nts_chronyc "$dir" -n sources 2>/dev/null | grep -q '^\^\* 127\.0\.0\.1' &&
			nts_chronyc "$dir" -n ntpdata 2>/dev/null | grep -q '^Authenticated *: Yes' &&
			return 0
		sleep 0.5
	done
	return 1
}

# One field of chronyc -N authdata's line for the server: Last, Atmp,
# NAK, Cook or CLen, as chrony 4.3 orders them.
nts_authdata() { # dir field
	local dir=$1 field=$2
	nts_chronyc "$dir" -n -N authdata 2>/dev/null | awk -v f="$field" '
		$1 == "Name/IP" { for (i = 1; i <= NF; i++) col[$i] = i - 1 }
		$1 == "127.0.0.1" { print $(col[f]) }'
}
