// SPDX-License-Identifier: ISC
// sntp-responder's own interfaces: the options every file reads, and what
// each file of the program offers the others. The message library is sntp.h.
//
// One datagram's way through: net.cpp receives it (its sender, the
// address it was sent to, its arrival time); main.cpp decides its outcome
// in order (reply.cpp's verdict, clients.cpp's admission, the claim);
// log.cpp traces it; reply.cpp writes every byte of the reply, its
// transmit time last, just before net.cpp sends it.
#ifndef RESPONDER_H
#define RESPONDER_H

#include "sntp.h"
#ifdef SNTP_NTS
#include "nts.h"
#endif

#include <netinet/in.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <time.h>

// -t's and -r's bounds. -r's smallest value is a reply in 11.6 days: its
// bucket takes 8e6 s to refill, the kiss interval, which the table's
// ticks hold with room to spare.
constexpr double LINGER_MAX = 3600.0;
constexpr double RATE_MIN = 0.000001;
constexpr double RATE_MAX = 10000.0;

// What the command line asked for: built once by main, read-only after.
struct options {
	bool debug;        // -d: a trace of every datagram to the system logger
	bool kernel_stamp; // -k: the kernel's arrival time as the receive timestamp
	bool clock_state;  // -s: leap, stratum and dispersion as the kernel sees the clock
	bool lingering;    // -t given: batches until the socket is quiet
	double linger;     // -t: seconds to wait for one more datagram
	double rate;       // -r: replies a second per client; 0: no limit
#ifdef SNTP_NTS
	const char *key_file; // -K: the NTS master keys; null: no NTS
#endif
};

// ---- options.cpp: the command line ----

// The options argv gives; -h, -V and a configuration error end the process.
struct options parse_options(int argc, char **argv);
// A misconfiguration, format and what follows as printf takes them: said
// as one printable line to the logger at LOG_ERR and, where standard error
// is not a socket, there too.
void complain(const char *format, ...) __attribute__((format(printf, 1, 2)));

// ---- clock.cpp: clock readings and the kernel's view of the clock ----

// What the kernel says of the clock (-s), read without changing it.
struct kernel_clock {
	int error;       // adjtimex's errno; 0: it answered
	long maxerror;   // its maximum error, in microseconds
	unsigned status; // its STA_* bits
};

// The wall clock as an NTP time value, or SNTP_NO_TIME.
double clock_now();
// The monotonic clock in milliseconds, as cheaply as the kernel keeps it.
uint64_t clock_ms();
// The kernel's clock state.
struct kernel_clock clock_kernel();

// ---- reply.cpp: the reply rules ----

// What every reply claims of the server.
constexpr int REPLY_STRATUM = 1;
constexpr int REPLY_PRECISION = -6; // 2^-6 s, about 15.6 ms

enum verdict {
	ANSWER,     // a request: it gets a reply
	TOO_SHORT,  // fewer than 48 bytes: a reply would amplify traffic
	IS_A_REPLY, // server or symmetric passive mode: answering could loop
};

// What a reply says of the server's clock, and who it is, as its header
// carries it.
struct claim {
	int li;
	int stratum;
	uint32_t dispersion; // seconds in 16.16 fixed point
	unsigned char identifier[4];
};
// A primary source in good standing: no leap warning, stratum 1, no dispersion.
constexpr struct claim CLAIM_PRIMARY = {0, REPLY_STRATUM, 0, {'L', 'O', 'C', 'L'}};
// A RATE kiss-o'-death: no time to take from it.
constexpr struct claim CLAIM_KISS = {SNTP_LEAP_ALARM, 0, 0, {'R', 'A', 'T', 'E'}};

// Whether the n bytes received at buf get a reply.
enum verdict reply_verdict(const unsigned char *buf, size_t n);
// What a reply claims of a clock in the kernel's state k.
struct claim reply_claim(const struct kernel_clock &k);
// Whether claim c says the clock is not synchronised.
bool reply_unsynchronised(const struct claim &c);
// Writes the reply to the request at buf (one judged ANSWER, or kissed)
// over it, byte by byte in place, the request's transmit timestamp
// becoming the originate as it came: received is when it arrived, now the
// transmit time.
void reply_make(unsigned char *buf, const struct claim &claim, double received, double now);

// ---- main.cpp decides each datagram's outcome ----

// Whether clients.cpp lets a datagram through.
enum admission {
	ADMIT,     // answered as usual
	THROTTLED, // no reply: under overload, its sender asks more than its share
	LIMITED,   // no reply: its sender is over -r's rate, and was kissed lately
	KISS,      // a RATE kiss-o'-death instead of the reply: over -r's rate
};

