// SPDX-License-Identifier: ISC
// The command line: what it asks for, and what is said of a wrong one. A
// launcher's mistake is said where someone reads it (standard error, where
// that is no socket, and the logger), and never to a client.
#include "responder.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

// Writes text as one line on descriptor fd.
static void write_line(int fd, const char *text)
{
	char line[256];
	int len = snprintf(line, sizeof line, "%s\n", text);
	if (len > 0) {
		size_t n = (size_t)len < sizeof line ? (size_t)len : sizeof line - 1;
		ssize_t ignored = write(fd, line, n);
		(void)ignored;
	}
}

// A misconfiguration: said to the logger at LOG_ERR and, where standard
// error is not a socket (a terminal, the journal), there too. A value in
// it is the launcher's text: the line is kept printable.
void complain(const char *format, ...)
{
	char text[160];
	va_list ap;
	va_start(ap, format);
	int len = vsnprintf(text, sizeof text, format, ap);
	va_end(ap);
	if (len < 0)
		return;
	for (char *p = text; *p; p++)
		if ((unsigned char)*p < 0x20 || (unsigned char)*p == 0x7F)
			*p = '?';
	log_message(LOG_ERR, "%s", text);
	if (!net_is_socket(2))
		write_line(2, text);
}

// Says text on descriptor fd (standard output or error) where a person
// reads it; where fd is a socket (the service socket, under a
// super-server), nothing but replies may go there: to the logger instead.
static void tell(int fd, int priority, const char *text)
{
	if (net_is_socket(fd))
		log_message(priority, "%s", text);
	else
		write_line(fd, text);
}

// -t's and -r's values: digits with an optional decimal fraction, above 0
// and at most max. Parsed by hand: strtod would link locale code into the
// program.
static bool parse_decimal(const char *text, double max, double &value)
{
	double v = 0;
	int digits = 0;
	const char *p = text;
	for (; *p >= '0' && *p <= '9'; p++, digits++) {
		v = v * 10 + (*p - '0');
		if (v > max)
			return false;
	}
	if (*p == '.') {
		double scale = 0.1;
		for (p++; *p >= '0' && *p <= '9'; p++, digits++, scale *= 0.1)
			v += (*p - '0') * scale;
	}
	if (*p != '\0' || digits == 0 || !(v > 0) || v > max)
		return false;
	value = v;
	return true;
}

// A launcher configured wrongly: says so to the logger and on standard error
// (the journal under systemd) and exits 2. The waiting datagram is read
// first, or a wait-mode super-server would start the program again for it
// at once, thousands of times a second. value is the option's bad value, or
// null for -r without -t.
[[noreturn]] static void config_error(int option, const char *value)
{
	net_drop(0);
	if (option == 'K')
#ifdef SNTP_NTS
		complain("-K needs a value: the NTS key file");
#else
		complain("-K needs NTS, which this build of sntp-responder lacks: build it with "
		         "cmake -DSNTP_NTS=ON");
#endif
	else if (option == 't')
		complain("bad value \"%.40s\" for -t: want seconds, above 0 and at most %d", value,
		         (int)LINGER_MAX);
	else if (value)
		complain("bad value \"%.40s\" for -r: want replies a second, at least %.6f and at "
		         "most %d",
		         value, RATE_MIN, (int)RATE_MAX);
	else
		complain("-r needs -t: a run that answers one request has no rate to keep");
	_exit(2);
}

constexpr char OPTIONS[] = "+dhK:kr:st:V";
#ifdef SNTP_NTS
constexpr char USAGE[] = "usage: sntp-responder [-dhksV] [-K key] [-t seconds [-r rate]]";
#else
constexpr char USAGE[] = "usage: sntp-responder [-dhksV] [-t seconds [-r rate]]";
#endif

// Walks the options as getopt will, before it does: --help and --version
// become -h and -V (the only long options), and the result says whether
// getopt will meet an option it does not know.
static bool walk_options(int argc, char **argv)
{
	static char help[] = "-h", version[] = "-V";
	bool unknown = false;
	for (int i = 1; i < argc && argv[i][0] == '-' && argv[i][1]; i++) {
		if (strcmp(argv[i], "--") == 0)
			break;
		if (strcmp(argv[i], "--help") == 0) {
			argv[i] = help;
			continue;
		}
		if (strcmp(argv[i], "--version") == 0) {
			argv[i] = version;
			continue;
		}
		for (const char *p = argv[i] + 1; *p; p++) {
			const char *known = *p == ':' || *p == '+' ? nullptr : strchr(OPTIONS, *p);
			unknown |= !known;
			// An option's value is the rest of the word, or the next word.
			if (known && known[1] == ':') {
				i += p[1] == '\0';
				break;
			}
		}
	}
	return unknown;
}

// Unknown options are complained about by getopt, to the logger too, and
// otherwise ignored, as are operands: a launcher's extra words must not
// cost the service. Options end at the first operand under every C
// library ("+": glibc's getopt would reorder them). -h and -V say what they
// say and exit, descriptor 0 untouched.
struct options parse_options(int argc, char **argv)
{
	struct options opt = {};
	// Where standard error is a socket, getopt's complaint would go to a
	// client: the logger has it alone.
	if (walk_options(argc, argv) && net_is_socket(2))
		opterr = 0;
	int c;
	while ((c = getopt(argc, argv, OPTIONS)) != -1) {
		if (c == 'V' || c == 'h') {
			tell(1, LOG_INFO, c == 'V' ? "sntp-responder " SNTP_VERSION : USAGE);
			_exit(0);
		}
		if (c == 'd')
			opt.debug = true;
		else if (c == 'k')
			opt.kernel_stamp = true;
		else if (c == 's')
			opt.clock_state = true;
		else if (c == 't' && !parse_decimal(optarg, LINGER_MAX, opt.linger))
			config_error(c, optarg);
		else if (c == 'r' &&
		         (!parse_decimal(optarg, RATE_MAX, opt.rate) || opt.rate < RATE_MIN))
			config_error(c, optarg);
		else if (c == 'K')
#ifdef SNTP_NTS
			opt.key_file = optarg;
#else
			config_error(c, optarg);
#endif
		else if (c == '?' && (optopt == 't' || optopt == 'r' || optopt == 'K'))
			config_error(optopt, ""); // last, with no value
		else if (c == '?')
			log_message(LOG_WARNING, "invalid option -- '%c', ignored; %s",
			            optopt > 0x20 && optopt < 0x7F ? optopt : '?', USAGE);
	}
	opt.lingering = opt.linger > 0;
	if (opt.rate > 0 && !opt.lingering)
		config_error('r', nullptr);
	return opt;
}
