// SPDX-License-Identifier: ISC
// oneshot PROGRAM [ARGS...]: sends one client request to a loopback socket,
// runs PROGRAM with that socket as descriptor 0, prints what came back.
#include "launch.h"
#include "sntp.h"

#include <stdio.h>
#include <string.h>

int main(int argc, char **argv)
{
	if (argc < 2) {
		fprintf(stderr, "usage: oneshot PROGRAM [ARGS...]\n");
		return 2;
	}
	udp_pair p;
	if (!udp_pair_open(p, AF_INET)) {
		perror("oneshot: socket");
		return 2;
	}
	unsigned char req[SNTP_HEADER_SIZE] = {0x23};
	pack_ts(req + SNTP_OFF_TRANSMIT, sntp_now());
	if (send(p.client, req, sizeof req, 0) < 0) {
		perror("oneshot: send");
		return 2;
	}
	launch_options opt;
	opt.fd0 = p.server;
	opt.timeout_ms = 60000;
	launch_result r = launch(std::vector<std::string>(argv + 1, argv + argc), opt);
	unsigned char reply[SNTP_HEADER_SIZE * 2];
	int n = recv_within(p.client, reply, sizeof reply, 0);
	fputs(r.out.c_str(), stdout);
	printf("status %d, reply of %d bytes:", r.status, n);
	for (int i = 0; i < n; i++)
		printf(" %02x", reply[i]);
	printf("\n");
	return r.status == 0 && n == SNTP_HEADER_SIZE ? 0 : 1;
}
