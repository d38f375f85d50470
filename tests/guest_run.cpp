// SPDX-License-Identifier: ISC
// guest_run [OPTIONS] -- PROGRAM [ARGS...]: starts PROGRAM as a super-server
// does, with a bound UDP socket as descriptor 0, asks it as a client would,
// and prints one line of what it saw per start. For guest_cases.sh, on the
// real kernels of the targets (no emulator; loopback only).
//   -f 4|6|46   the socket: IPv4 on 0.0.0.0, IPv6 only on ::, or dual-stack
//               on :: (default 4)
//   -c ADDRESS  the client's own address (default 127.0.0.1)
//   -a ADDRESS  the address the client asks (default its own)
//   -n COUNT    requests per start, each after the last one's reply (default 1)
//   -R STARTS   starts on the same socket, one after another (default 1)
//   -q MS       from the second start on, the first request waits MS ms in
//               the queue before the start
//   -l          a logger: the program's /dev/log is a socket read here
//   -p LIBRARY  preloaded into the program
// A run with -t is ended by SIGTERM once its replies are in. A line:
// start=N status=0|sigsys|... seccomp=S nonewprivs=P replies=R
// from=asked|ADDRESS stamp=arrival|start li=L stratum=T dispersion=D
// logged=G warned=W (D: the first reply's root dispersion in microseconds,
// truncated).
// seccomp and nonewprivs are /proc/PID/status's once the program waits for
// its first request ("unseen" where that request was queued before it);
// stamp says whether the first reply's receive time is the arrival, at
// least MS/2 ms before its transmit time.
#include "launch.h"
#include "support.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace
{

bool same(const struct sockaddr_storage &a, const struct sockaddr_storage &b)
{
	if (a.ss_family != b.ss_family)
		return false;
	if (a.ss_family == AF_INET) {
		auto *x = (const struct sockaddr_in *)&a, *y = (const struct sockaddr_in *)&b;
		return x->sin_addr.s_addr == y->sin_addr.s_addr && x->sin_port == y->sin_port;
	}
	auto *x = (const struct sockaddr_in6 *)&a, *y = (const struct sockaddr_in6 *)&b;
	return !memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) &&
	       x->sin6_port == y->sin6_port;
}

// The two sandbox lines of /proc/PID/status; false once the process is gone.
bool sandbox_state(int pid, std::string &seccomp, std::string &nonewprivs)
{
	char path[64];
	snprintf(path, sizeof path, "/proc/%d/status", pid);
	FILE *f = fopen(path, "r");
	if (!f)
		return false;
	char line[256];
	bool zombie = false;
	while (fgets(line, sizeof line, f)) {
		line[strcspn(line, "\n")] = '\0';
		if (!strncmp(line, "State:", 6))
			zombie = strchr(line, 'Z') != nullptr;
		else if (!strncmp(line, "Seccomp:", 8))
			seccomp = line + 8 + strspn(line + 8, " \t");
		else if (!strncmp(line, "NoNewPrivs:", 11))
			nonewprivs = line + 11 + strspn(line + 11, " \t");
	}
	fclose(f);
	return !zombie;
}

void usage()
{
	fputs("usage: guest_run [-f 4|6|46] [-c ADDRESS] [-a ADDRESS] [-n COUNT] [-R STARTS] "
	      "[-q MS] [-l] [-p LIBRARY] -- PROGRAM [ARGS...]\n",
	      stderr);
	exit(2);
}

struct settings {
	const char *family = "4", *client_address = "127.0.0.1", *asked = nullptr;
	const char *preload = nullptr;
	int count = 1, starts = 1, queue_ms = 0;
	bool logger = false, lingering = false;
	std::vector<std::string> program;
};

settings parse(int argc, char **argv)
{
	settings set;
	int c;
	while ((c = getopt(argc, argv, "f:c:a:n:R:q:lp:")) != -1) {
		if (c == 'f')
			set.family = optarg;
		else if (c == 'c')
			set.client_address = optarg;
		else if (c == 'a')
			set.asked = optarg;
		else if (c == 'n')
			set.count = atoi(optarg);
		else if (c == 'R')
			set.starts = atoi(optarg);
		else if (c == 'q')
			set.queue_ms = atoi(optarg);
		else if (c == 'l')
			set.logger = true;
		else if (c == 'p')
			set.preload = optarg;
		else
			usage();
	}
	if (optind >= argc || set.count < 1 || set.starts < 1)
		usage();
	set.program.assign(argv + optind, argv + argc);
	if (!set.asked)
		set.asked = set.client_address;
	for (const std::string &a : set.program)
		set.lingering |= a == "-t";
	return set;
}

// The service socket on the wildcard address of its family, and the
// client's, with the address it asks.
struct sockets {
	int server = -1, client = -1;
	struct sockaddr_storage to;
	socklen_t to_len = 0;
};

bool open_sockets(const settings &set, sockets &s)
{
	const bool v4 = !strcmp(set.family, "4");
	s.server = socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM, 0);
	struct sockaddr_storage ss, me;
	socklen_t len, me_len;
	int v6only = !strcmp(set.family, "6");
	if (s.server < 0 || !udp_address(v4 ? "0.0.0.0" : "::", 0, ss, len) ||
	    (!v4 && setsockopt(s.server, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) < 0) ||
	    bind(s.server, (struct sockaddr *)&ss, len) < 0 ||
	    getsockname(s.server, (struct sockaddr *)&ss, &len) < 0) {
		perror("guest_run: service socket");
		return false;
	}
	int port = ntohs(ss.ss_family == AF_INET ? ((struct sockaddr_in *)&ss)->sin_port
	                                         : ((struct sockaddr_in6 *)&ss)->sin6_port);
	if (!udp_address(set.asked, port, s.to, s.to_len) ||
	    !udp_address(set.client_address, 0, me, me_len)) {
		fprintf(stderr, "guest_run: bad address\n");
		return false;
	}
	s.client = socket(me.ss_family, SOCK_DGRAM, 0);
	if (s.client < 0 || bind(s.client, (struct sockaddr *)&me, me_len) < 0) {
		perror("guest_run: client socket");
		return false;
	}
	return true;
}

