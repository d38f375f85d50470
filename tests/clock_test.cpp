// SPDX-License-Identifier: ISC
// The times a reply carries from the kernel: -k's arrival time as the
// receive timestamp, on sockets that stamp and that do not, and -s's clock
// state, from a preloaded fake of the kernel's answers.
#include "launch.h"
#include "sntp.h"
#include "support.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <string>
#include <vector>

namespace
{

// ---- -k: the kernel's arrival time as the receive timestamp ----

// Serves one request on an existing service socket, as a super-server does
// again and again on the same socket.
int serve_on(udp_pair &p, const std::vector<std::string> &args, unsigned char *reply,
             int pause_ms = 0)
{
	Bytes req = request(0x23);
	EXPECT_EQ(send(p.client, req.data(), req.size(), 0), (ssize_t)req.size());
	if (pause_ms)
		sleep_ms(pause_ms);
	launch_options opt;
	opt.fd0 = p.server;
	launch_result r = launch(args, opt);
	EXPECT_EQ(r.status, 0);
	return recv_within(p.client, reply, SNTP_HEADER_SIZE, 0);
}

// How the service socket stamps before the program first sees it: not at
// all (inetd, xinetd), or as systemd's Timestamping=us or =ns sets it up.
const struct {
	const char *what;
	int option; // 0: none
} socket_kinds[] = {
    {"socket that does not stamp", 0},
    {"socket with SO_TIMESTAMP", SO_TIMESTAMP},
    {"socket with SO_TIMESTAMPNS", SO_TIMESTAMPNS},
};

TEST(KernelStamp, ReceiveIsWhenTheDatagramArrived)
{
	const int pause_ms = 300; // between the datagram's arrival and the start
	for (const auto &kind : socket_kinds) {
#ifdef LAUNCH_EMULATED
		// qemu-user neither stamps a socket nor passes stamps on as the
		// kernel does: the inetd kind only, on the ioctl's path.
		if (kind.option)
			continue;
#endif
		for (bool stamp : {true, false}) {
			SCOPED_TRACE(std::string(kind.what) + (stamp ? ", -k" : ", no -k"));
			std::vector<std::string> args = {responder};
			if (stamp)
				args.push_back("-k");
			udp_pair p;
			ASSERT_TRUE(udp_pair_open(p, AF_INET6));
			if (kind.option) {
				ASSERT_TRUE(set_option(p.server, kind.option));
			}
			unsigned char r[SNTP_HEADER_SIZE];

			// On a socket that does not stamp, the first datagram has no
			// arrival time: its receive time is read when the program
			// asks, after the request came.
			if (!kind.option || !stamp) {
				double before = sntp_now();
				ASSERT_EQ(serve_on(p, args, r), SNTP_HEADER_SIZE);
				double after = sntp_now();
				EXPECT_GE(unpack_ts(r + 32), before - 0x1p-20);
				EXPECT_LE(unpack_ts(r + 32), unpack_ts(r + 40));
				EXPECT_LE(unpack_ts(r + 40), after + 0x1p-20);
			}
			// From here on the socket stamps (the program switched it on).
			// (qemu-user refuses SO_TIMESTAMPNS: there the socket never
			// stamps, and every start takes the ioctl's arrival time.)
#ifndef LAUNCH_EMULATED
			if (stamp) {
				ASSERT_TRUE(await_kernel_stamps(p));
			}
#endif
			double before = sntp_now();
			ASSERT_EQ(serve_on(p, args, r, pause_ms), SNTP_HEADER_SIZE);
			double rec = unpack_ts(r + 32), xmt = unpack_ts(r + 40);
			EXPECT_EQ(Bytes(r + 16, r + 24),
			          Bytes(r + 32, r + 40)); // reference = receive
			if (stamp) {
				EXPECT_GE(rec, before - 0x1p-20);
				EXPECT_LT(rec, before + pause_ms / 2000.0);
				EXPECT_GE(xmt - rec, pause_ms / 1000.0 - 0x1p-19);
			} else {
				EXPECT_EQ(Bytes(r + 32, r + 40), Bytes(r + 40, r + 48));
				EXPECT_GE(rec - before, pause_ms / 1000.0 - 0x1p-19);
			}
			udp_pair_close(p);
		}
	}
}

// ioctl's request is an unsigned long in glibc and an int in musl: passed
// in the C library's own type (SIOCGSTAMPNS is above INT_MAX on a 32-bit
// target with a 64-bit time_t).
template <typename R, typename A, typename B> B request_type(R (*)(A, B, ...));
typedef decltype(request_type(&ioctl)) ioctl_request;

// The time SIOCGSTAMPNS gives for fd's last datagram, or 0 where it fails.
double last_arrival(int fd)
{
	struct timespec ts;
	return ioctl(fd, (ioctl_request)SIOCGSTAMPNS, &ts) == 0 ? sntp_nstots(ts) : 0;
}

// Once asked by SIOCGSTAMPNS, a socket keeps each datagram's arrival time
// for the next ask, from when the kernel's worker has switched stamping on.
// Asks, then waits until the time given is a probe's arrival and not the
// time of the ask.
bool await_kept_arrivals(udp_pair &p)
{
	last_arrival(p.server);
	return await_arrivals(p, [](int fd, unsigned char *buf, int size, double &stamp) {
		int n = recv_within(fd, buf, size, 1000);
		stamp = last_arrival(fd);
		return n;
	});
}

// -k on the first datagram of a socket that did not stamp it (inetd's,
// xinetd's), read 300 ms after it came: the program asks the kernel when
// it came (SIOCGSTAMPNS). The kernel knows only where the socket was asked
// before. A fresh socket, never asked, kept no arrival time: after a
// receive this kernel (7.3) gives the time of the ask itself instead (and
// fails with ENOENT only before any), so the arrival cannot be known, and
// the receive timestamp must be a reading taken after the datagram was
// read, never a stale or made-up one.
TEST(KernelStamp, FirstUnstampedDatagramHasItsArrivalWhereTheKernelKeptIt)
{
	const int pause_ms = 300;
	for (bool asked_before : {false, true}) {
		SCOPED_TRACE(asked_before ? "a socket asked before: the arrival is known"
		                          : "a fresh socket: the arrival cannot be known");
		udp_pair p;
		ASSERT_TRUE(udp_pair_open(p, AF_INET6));
		if (asked_before) {
			ASSERT_TRUE(await_kept_arrivals(p));
		}
		Bytes req = request(0x23);
		double sent = sntp_now();
		ASSERT_EQ(send(p.client, req.data(), req.size(), 0), (ssize_t)req.size());
		sleep_ms(pause_ms);
		launch_options opt;
		opt.fd0 = p.server;
		launch_result r = launch({responder, "-k"}, opt);
		double after = sntp_now();
		EXPECT_EQ(r.status, 0);
		unsigned char reply[SNTP_HEADER_SIZE];
		ASSERT_EQ(recv_within(p.client, reply, sizeof reply, 0), SNTP_HEADER_SIZE);
		expect_reply(reply, req, 0x24, sent, after, true);
		double rec = unpack_ts(reply + 32), xmt = unpack_ts(reply + 40);
		if (asked_before) {
			EXPECT_GE(rec, sent - 0x1p-20);
			EXPECT_LT(rec, sent + pause_ms / 2000.0);
			EXPECT_GE(xmt - rec, pause_ms / 1000.0 - 0x1p-19);
		} else {
			EXPECT_GE(rec - sent, pause_ms / 1000.0 - 0x1p-19);
			EXPECT_LE(rec, xmt);
		}
		udp_pair_close(p);
	}
}

// With -k the transmit time is read for every reply of a batch just
// before the batch is sent, not as each reply is made. Here each reply's
// claim takes 200 us (-s, from a fake that spins): answering a full batch
// takes 25 ms, which transmit times read as each reply is made would
// spread over.
TEST(KernelStamp, AFullBatchLeavesWithOneLateTransmitTime)
{
#ifdef LAUNCH_EMULATED
	GTEST_SKIP() << "no timing under an emulator";
#endif
	fake_kernel_clock fake("0x1", "1500", false);
	setenv("FAKE_TIMEX_SPIN_US", "200", 1);
	udp_pair p;
	ASSERT_TRUE(udp_pair_open(p, AF_INET));
	// Request 0 is answered alone, 1 to 128 as one batch.
	const uint32_t count = 1 + BATCH_SIZE;
	for (uint32_t i = 0; i < count; i++) {
		Bytes req = numbered_request(0x23, i);
		ASSERT_EQ(send(p.client, req.data(), req.size(), 0), (ssize_t)req.size());
	}
	launch_options opt;
	opt.fd0 = p.server;
	launch_result r = launch({RESPONDER_DYNAMIC_PATH, "-k", "-s", "-t", "0.2"}, opt);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	double first = 0, last = 0;
	uint32_t batch = 0;
	unsigned char reply[SNTP_HEADER_SIZE];
	while (recv_within(p.client, reply, sizeof reply, 0) == SNTP_HEADER_SIZE) {
		if (unpack_ul(reply + SNTP_OFF_ORIGINATE + 4) == 0)
			continue;
		double t = unpack_ts(reply + SNTP_OFF_TRANSMIT);
		first = batch == 0 || t < first ? t : first;
		last = batch == 0 || t > last ? t : last;
		batch++;
	}
	EXPECT_EQ(batch, count - 1);
	EXPECT_LT(last - first, 0.005)
	    << "the batch's transmit times spread over " << (last - first) * 1e6 << " us";
	udp_pair_close(p);
}

// ---- -s: the kernel's clock state in the reply ----

TEST(ClockState, ReplyTellsWhatTheKernelSays)
{
	log_catcher log;
	ASSERT_TRUE(log.open_socket()) << strerror(errno);
	const struct {
		const char *what;
		const char *status, *maxerror;
		bool fail;
		unsigned char b0, stratum;
		Bytes dispersion; // [8,12) with -s
		const char *state;
	} rows[] = {
	    {"synchronised", "0x1", "1500", false, 0x24, 1, {0, 0, 0, 0x62}, "synchronised"},
	    {"maximum error just under 16 s",
	     "0x1",
	     "15999999",
	     false,
	     0x24,
	     1,
	     {0, 0x0F, 0xFF, 0xFF},
	     "synchronised"},
	    {"maximum error 16 s",
	     "0x1",
	     "16000000",
	     false,
	     0xE4,
	     16,
	     {0, 0, 0, 0},
	     "unsynchronised"},
	    {"STA_UNSYNC with a small maximum error",
	     "0x41",
	     "2000",
	     false,
	     0x24,
	     1,
	     {0, 0, 0, 0x83},
	     "synchronised"},
	    {"leap second insertion armed",
	     "0x11",
	     "1000",
	     false,
	     0x64,
	     1,
	     {0, 0, 0, 0x41},
	     "synchronised"},
	    {"leap second deletion armed",
	     "0x21",
	     "1000",
	     false,
	     0xA4,
	     1,
	     {0, 0, 0, 0x41},
	     "synchronised"},
	    {"the call fails", "0", "0", true, 0xE4, 16, {0, 0, 0, 0}, "unsynchronised"},
	};
	for (const auto &row : rows) {
		fake_kernel_clock fake(row.status, row.maxerror, row.fail);
		for (bool with_s : {true, false}) {
			SCOPED_TRACE(std::string(row.what) + (with_s ? ", -s" : ", no -s"));
			udp_pair p;
			Bytes req = request(0x23);
			ASSERT_TRUE(open_with_request(p, AF_INET, req));
			launch_options opt;
			opt.fd0 = p.server;
			opt.log_socket = log.path.c_str();
			std::vector<std::string> args = {RESPONDER_DYNAMIC_PATH, "-d", "-k"};
			if (with_s)
				args.push_back("-s");
			launch_result r = launch(args, opt);
			if (r.no_namespace)
				GTEST_SKIP() << "no private mount namespace here";
			EXPECT_EQ(r.status, 0);
			EXPECT_EQ(r.out, "");
			unsigned char reply[SNTP_HEADER_SIZE];
			ASSERT_EQ(recv_within(p.client, reply, sizeof reply, 0), SNTP_HEADER_SIZE);
			udp_pair_close(p);
			EXPECT_EQ(reply[0], with_s ? row.b0 : 0x24);
			EXPECT_EQ(reply[1], with_s ? row.stratum : 1);
			EXPECT_EQ(Bytes(reply + 8, reply + 12),
			          with_s ? row.dispersion : Bytes(4, 0));
			// The rest is the reply as usual.
			EXPECT_EQ(reply[3], 0xFA);
			EXPECT_EQ(Bytes(reply + 12, reply + 16), (Bytes{'L', 'O', 'C', 'L'}));
			EXPECT_EQ(Bytes(reply + 24, reply + 32),
			          Bytes(req.begin() + 40, req.end()));

			// The trace: the request's 13 lines, and with -s one more.
			struct sntp s;
			sntp_unpack(s, req.data());
			std::string dump = sntp_inspect(s);
			log.notes.clear();
			std::vector<std::string> got = log.messages();
			ASSERT_EQ(got.size(), 1u);
			// An unsynchronised clock is said to the logger once, as a
			// warning, with the state the trace gives.
			bool unsynchronised = with_s && std::string(row.state) == "unsynchronised";
			ASSERT_EQ(log.notes.size(), unsynchronised ? 1u : 0u);
			if (unsynchronised) {
				EXPECT_EQ(log.notes[0].compare(0, 4, "<12>"), 0) << log.notes[0];
			}
			std::string text = debug_text(got[0]);
			if (!with_s) {
				EXPECT_EQ(text, dump);
				continue;
			}
			ASSERT_EQ(text.compare(0, dump.size(), dump), 0) << text;
			std::string line = text.substr(dump.size());
			EXPECT_EQ(line.rfind(std::string("clock: ") + row.state + " (", 0), 0u)
			    << line;
			EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
		}
	}
}

// However many replies of a run say the clock is unsynchronised, the
// warning is said once, and without -d.
TEST(ClockState, UnsynchronisedIsSaidOnceARun)
{
	log_catcher log;
	ASSERT_TRUE(log.open_socket()) << strerror(errno);
	fake_kernel_clock fake("0x40", "16000000", false);
	udp_pair p;
	ASSERT_TRUE(udp_pair_open(p, AF_INET));
	const int count = 20;
	for (uint32_t n = 0; n < count; n++) {
		Bytes req = numbered_request(0x23, n);
		ASSERT_EQ(send(p.client, req.data(), req.size(), 0), (ssize_t)req.size());
	}
	launch_options opt;
	opt.fd0 = p.server;
	opt.log_socket = log.path.c_str();
	launch_result r = launch({RESPONDER_DYNAMIC_PATH, "-s", "-t", "0.2"}, opt);
	if (r.no_namespace)
		GTEST_SKIP() << "no private mount namespace here";
	EXPECT_EQ(r.status, 0);
	int unsynchronised = 0;
	unsigned char reply[SNTP_HEADER_SIZE];
	while (recv_within(p.client, reply, sizeof reply, 0) == SNTP_HEADER_SIZE)
		unsynchronised += reply[1] == 16;
	EXPECT_EQ(unsynchronised, count);
	EXPECT_TRUE(log.messages().empty());
	int warnings = 0;
	for (const std::string &m : log.notes)
		if (m.find("unsynchronised (maximum error 16000000 us, status 0x40)") !=
		    std::string::npos) {
			warnings++;
			EXPECT_EQ(m.compare(0, 4, "<12>"), 0) << m;
		}
	EXPECT_EQ(warnings, 1);
	udp_pair_close(p);
}

// -s asks the kernel only for the requests a run answers: one that -r
// refuses costs no reading. 20 requests from one client at -r 1 have 7
// replies and a kiss, the rest refused; the fake says the clock is
// synchronised for so many readings and unsynchronised after them. Seven
// synchronised: nothing in the run says unsynchronised. Six: the seventh
// reply does, and the warning, once.
TEST(ClockState, OnlyRequestsAnsweredAskTheKernel)
{
	log_catcher log;
	ASSERT_TRUE(log.open_socket()) << strerror(errno);
	const struct {
		const char *synced; // readings
		int unsynchronised; // replies that say so
	} rows[] = {{"7", 0}, {"6", 1}};
	for (const auto &row : rows) {
		SCOPED_TRACE(std::string(row.synced) + " readings synchronised");
		fake_kernel_clock fake("0x1", "1500", false);
		setenv("FAKE_TIMEX_SYNCED_CALLS", row.synced, 1);
		udp_pair p;
		ASSERT_TRUE(udp_pair_open(p, AF_INET));
		for (uint32_t n = 0; n < 20; n++) {
			Bytes req = numbered_request(0x23, n);
			ASSERT_EQ(send(p.client, req.data(), req.size(), 0), (ssize_t)req.size());
		}
		launch_options opt;
		opt.fd0 = p.server;
		opt.log_socket = log.path.c_str();
		launch_result r =
		    launch({RESPONDER_DYNAMIC_PATH, "-s", "-t", "0.2", "-r", "1"}, opt);
		if (r.no_namespace)
			GTEST_SKIP() << "no private mount namespace here";
		EXPECT_EQ(r.status, 0);
		int synchronised = 0, unsynchronised = 0, kisses = 0;
		unsigned char reply[SNTP_HEADER_SIZE];
		while (recv_within(p.client, reply, sizeof reply, 0) == SNTP_HEADER_SIZE)
			(reply[1] == 0 ? kisses : reply[1] == 16 ? unsynchronised : synchronised)++;
		EXPECT_EQ(kisses, 1);
		EXPECT_EQ(synchronised + unsynchronised, 7);
		EXPECT_EQ(unsynchronised, row.unsynchronised);
		log.messages(); // the client limited, said once
		int warnings = 0;
		for (const std::string &m : log.notes)
			warnings += m.find(": the kernel says the clock is unsynchronised") !=
			            std::string::npos;
		EXPECT_EQ(warnings, row.unsynchronised);
		log.notes.clear();
		udp_pair_close(p);
	}
}

} // namespace
