// End-to-end tests of the real isdn-sampler binary with a FIFO standing in for /dev/isdninfo.
#include "e2e_harness.h"
#include "isdn_device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class IsdnSampler : public SamplerTest {
      protected:
	int device = -1; // the test's end of the stand-in

	IsdnSampler() { program = ISDN_SAMPLER_PATH; }
	void SetUp() override
	{
		SamplerTest::SetUp();
		if (IsSkipped())
			return;
		make_device("fifo");
	}
	void TearDown() override
	{
		make_device("missing");
		SamplerTest::TearDown();
	}
	// Put a FIFO, a folder or nothing at /dev/isdninfo.
	void make_device(const std::string &kind)
	{
		std::string path = f.dev + "/isdninfo";
		if (device != -1)
			close(device);
		device = -1;
		unlink(path.c_str());
		rmdir(path.c_str());
		if (kind == "directory") {
			ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
		}
		if (kind != "fifo")
			return;
		ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
		// Both ends held here, so the program's open does not wait for a writer.
		device = open(path.c_str(), O_RDWR | O_NONBLOCK);
		ASSERT_NE(device, -1);
	}
	void deliver(const std::string &text)
	{
		ASSERT_EQ(write(device, text.data(), text.size()), (ssize_t)text.size());
	}
	// Line 2 of the next record, and that the rest of it is the known one.
	std::string next_states()
	{
		std::string record;
		if (!read_record(&run, 3000, &record)) {
			ADD_FAILURE() << "no record";
			return "(none)";
		}
		std::vector<std::string> lines = split_lines(record);
		EXPECT_TRUE(lines.size() == 5u && lines[0].find(" 312 845 0 997") != std::string::npos) << record;
		size_t line2 = record.find('\n') + 1;
		size_t body = record.find('\n', line2) + 1;
		EXPECT_EQ(record.substr(body), std::string(worked_body) + "#\n");
		return record.substr(line2, body - line2 - 1);
	}
};

const std::string worked_block = format_isdn_block(
    make_isdn_block({ { 0, 0, 0 }, { 1, 1, 0 }, { 2, 12, 1 } }, { { 0, "1" } }));

TEST_F(IsdnSampler, ChannelStatesFollowTheDevice)
{
	start({ "1" });
	EXPECT_EQ(next_states(), "") << "before any block";
	deliver(worked_block);
	EXPECT_EQ(next_states(), "ippp0:ONLINE ippp1:OFFLINE ippp12:TRYING ");
	EXPECT_EQ(next_states(), "ippp0:ONLINE ippp1:OFFLINE ippp12:TRYING ") << "nothing new";
	// Half a block changes nothing until the other half comes.
	std::string idle = format_isdn_block(make_isdn_block({ { 0, 0, 0 } }));
	deliver(idle.substr(0, 300));
	EXPECT_EQ(next_states(), "ippp0:ONLINE ippp1:OFFLINE ippp12:TRYING ");
	deliver(idle.substr(300));
	EXPECT_EQ(next_states(), "ippp0:OFFLINE ");
	EXPECT_TRUE(read_log(&f).empty());
}

TEST_F(IsdnSampler, BlockReadyAtStartShowsInTheFirstRecord)
{
	deliver(worked_block + worked_block.substr(0, 100));
	start({ "3600" });
	EXPECT_EQ(next_states(), "ippp0:ONLINE ippp1:OFFLINE ippp12:TRYING ");
}

TEST_F(IsdnSampler, DeviceThatClosesKeepsTheLastStates)
{
	deliver(worked_block);
	start({ "1" });
	EXPECT_EQ(next_states(), "ippp0:ONLINE ippp1:OFFLINE ippp12:TRYING ");
	close(device); // the last writer goes: reads now see end of file
	device = -1;
	EXPECT_EQ(next_states(), "ippp0:ONLINE ippp1:OFFLINE ippp12:TRYING ");
	EXPECT_EQ(next_states(), "ippp0:ONLINE ippp1:OFFLINE ippp12:TRYING ");
	EXPECT_TRUE(read_log(&f).empty());
}

TEST_F(IsdnSampler, LongTextWithoutNewlineWithinTheBound)
{
	// The text waits for its newlines; it becomes line 1 of the block that follows.
	deliver(worked_block);
	start({ "1" });
	EXPECT_EQ(next_states(), "ippp0:ONLINE ippp1:OFFLINE ippp12:TRYING ");
	deliver(std::string(60000, 'x'));
	EXPECT_EQ(next_states(), "ippp0:ONLINE ippp1:OFFLINE ippp12:TRYING ");
	deliver(format_isdn_block(make_isdn_block({ { 0, 5, 0 } })));
	EXPECT_EQ(next_states(), "ippp5:OFFLINE ");
	EXPECT_TRUE(read_log(&f).empty());
}

TEST_F(IsdnSampler, DeviceFailures)
{
	std::string garbled = from_line(worked_block, 2) + worked_block;
	struct Row {
		const char *name;
		const char *setup; // what stands at /dev/isdninfo: "fifo", "missing" or "directory"
		std::string delivery;
		int records; // before the failure
		int status;
		std::string warning;
	} rows[] = {
		{ "device missing", "missing", "", 0, 1, "Unable to open /dev/isdninfo. (No such file or directory)." },
		{ "device unreadable", "directory", "", 0, 2, "Unable to read from /dev/isdninfo. (Is a directory)." },
		{ "garbled block at start", "fifo", garbled, 0, 2,
		    "Out of sync while reading from isdninfo. (" + as_quoted(from_line(garbled, 3)) + ")." },
		{ "garbled block later", "fifo", garbled, 1, 2,
		    "Out of sync while reading from isdninfo. (" + as_quoted(from_line(garbled, 3)) + ")." },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		make_device(row.setup);
		if (row.records == 0 && !row.delivery.empty())
			deliver(row.delivery);
		start({ "1" });
		for (int i = 0; i < row.records; i++)
			EXPECT_EQ(next_states(), "");
		if (row.records > 0)
			deliver(row.delivery);
		expect_failure_exit(row.status, row.warning);
	}
}

TEST_F(IsdnSampler, StatisticsFailuresAsInNetSampler)
{
	struct Row {
		const char *name;
		const char *path;
		const char *warning;
	} rows[] = {
		{ "table missing", "/net/dev", "Unable to open /proc/net/dev. (No such file or directory)." },
		{ "statistics missing", "/stat", "Unable to open /proc/stat. (No such file or directory)." },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		unlink((f.proc + row.path).c_str());
		deliver(worked_block);
		start({});
		expect_failure_exit(1, row.warning);
		write_worked_example();
	}
}

}
