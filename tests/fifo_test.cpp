// The programs on FIFOs: the encoder writes its stream front to back and the decoder
// reads it front to back, so either end may be a named pipe and the bytes are those
// of files; a cut stream through a FIFO ends with the cut file's error.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/test_support.h"
#include "tools/sample_generator.h"

namespace {

class Fifo : public Scratch_Dir {
protected:
    std::string make_fifo(const std::string& name)
    {
        const std::string fifo = path(name);
        EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        return fifo;
    }
    // Runs a shell command line; the programs' paths come in as $1 and $2.
    Program_Result shell(const std::string& command)
    {
        return run_program("/bin/sh", {"-c", command, "sh", ENC420_PATH, DEC420_PATH}, 60);
    }
};

TEST_F(Fifo, EncoderWritesTheSameStreamToAFifo)
{
    const std::string input = path("in.yuv");
    ASSERT_TRUE(write_sample_file({48, 64, 40, swell::Chroma_Layout::yuv420, 3}, input.c_str()));
    ASSERT_EQ(run_program(ENC420_PATH, {input, path("file.bin"), "48", "64", "3", "0.7"}).status, 0);
    const std::string fifo = make_fifo("out.fifo");
    const Program_Result run =
        shell("cat '" + fifo + "' > '" + path("fifo.bin") + "' & \"$1\" '" + input + "' '" + fifo + "' 48 64 3 0.7; wait");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(path("fifo.bin")), read_file(path("file.bin")));
}

TEST_F(Fifo, DecoderReadsAFifoAtEveryRate)
{
    const std::string input = path("in.yuv");
    ASSERT_TRUE(write_sample_file({48, 64, 48, swell::Chroma_Layout::yuv420, 3}, input.c_str()));
    const std::string stream = path("s.bin");
    ASSERT_EQ(run_program(ENC420_PATH, {input, stream, "48", "64", "3", "0.7"}).status, 0);
    const std::vector<uint8_t> bytes = read_file(stream);
    const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(bytes.size() * 2 / 3));
    write_file(path("cut.bin"), cut);
    struct Case {
        const char* file;
        const char* rate;
    };
    for (const Case& c : {Case{"s.bin", "0.7"}, Case{"s.bin", "0.2"}, Case{"cut.bin", "0.7"}, Case{"cut.bin", "0.2"}}) {
        SCOPED_TRACE(std::string(c.file) + " at " + c.rate);
        const Program_Result from_file = run_program(DEC420_PATH, {path(c.file), path("file.yuv"), c.rate});
        const std::string fifo = make_fifo("in.fifo");
        const Program_Result from_fifo = shell("cat '" + path(c.file) + "' > '" + fifo + "' & \"$2\" '" + fifo + "' '" +
                                               path("fifo.yuv") + "' " + c.rate + "; status=$?; wait; exit $status");
        EXPECT_EQ(from_fifo.status, from_file.status);
        EXPECT_EQ(from_fifo.out, from_file.out);
        EXPECT_EQ(from_fifo.err, from_file.err);
        EXPECT_EQ(read_file(path("fifo.yuv")), read_file(path("file.yuv")));
        std::remove(fifo.c_str());
    }
}

}  // namespace
