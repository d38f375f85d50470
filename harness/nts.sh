# SPDX-License-Identifier: ISC
# Sourced by the NTS tests: a private CA and a server certificate signed
# by it, the example inetd lines with the test's places, and chronyd as
# an NTS client that never touches the clock (-x).

# Makes in DIR a CA (ca.pem) and, signed by it, the server's certificate
# for 127.0.0.1 and ::1 (tls.pem) with its key (tls.key).
nts_make_ca() {
	local dir=$1
	(
		cd "$dir"
		openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
			-subj "/CN=sntp-responder test CA" -keyout ca.key -out ca.pem \
			-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign
		openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=nts.test" \
			-keyout tls.key -out tls.csr
		printf 'subjectAltName=DNS:nts.test,IP:127.0.0.1,IP:::1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >ext.cnf
		openssl x509 -req -in tls.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 \
			-extfile ext.cnf -out tls.pem
	) >/dev/null 2>&1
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
	cat >"$dir/cli/chrony.conf" <<-EOF
		server 127.0.0.1 nts ntsport $ke iburst minpoll -2 maxpoll 0
		ntstrustedcerts $dir/ca.pem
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