// Everything decided of one datagram, in order; nothing later changes it.
struct outcome {
	enum verdict verdict;
	enum admission admission;
	bool asked_kernel;   // -s: kernel holds what the kernel said
	bool unsynchronised; // and the claim says the clock is not synchronised
	struct kernel_clock kernel;
	struct claim claim; // what the reply, or the kiss, claims
#ifdef SNTP_NTS
	enum nts_check nts; // -K: plain, authentic, a NAK, or nothing
#endif
};

// Whether the outcome sends anything: a reply, or a kiss.
inline bool outcome_sends(const struct outcome &o)
{
#ifdef SNTP_NTS
	if (o.nts == NTS_DROP)
		return false;
#endif
	return o.admission == KISS || (o.verdict == ANSWER && o.admission == ADMIT);
}

// ---- net.cpp: datagrams in and out of the service socket ----

// Datagrams read and answered per system call while lingering.
constexpr int BATCH = 128;
// Room for an arrival time (the three of SO_TIMESTAMPING included, should
// a launcher have set it), the destination address in both forms and,
// while lingering, the kernel's count of datagrams it dropped.
constexpr size_t CONTROL_SIZE =
    CMSG_SPACE(3 * sizeof(struct timespec)) + CMSG_SPACE(sizeof(struct in_pktinfo)) +
    CMSG_SPACE(sizeof(struct in6_pktinfo)) + CMSG_SPACE(sizeof(uint32_t));
// Room for the reply's source address.
constexpr size_t SOURCE_SIZE = CMSG_SPACE(sizeof(struct in6_pktinfo));

// Bytes of a datagram read: the header alone, or in an NTS build one
// with extension fields.
#ifdef SNTP_NTS
constexpr size_t SLOT_BYTES = NTS_DATAGRAM_MAX;
#else
constexpr size_t SLOT_BYTES = SNTP_HEADER_SIZE;
#endif

// One datagram and its reply, with what came with it.
struct slot {
	unsigned char buf[SLOT_BYTES]; // the request, then the reply
	size_t len;                          // bytes the datagram had
	struct sockaddr_storage peer;        // the sender, where the reply goes
	socklen_t peer_len;
	double arrival;         // -k: when it arrived; else, or unknown, SNTP_NO_TIME
	size_t source_len;      // bytes of source in use; 0: the kernel picks
	bool source_guessed;    // source is the destination, unvouched by the kernel
	unsigned client;        // its reading among the batch's, in the table of clients
	struct outcome outcome; // what is done with it
	bool sent;              // its reply, or kiss, went out
	alignas(struct cmsghdr) unsigned char control[CONTROL_SIZE];
	alignas(struct cmsghdr) unsigned char source[SOURCE_SIZE]; // the reply's source address
#ifdef SNTP_NTS
	struct nts_request nts; // its NTS fields and the keys its cookie held
#endif
};

// Slots and the message headers that point into them. Page-aligned, and
// ordered so that what a batch of one touches shares the first page.
struct alignas(4096) batch {
	struct iovec iov[BATCH];
	struct mmsghdr in[BATCH];
	struct slot slot[BATCH];
	struct mmsghdr out[BATCH]; // the replies of a batch, compacted
	uint32_t
	    drops; // the kernel's count of datagrams dropped at the full queue, as the latest told
};

enum net_kind {
	NET_UDP,       // the service socket
	NET_NO_SOCKET, // a terminal, a file, a pipe, nothing
	NET_OTHER,     // a socket, but not one that carries requests
};
enum net_wait {
	NET_READY,   // a datagram waits
	NET_IDLE,    // none came in the window
	NET_SHUT,    // the socket was shut down for reading, or gives nothing
	NET_STOPPED, // a signal came (SIGTERM): the run is to end
};

// What kind of descriptor s is.
enum net_kind net_kind(int s);
// Sets s up for the run: each datagram's destination, so that its reply
// goes out from the address asked; with -k its arrival time, from the
// first datagram on; and while lingering a queue deep enough to ride out a
// flood while its senders are sorted out, and the count of datagrams the
// kernel drops there.
void net_start(int s, const struct options &opt);
// Receives up to count datagrams into b's first slots (the first of a run
// alone, waiting for it; the others without waiting), each with its
// sender, destination and arrival time, and b's drops brought up to what
// they say. Returns how many, or -1 when the
// receive failed; shut is set when the socket shows itself shut down.
// Reports on earlier replies are dropped on the way.
int net_receive(int s, struct batch &b, int count, bool &shut);
// Waits up to window for the next datagram, dropping the reports on
// earlier replies that come meanwhile; mask: the signals blocked while
// it waits.
enum net_wait net_await(int s, const struct timespec &window, const sigset_t &mask);
// Reads and drops the datagram waiting on s, if one is.
void net_drop(int s);
// Whether descriptor fd is a socket (where standard output or error is the
// service socket, nothing but replies may go there).
bool net_is_socket(int fd);
// How full s's receive queue is, from 0 to 1 (1 when it cannot tell).
double net_queue_fill(int s);
// How many datagrams the kernel has dropped at s's full queue, ever.
uint32_t net_drops(int s);
// Room for a socket's name: "[ffff:...:ffff%4294967295]:65535".
constexpr size_t NET_NAME_SIZE = 64;
// Names s by its local address and port, "0.0.0.0:123" or "[::]:123".
void net_name(int s, char *text, size_t size);
// Sends the replies in the slots listed in which[0..count), in one system
// call where nothing fails; a reply that cannot go is skipped. Each slot's
// sent says whether its reply went out. wait: the send may wait for room
// (a one-shot run). Returns how many failed.
int net_send(int s, struct batch &b, const int *which, int count, bool wait);

