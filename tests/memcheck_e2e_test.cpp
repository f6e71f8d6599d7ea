// Both samplers under valgrind memcheck: a few records, then a failure exit, and no memory error.
#include "e2e_harness.h"
#include "isdn_device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A memory error or definite leak turns the exit status into 99, which differs from the 1 or 2 the
// tests expect. Memory still reachable at exit is not counted.
const std::vector<std::string> memcheck = {
	"valgrind",
	"-q",
	"--error-exitcode=99",
	"--leak-check=full",
	"--errors-for-leak-kinds=definite",
	"--show-leak-kinds=definite",
	"--track-origins=yes",
	"--track-fds=no",
};

class Memcheck : public SamplerTest {
      protected:
	void SetUp() override
	{
#ifdef SAMPLER_SANITIZED
		GTEST_SKIP() << "valgrind does not run sanitizer-built programs";
#endif
		// Checked before the base SetUp(). Where the end-to-end tests are required, a missing
		// valgrind fails the test instead of skipping it.
		if (system("valgrind --version >/dev/null 2>&1") != 0) {
			if (e2e_required())
				FAIL() << "valgrind is required here";
			GTEST_SKIP() << "valgrind is not installed";
		}
		SamplerTest::SetUp();
	}
	void start_checked(const std::vector<std::string> &args)
	{
		RunOptions options;
		options.wrapper = memcheck;
		start(args, options);
	}
	// Wait for the exit and check valgrind found nothing (it reports on stderr).
	void expect_clean_exit(int expected)
	{
		int status = wait_exit(&run, 20000);
		// Death by a signal fails too, and the program's stderr is printed to show valgrind's
		// report.
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == expected) << "status " << status << "\n"
										  << run.errors;
	}
};

TEST_F(Memcheck, NetSampler)
{
	program = NET_SAMPLER_PATH;
	start_checked({ "1" });
	std::string record;
	// The first record gets a longer wait because programs start slowly under valgrind.
	ASSERT_TRUE(read_record(&run, 15000, &record)) << run.errors;
	ASSERT_TRUE(read_record(&run, 5000, &record)) << run.errors;
	EXPECT_EQ(record.substr(record.find('\n') + 1), std::string("\n") + worked_body + "#\n");
	// The next sample cannot open the file, which forces the failure exit.
	unlink((f.proc + "/stat").c_str());
	expect_clean_exit(1);
}

TEST_F(Memcheck, IsdnSampler)
{
	program = ISDN_SAMPLER_PATH;
	std::string path = f.dev + "/isdninfo";
	ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
	// Opened for reading and writing, so the open succeeds before the sampler reads and a writer
	// stays present.
	int device = open(path.c_str(), O_RDWR | O_NONBLOCK);
	std::string block = format_isdn_block(make_isdn_block({ { 0, 0, 1 } }, { { 3, "1" } }));
	ASSERT_EQ(write(device, block.data(), block.size()), (ssize_t)block.size());

	start_checked({ "1" });
	std::string record;
	ASSERT_TRUE(read_record(&run, 15000, &record)) << run.errors;
	EXPECT_NE(record.find("\nippp0:TRYING ippp3:ONLINE \n"), std::string::npos) << record;
	ASSERT_TRUE(read_record(&run, 5000, &record)) << run.errors;
	// A block short of its first line puts the parser out of sync, hence exit status 2.
	std::string garbled = from_line(block, 2) + block;
	ASSERT_EQ(write(device, garbled.data(), garbled.size()), (ssize_t)garbled.size());
	expect_clean_exit(2);
	close(device);
}

}