// What one start showed, for its line.
struct seen {
	std::string seccomp = "unseen", nonewprivs = "unseen";
	int replies = 0, li = -1, stratum = -1;
	long dispersion = -1;
	std::string from = "none", stamp = "none";
};

// The next numbered request.
bool ask(const sockets &s, uint32_t &next)
{
	Bytes req = numbered_request(0x23, next++);
	return sendto(s.client, req.data(), req.size(), 0, (const struct sockaddr *)&s.to,
	              s.to_len) == (ssize_t)req.size();
}

// Until the filter is on, or for 10 s.
void watch_sandbox(int pid, seen &v)
{
	std::string s, n;
	for (int i = 0; i < 1000 && sandbox_state(pid, s, n); i++) {
		v.seccomp = s;
		v.nonewprivs = n;
		if (s == "2")
			break;
		sleep_ms(10);
	}
}

// Up to count replies, each followed by the next request; each waited for
// up to 5 s, and no longer than the program runs.
void collect_replies(const settings &set, const sockets &s, int pid, bool queued, uint32_t &next,
                     seen &v)
{
	char text[INET6_ADDRSTRLEN];
	for (int i = 0; i < set.count; i++) {
		unsigned char reply[SNTP_HEADER_SIZE + 16];
		struct sockaddr_storage peer = {};
		socklen_t peer_len = sizeof peer;
		struct pollfd pfd = {s.client, POLLIN, 0};
		int ready = 0;
		for (int t = 0; t < 100 && !ready; t++) {
			std::string sc, n;
			bool gone = !sandbox_state(pid, sc, n);
			ready = poll(&pfd, 1, gone ? 0 : 50);
			if (gone)
				break;
		}
		if (ready <= 0)
			break;
		ssize_t got =
		    recvfrom(s.client, reply, sizeof reply, 0, (struct sockaddr *)&peer, &peer_len);
		if (got != SNTP_HEADER_SIZE)
			break;
		if (v.replies++ == 0) {
			v.from = same(peer, s.to) ? "asked" : udp_host(peer, text);
			v.li = reply[0] >> 6;
			v.stratum = reply[1];
			v.dispersion = (long)(unpack_ul(reply + SNTP_OFF_DISPERSION) * 1000000ull >> 16);
			double waited = unpack_ts(reply + SNTP_OFF_TRANSMIT) -
			                unpack_ts(reply + SNTP_OFF_RECEIVE);
			v.stamp = queued && waited >= set.queue_ms / 2000.0 ? "arrival" : "start";
		}
		if (i + 1 < set.count)
			ask(s, next);
	}
}

std::string status_text(const launch_result &r)
{
	if (r.timed_out)
		return "timeout";
	if (r.status == 128 + SIGSYS)
		return "sigsys";
	if (r.status > 128)
		return "signal" + std::to_string(r.status - 128);
	return std::to_string(r.status);
}

// One start of the program on the service socket, and its line.
bool run_start(const settings &set, const sockets &s, log_catcher &log, int start)
{
	const bool queued = start > 1 && set.queue_ms > 0;
	uint32_t next = (uint32_t)start << 16;
	if (queued) {
		ask(s, next);
		sleep_ms(set.queue_ms);
	}
	launch_options opt;
	opt.fd0 = s.server;
	opt.log_socket = set.logger ? log.path.c_str() : nullptr;
	opt.timeout_ms = 20000;
	launch_child child = launch_start(set.program, opt);
	if (child.pid < 0) {
		perror("guest_run: start");
		return false;
	}
	seen v;
	if (!queued) {
		watch_sandbox(child.pid, v);
		ask(s, next);
	}
	collect_replies(set, s, child.pid, queued, next, v);
	// A lingering run (-t): what it shows now, then the end a launcher
	// gives it.
	std::string sc, n;
	if (set.lingering && sandbox_state(child.pid, sc, n)) {
		if (v.seccomp == "unseen") {
			v.seccomp = sc;
			v.nonewprivs = n;
		}
		kill(child.pid, SIGTERM);
	}
	launch_result r = launch_finish(child, opt);
	int logged = 0, warned = 0;
	if (set.logger)
		for (const std::string &m : log.messages()) {
			logged++;
			warned += m.find("system-call filter") != std::string::npos;
		}
	printf("start=%d status=%s seccomp=%s nonewprivs=%s replies=%d from=%s stamp=%s li=%d "
	       "stratum=%d dispersion=%ld logged=%d warned=%d\n",
	       start, status_text(r).c_str(), v.seccomp.c_str(), v.nonewprivs.c_str(), v.replies,
	       v.from.c_str(), v.stamp.c_str(), v.li, v.stratum, v.dispersion, logged,
	       warned);
	if (!r.out.empty())
		printf("output: %s\n", r.out.c_str());
	fflush(stdout);
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	settings set = parse(argc, argv);
	sockets s;
	if (!open_sockets(set, s))
		return 2;
	log_catcher log;
	if (set.logger && !log.open_socket()) {
		perror("guest_run: logger");
		return 2;
	}
	if (set.preload) {
		setenv("LD_PRELOAD", set.preload, 1);
		setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
	}
	for (int start = 1; start <= set.starts; start++)
		if (!run_start(set, s, log, start))
			return 2;
	return 0;
}