// ---- who.cpp: who a client is ----

// A client's key: an IPv4 client's is these 4 bytes, then its address; an
// IPv6 /64's, its first 8 bytes; an address that is a client by itself,
// these 2, then 6 bytes of a hash of it and its interface. No /64 starts
// so (ff00::/8 is multicast), so none of them meet.
constexpr unsigned char CLIENT_V4_KEY[4] = {0xff, 0xff, 0xff, 0xff};
constexpr unsigned char CLIENT_WHOLE_KEY[2] = {0xff, 0xfe};
// Room for a client as text: an address, "/64" or an interface.
constexpr size_t CLIENT_TEXT_SIZE = INET6_ADDRSTRLEN + 16;

// The key of the client that sent from peer (hash_key: the run's, for the
// addresses that are clients by themselves).
uint64_t client_key(const struct sockaddr_storage &peer, const uint64_t hash_key[2]);
// The client that sent from peer as the notices name it, in text: its
// IPv4 address, its /64 ("2001:db8:1::/64"), or its whole address
// ("fe80::1%2").
const char *client_text(const struct sockaddr_storage &peer, char (&text)[CLIENT_TEXT_SIZE]);

// ---- clients.cpp: fair service and -r's limit, for a lingering run ----

// Seeds the hash and takes the memory of what follows, all of it, once per
// lingering run (a one-shot run touches none of it): up to 2 MiB.
void clients_start(const struct options &opt);
// Weighs each sender of the batch's got slots by its recent rate and
// counts it. Whether the program is falling behind is read from a full
// batch alone: how full s's queue is after it, and whether b's drops (how
// many the kernel has dropped) grew.
void clients_batch(int s, struct batch &b, int got);
// Whether slot's datagram is answered: under overload, by its sender's
// recent rate, lightest first; then -r's bucket. Only a request (a
// datagram with the verdict ANSWER) takes from -r's bucket or can be
// kissed: anything else is answered by nobody, and refused here only when
// its sender is throttled.
enum admission clients_admit(const struct slot &sl, bool request);
// How many distinct clients the run has heard, each once; about is set
// where the count is an estimate (more clients than the count holds
// exactly).
unsigned long clients_heard(bool &about);

// ---- siphash.cpp ----

// SipHash-1-3 of the words at in, under key; and of the 8 bytes of in.
uint64_t siphash(const uint64_t key[2], const uint64_t *in, size_t words);
uint64_t siphash8(const uint64_t key[2], uint64_t in);

// ---- log.cpp: the system logger ----

// Connects to the logger for the rest of the run (a sandboxed run opens no
// socket); returns the descriptor, or -1. Without it each message connects.
int log_open();
// One message to the logger at priority, facility user: format and what
// follows, as printf takes them.
void log_message(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Holds the messages that follow until log_flush, which sends them within
// a bounded wait: a batch's trace goes out after its replies.
void log_hold();
void log_flush();
// Lines that could not reach the logger in the run.
unsigned long log_lines_lost();
// The kernel's view of the clock as o holds it, as the trace and the -s
// warning give it: "(maximum error 16000000 us, status 0x40)", in a static
// buffer valid until the next call.
const char *log_clock_state(const struct outcome &o);
// The trace of a datagram that was not refused: the request as it came
// (decoded here, once), and what its outcome holds.
void log_trace(const struct slot &sl, const struct outcome &o);

// ---- sandbox.cpp: the program's own sandbox ----

// No new privileges, then a system-call filter allowing what a run with
// opt makes (log_fd: the logger's socket, or -1). False, with why set,
// where the kernel or an emulator has no filter for it.
bool sandbox_enter(const struct options &opt, int log_fd, const char **why);

#ifdef SNTP_NTS
// ---- ntsserve.cpp: NTS (-K) ----

// Reads the key file at path once; a file that cannot be used ends the
// run, exit status 2.
void nts_serve_start(const char *path);
// Judges slot's datagram once its outcome is decided: an admitted request
// with NTS fields is authentic, gets a NAK or nothing; the outcome says so.
void nts_serve_decide(struct slot &sl);
// Writes the NTS part of slot's reply after its header; returns the
// reply's length (the header's alone for a plain request).
size_t nts_serve_reply(struct slot &sl);
#endif

#endif
