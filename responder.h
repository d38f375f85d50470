// SPDX-License-Identifier: ISC
// sntp-responder's own interfaces: the options every file reads, and what
// each file of the program offers the others. The message library is sntp.h.
#ifndef RESPONDER_H
#define RESPONDER_H

#include "sntp.h"

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <time.h>

// What the command line asked for: built once by main, read-only after.
struct options {
	bool debug;        // -d: a trace of every datagram to the system logger
	bool kernel_stamp; // -k: the kernel's arrival time as the receive timestamp
	bool clock_state;  // -s: leap, stratum and dispersion as the kernel sees the clock
	double linger;     // -t: seconds to wait for one more datagram; 0 answers one
	double rate;       // -r: replies a second per client address; 0: no limit
};

// ---- reply.cpp: the reply rules ----

// What every reply claims of the server.
constexpr int REPLY_STRATUM = 1;
constexpr int REPLY_PRECISION = -6; // 2^-6 s, about 15.6 ms
constexpr unsigned char REPLY_IDENTIFIER[4] = {'L', 'O', 'C', 'L'};

enum verdict {
	ANSWER,     // a request: it gets a reply
	TOO_SHORT,  // fewer than 48 bytes: a reply would amplify traffic
	IS_A_REPLY, // server or symmetric passive mode: answering could loop
};

// What the reply says of the server's clock.
struct claim {
	int li;
	int stratum;
	double dispersion;
};
// A primary source in good standing: no leap warning, stratum 1, no dispersion.
constexpr struct claim CLAIM_PRIMARY = {0, REPLY_STRATUM, 0.0};

// Whether the n bytes received at buf get a reply.
enum verdict reply_verdict(const unsigned char *buf, size_t n);
// Turns the request at buf (one judged ANSWER) into its reply, in place:
// received is when it arrived, now the transmit time.
void reply_make(unsigned char *buf, const struct claim &claim, double received, double now);
// Sets the transmit time of the reply at buf, taken just before the send.
void reply_set_transmit(unsigned char *buf, double now);
// Turns the request at buf into a RATE kiss-o'-death: no time to take, the
// originate copied so that the client knows it is meant.
void reply_kiss(unsigned char *buf, double now);

// ---- clock.cpp: clock readings and the kernel's view of the clock ----

// The wall clock as an NTP time value, or SNTP_NO_TIME.
double clock_now();
// The monotonic clock in milliseconds, as cheaply as the kernel keeps it.
uint64_t clock_ms();
// The kernel's clock state as a claim; why gets one line for the trace.
struct claim clock_kernel_claim(char *why, size_t size);

// ---- log.cpp: the system logger ----

// Connects to the logger for the rest of the run (a sandboxed run opens no
// socket); returns the descriptor, or -1. Without it each message connects.
int log_open();
// One message to the logger at priority, facility user.
void log_message(int priority, const char *text);
// Holds the messages that follow until log_flush, which sends them within
// a bounded wait: a batch's trace goes out after its replies.
void log_hold();
void log_flush();
// The trace of a request: its dump and a line of what the reply claims.
void log_trace(const char *dump, const char *why);

// ---- net.cpp: datagrams in and out of the service socket ----

// Datagrams read and answered per system call while lingering.
constexpr int BATCH = 128;
// Room for an arrival time (the three of SO_TIMESTAMPING included, should
// a launcher have set it) and the destination address in both forms.
constexpr size_t CONTROL_SIZE = CMSG_SPACE(3 * sizeof(struct timespec)) +
                                CMSG_SPACE(sizeof(struct in_pktinfo)) +
                                CMSG_SPACE(sizeof(struct in6_pktinfo));
// Room for the reply's source address.
constexpr size_t SOURCE_SIZE = CMSG_SPACE(sizeof(struct in6_pktinfo));

// One datagram and its reply, with what came with it.
struct slot {
	unsigned char buf[SNTP_HEADER_SIZE]; // the request, then the reply
	size_t len;                          // bytes the datagram had
	struct sockaddr_storage peer;        // the sender, where the reply goes
	socklen_t peer_len;                  // 0: no sender (the socket was shut down)
	double arrival;                      // when it arrived, or SNTP_NO_TIME
	size_t source_len;                   // bytes of source in use; 0: the kernel picks
	bool source_guessed;                 // source is the destination, unvouched by the kernel
	unsigned client;                     // the sender's entry in the table of clients
	alignas(struct cmsghdr) unsigned char control[CONTROL_SIZE];
	alignas(struct cmsghdr) unsigned char source[SOURCE_SIZE]; // the reply's source address
};

// Slots and the message headers that point into them. Page-aligned, and
// ordered so that what a batch of one touches shares the first page.
struct alignas(4096) batch {
	struct iovec iov[BATCH];
	struct mmsghdr in[BATCH];
	struct slot slot[BATCH];
	struct mmsghdr out[BATCH]; // the replies of a batch, compacted
};

// Whether s is a UDP socket, the only kind that carries requests.
bool net_is_udp(int s);
// Asks s to tell each datagram's destination address, so that its reply
// goes out from the address the client asked.
void net_ask_destination(int s);
// Asks for each datagram's arrival time (-k), from the first one on.
void net_ask_arrival();
// Receives up to count datagrams into b's first slots, each with its
// sender, its destination and, once asked, its arrival time; returns how
// many, or -1 with errno set. Reports on earlier replies are skipped.
int net_receive(int s, struct batch &b, int count, int flags);
// Drops the socket's reports on earlier replies (with IP_RECVERR set).
void net_drain_errors(int s);
// Asks for a receive queue deep enough to ride out a flood while its
// senders are sorted out (the kernel caps it at net.core.rmem_max).
void net_deepen_queue(int s);
// How full s's receive queue is, from 0 to 1 (1 when it cannot tell).
double net_queue_fill(int s);
// Sends the replies in the slots listed in which[0..count); a reply that
// cannot go is skipped. Returns how many failed.
int net_send(int s, struct batch &b, const int *which, int count, int flags);

// ---- clients.cpp: fair service and -r's limit, for a lingering run ----

// -r's smallest value, a reply in 11.6 days: its bucket takes 8e6 s to
// refill, the kiss interval, which the table's ticks hold with room to
// spare. A smaller one is refused at the start.
constexpr double CLIENTS_MIN_RATE = 0.000001;

enum admission {
	ADMIT,  // answered as usual
	REFUSE, // no reply
	KISS,   // a RATE kiss-o'-death instead of the reply
};

// Seeds the table's hash and takes its memory, once per run.
void clients_start(const struct options &opt);
// Finds each sender of the batch's got slots in the table, counts the
// datagrams in its load and, when the program is not keeping up, marks
// those above their share as throttled; fill is how full the queue was
// after a full batch (0 after any other).
void clients_batch(struct batch &b, int got, double fill);
// Whether slot's datagram is answered; can_kiss is false when it is not a
// request, so that a kiss could only be a reply to a reply.
enum admission clients_admit(const struct slot &sl, bool can_kiss);

// ---- siphash.cpp ----

// SipHash-1-3 of the 8 bytes of in, under key.
uint64_t siphash8(const uint64_t key[2], uint64_t in);

// ---- sandbox.cpp: the program's own sandbox ----

// No new privileges, then a system-call filter allowing what a run with
// opt makes (log_fd: the logger's socket, or -1). False, with why set,
// where the kernel or an emulator has no filter for it.
bool sandbox_enter(const struct options &opt, int log_fd, const char **why);

#endif
