// SPDX-License-Identifier: ISC
// Test and benchmark harness: loopback UDP sockets and a launcher that starts
// a program the way a super-server does, with a socket as descriptor 0.
#ifndef LAUNCH_H
#define LAUNCH_H

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <string>
#include <vector>

// A bound "service" socket and a client socket connected to it.
struct udp_pair {
	int server = -1;
	int client = -1;
	int family = 0;
};

// Binds both on loopback (127.0.0.1 or ::1) at kernel-chosen ports.
bool udp_pair_open(udp_pair &p, int family);
void udp_pair_close(udp_pair &p);

struct launch_options {
	int fd0 = -1;                     // becomes descriptor 0; -1 leaves it closed
	const char *log_socket = nullptr; // if set, the child's /dev/log is this socket
	int timeout_ms = 5000;            // the child is killed after this
	int rlimit_resource = -1;         // if set, this limit is lowered to rlimit_value
	rlim_t rlimit_value = 0;
};

struct launch_result {
	int status = -1; // exit status, or 128 + signal
	bool timed_out = false;
	bool no_namespace = false; // log capture was asked for and is not allowed here
	std::string out;           // what the child wrote on descriptors 1 and 2
};

launch_result launch(const std::vector<std::string> &argv, const launch_options &opt);

// The same in two steps, for a test that talks to the child while it runs:
// launch_start returns at once, launch_finish collects it as launch does.
struct launch_child {
	int pid = -1;
	int out = -1;
	long long deadline_ms = 0;
};
launch_child launch_start(const std::vector<std::string> &argv, const launch_options &opt);
launch_result launch_finish(launch_child &child, const launch_options &opt);

// Waits up to timeout_ms for a datagram; returns its length, or -1.
int recv_within(int fd, unsigned char *buf, int size, int timeout_ms);

// The numeric address text (IPv4 or IPv6, or IPv6%DEVICE for a link's
// scope) with port, into ss and len; false if it is neither, or the device
// is unknown.
bool udp_address(const char *text, int port, struct sockaddr_storage &ss, socklen_t &len);
// The address of ss as text, without port or scope ("?" for neither family).
const char *udp_host(const struct sockaddr_storage &ss, char (&text)[INET6_ADDRSTRLEN]);

// The monotonic clock, in milliseconds.
long long monotonic_ms();

// A destination unreachable of the given code about a 48-byte datagram
// from 127.0.0.1:from to 127.0.0.2:to, as a router on the way would send
// it, sent to 127.0.0.1 from raw (a raw ICMP socket: root, in a namespace
// of the caller's own). A service socket on 127.0.0.1:from that queues
// reports (IP_RECVERR) finds it on its error queue.
bool forge_unreachable(int raw, uint16_t from, uint16_t to, unsigned char code);

#endif
