// isdn-sampler: net-sampler's record, with the ISDN channel states of /dev/isdninfo on line 2.
#include "isdn_status.h"

#include <fcntl.h>
#include <unistd.h>

// Exit statuses: a statistics or start-up failure, and a status device failure.
enum { EXIT_SAMPLING = 1, EXIT_ISDN = 2 };

static const char isdninfo_path[] = "/dev/isdninfo";

static const char usage[] = "usage: isdn-sampler [interval]\n"
			    "       isdn-sampler -h | --help | -V | --version\n"
			    "Write one record of the CPU counters, the ISDN channel states of\n"
			    "/dev/isdninfo and the network interface table to standard output, then\n"
			    "one more every interval seconds (1 by default). The interval is read as a\n"
			    "decimal number: leading blanks and a sign are accepted, text after the\n"
			    "digits is ignored, and 0, a negative number or text without digits mean 1.\n"
			    "Failures are warnings in the system log.\n";

// Start-up failures end in EXIT_SAMPLING, the device's among them; EXIT_ISDN is kept for a failure
// of parse_isdn_status inside the loop.
int
main(int argc, char **argv)
{
	Sampler s;
	IsdnStatus isdn;

	invocation_name = argv[0];
	// -1 means go on to sample; anything else is the exit status.
	int answered = answer_command(argc, argv, "isdn-sampler", usage);
	if (answered != -1)
		return answered;
	s.interval = parse_interval(argc, argv);
	if (start_sampler(s.interval) == -1)
		return EXIT_SAMPLING;

	int fd = open(isdninfo_path, O_RDONLY);
	if (fd == -1) {
		report_warning("Unable to open %s. (%m).", isdninfo_path);
		return EXIT_SAMPLING;
	}
	// parse_isdn_status reads until the device has no more and takes EAGAIN as the end; a blocking
	// read would hold up the records there.
	if (fcntl(fd, F_SETFL, O_NONBLOCK) == -1) {
		report_warning("Unable to set %s non-blocking. (%m).", isdninfo_path);
		return EXIT_SAMPLING;
	}
	if (create_sampler(&s) == -1) {
		report_warning("Unable to allocate buffers. (%m).");
		return EXIT_SAMPLING;
	}
	if (create_isdn_status(&isdn) == -1) {
		report_warning("Unable to allocate buffers. (%m).");
		release_sampler(&s);
		return EXIT_SAMPLING;
	}

	int status;
	for (;;) {
		// The device is drained first, so the record shows the newest states; without a new block
		// the table keeps the earlier ones.
		if (parse_isdn_status(fd, &isdn) == -1) {
			status = EXIT_ISDN;
			break;
		}
		if (sample_statistics(&s, isdn.states) == -1) {
			status = EXIT_SAMPLING;
			break;
		}
		sleep((unsigned)s.interval);
	}

	// Both failures of the loop come here, so the buffers are released in one place.
	release_text_buffer(&isdn.status_text);
	release_sampler(&s);
	return status;
}
