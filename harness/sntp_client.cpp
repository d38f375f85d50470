// SPDX-License-Identifier: ISC
// sntp_client: a small SNTP client for the launcher tests and benchmarks.
//   sntp_client ADDRESS PORT COUNT [TIMEOUT_MS]
//     sends COUNT requests one after another, each waiting up to TIMEOUT_MS
//     (default 1000) for its reply; prints "sent N answered A wellformed W
//     seconds S median_us M", M the median round trip of the answered ones,
//     and exits 0 when every request got a well-formed reply.
//   sntp_client --free-port 4|6
//     prints a UDP port on loopback that is free right now.
//   sntp_client --show ADDRESS PORT
//     sends one request and prints the reply's bytes in hex (exit 1: none).
#include "launch.h"
#include "sntp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace
{

double monotonic()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// A reply is well formed when it answers this very request as a server.
bool well_formed(const unsigned char *reply, int n, const unsigned char *req)
{
	return n == SNTP_HEADER_SIZE && (reply[0] & 7) == SNTP_MODE_SERVER &&
	       (reply[0] >> 3 & 7) == (req[0] >> 3 & 7) && reply[1] == 1 &&
	       memcmp(reply + 12, "LOCL", 4) == 0 &&
	       memcmp(reply + SNTP_OFF_ORIGINATE, req + SNTP_OFF_TRANSMIT, 8) == 0 &&
	       unpack_ul(reply + SNTP_OFF_TRANSMIT) != 0;
}

int free_port(int family)
{
	int fd = socket(family, SOCK_DGRAM, 0);
	struct sockaddr_storage ss;
	socklen_t len;
	if (fd < 0 || !udp_address(family == AF_INET ? "127.0.0.1" : "::1", 0, ss, len) ||
	    bind(fd, (struct sockaddr *)&ss, len) < 0 ||
	    getsockname(fd, (struct sockaddr *)&ss, &len) < 0)
		return 1;
	int port = family == AF_INET ? ntohs(((struct sockaddr_in *)&ss)->sin_port)
	                             : ntohs(((struct sockaddr_in6 *)&ss)->sin6_port);
	printf("%d\n", port);
	close(fd);
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc == 3 && strcmp(argv[1], "--free-port") == 0)
		return free_port(strcmp(argv[2], "6") == 0 ? AF_INET6 : AF_INET);
	bool show = argc == 4 && strcmp(argv[1], "--show") == 0;
	if (show)
		argv++; // ADDRESS PORT, and one request
	if (argc < 4 && !show) {
		fprintf(stderr, "usage: sntp_client ADDRESS PORT COUNT [TIMEOUT_MS]\n");
		return 2;
	}
	struct sockaddr_storage ss;
	socklen_t len;
	if (!udp_address(argv[1], atoi(argv[2]), ss, len)) {
		fprintf(stderr, "sntp_client: bad address %s\n", argv[1]);
		return 2;
	}
	long count = show ? 1 : atol(argv[3]);
	int timeout_ms = !show && argc > 4 ? atoi(argv[4]) : 1000;
	int fd = socket(ss.ss_family, SOCK_DGRAM, 0);
	if (fd < 0 || connect(fd, (struct sockaddr *)&ss, len) < 0) {
		perror("sntp_client: socket");
		return 2;
	}

	long answered = 0, good = 0;
	std::vector<double> trips;
	double start = monotonic();
	for (long i = 0; i < count; i++) {
		unsigned char req[SNTP_HEADER_SIZE] = {0x23};
		pack_ts(req + SNTP_OFF_TRANSMIT, sntp_now());
		pack_ul(req + SNTP_OFF_TRANSMIT + 4, (uint32_t)i); // unique per request
		if (send(fd, req, sizeof req, 0) < 0)
			continue;
		// Wait for this request's reply; a late reply to an earlier one is skipped.
		double sent_at = monotonic();
		double deadline = sent_at + timeout_ms / 1000.0;
		for (;;) {
			int left = (int)((deadline - monotonic()) * 1000.0);
			struct pollfd pfd = {fd, POLLIN, 0};
			if (left <= 0 || poll(&pfd, 1, left) <= 0)
				break;
			unsigned char reply[SNTP_HEADER_SIZE + 16];
			ssize_t n = recv(fd, reply, sizeof reply, 0);
			// An error (a port not yet bound refuses) is no answer: wait on.
			if (n < 0 ||
			    (n >= SNTP_HEADER_SIZE &&
			     memcmp(reply + SNTP_OFF_ORIGINATE, req + SNTP_OFF_TRANSMIT, 8) != 0))
				continue;
			answered++;
			good += well_formed(reply, (int)n, req);
			if (show) {
				for (ssize_t b = 0; b < n; b++)
					printf("%02x%s", reply[b], b + 1 < n ? " " : "\n");
				return 0;
			}
			trips.push_back((monotonic() - sent_at) * 1e6);
			break;
		}
	}
	double elapsed = monotonic() - start;
	double median = 0;
	if (!trips.empty()) {
		std::nth_element(trips.begin(), trips.begin() + (long)trips.size() / 2,
		                 trips.end());
		median = trips[trips.size() / 2];
	}
	if (show)
		return 1;
	printf("sent %ld answered %ld wellformed %ld seconds %.6f median_us %.1f\n", count,
	       answered, good, elapsed, median);
	return good == count ? 0 : 1;
}
