// Fuzz target: the whole request path. Each input is one datagram, sent over
// loopback to a service socket that respond() then answers, once without
// and once with -k; the reply (or its absence) is checked from the client.
#include <stdint.h>
#include <stdlib.h>

// The program's own source, so its static request handler can be called.
int sntp_responder_main(int argc, char **argv);
#define main sntp_responder_main
#include "../../responder.cpp"
#undef main

#include <arpa/inet.h>

static int service = -1, client = -1;

static void open_sockets()
{
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof sin;
	service = socket(AF_INET, SOCK_DGRAM, 0);
	client = socket(AF_INET, SOCK_DGRAM, 0);
	if (service < 0 || client < 0 || bind(service, (struct sockaddr *)&sin, len) < 0 ||
	    getsockname(service, (struct sockaddr *)&sin, &len) < 0 ||
	    connect(client, (struct sockaddr *)&sin, len) < 0)
		abort();
}

static void check_reply(const uint8_t *req, size_t size, bool stamped)
{
	unsigned char r[SNTP_HEADER_SIZE + 1];
	ssize_t n = recv(client, r, sizeof r, MSG_DONTWAIT);
	int mode = size ? req[0] & 7 : 0;
	if (size < SNTP_HEADER_SIZE || mode == SNTP_MODE_SYMMETRIC_PASSIVE ||
	    mode == SNTP_MODE_SERVER) {
		if (n != -1)
			abort();
		return;
	}
	int want_mode = mode == SNTP_MODE_CLIENT ? SNTP_MODE_SERVER : SNTP_MODE_SYMMETRIC_PASSIVE;
	if (n != SNTP_HEADER_SIZE || r[0] != ((req[0] & 0x38) | want_mode) || r[1] != 1 ||
	    r[2] != req[2] || r[3] != 0xFA || memcmp(r + 12, "LOCL", 4) != 0 ||
	    memcmp(r + 24, req + 40, 8) != 0 || memcmp(r + 16, r + 32, 8) != 0 ||
	    (!stamped && memcmp(r + 32, r + 40, 8) != 0) || unpack_ul(r + 40) == 0)
		abort();
	for (int i = 4; i < 12; i++)
		if (r[i] != 0)
			abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 1500)
		return -1;
	if (service < 0)
		open_sockets();
	for (int stamped = 0; stamped < 2; stamped++) {
		debug = 0;
		kernel_stamp = stamped;
		if (send(client, data, size, 0) != (ssize_t)size || respond(service) != 0)
			abort();
		check_reply(data, size, stamped);
	}
	return 0;
}
