// Cut, damaged and hostile inputs to both programs. Whatever it is given, every run
// must end within its time limit, either with a clean decode of every frame its header
// claims or with one of the program's own framed errors: never with a signal, a
// sanitizer report, stray text or a hang.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "core/numeric.h"
#include "core/stream_format.h"
#include "decoder/arithmetic_decoder.h"
#include "encoder/arithmetic_encoder.h"
#include "tests/layout_programs.h"
#include "tests/test_support.h"
#include "tools/sample_generator.h"

using namespace swell;

namespace {

// Seconds per run, generous for the sanitizer build: a hang fails instead of blocking.
constexpr int TIME_LIMIT = 30;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool UNDER_ASAN = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool UNDER_ASAN = true;
#else
constexpr bool UNDER_ASAN = false;
#endif
#else
constexpr bool UNDER_ASAN = false;
#endif

// Every way the decoder may stop on a bad input.
const char* const DECODER_ERRORS[] = {
    "compressed file is too short",
    "corrupt stream: GOP block outside the file",
    "corrupt stream: GOP block shorter than 1 byte",
    "corrupt stream: GOP block shorter than its header",
    "corrupt stream: invalid encoded rate",
    "request rate is less or equal to 0",
    "request rate larger than encoded rate.",
    "invalid Image_BW dimension",
    "Invalid number of Image_BW bytes",
    "Decoder end of file reached",
    "read error",
    "write error",
    "insufficient memory",
};

const char* const OUTSIDE = "corrupt stream: GOP block outside the file";
const char* const TOO_SHORT_BLOCK = "corrupt stream: GOP block shorter than 1 byte";
const char* const HEADERLESS_BLOCK = "corrupt stream: GOP block shorter than its header";
const char* const INVALID_RATE = "corrupt stream: invalid encoded rate";
const char* const CLEAN = "";  // as an expected outcome: the run must decode every frame

// What block 0 of a file claims, read as the decoder reads it.
struct Claim {
    int32_t rows, cols, gop_count;
};

std::optional<Claim> claimed_header(const std::vector<uint8_t>& bytes)
{
    if (bytes.size() < 5) return std::nullopt;
    Arithmetic_Decoder decoder;
    decoder.past_end_limit = INT32_MAX;
    start_window(decoder, bytes.data(), static_cast<int64_t>(bytes.size()), true, 5);
    start_decoder(decoder);
    Claim claim;
    claim.rows = 4 * decode_bits(decoder, SIZE_FIELD_BITS) + 4;
    claim.cols = 4 * decode_bits(decoder, SIZE_FIELD_BITS) + 4;
    claim.gop_count = decode_bits(decoder, SIZE_FIELD_BITS) + 1;
    return claim;
}

std::string progress_lines(int32_t count)
{
    std::string lines;
    for (int32_t g = 0; g < count; ++g) lines += "Decoding GOP " + std::to_string(g) + "...\n";
    return lines;
}

// The verdict on one decoder run. expected: nullptr accepts a clean decode or any
// decoder error, CLEAN demands a clean decode, anything else exactly that error. A
// clean decode prints one progress line per claimed GOP and writes every claimed frame.
testing::AssertionResult decoder_verdict(const std::string& label, const Program_Result& run,
                                         const std::string& output, Chroma_Layout layout,
                                         const std::optional<Claim>& claim, const char* expected = nullptr)
{
    const auto failure = [&]() {
        return testing::AssertionFailure() << label << ": status " << run.status << ", stdout "
                                           << testing::PrintToString(run.out.substr(0, 300)) << ", stderr "
                                           << testing::PrintToString(run.err.substr(0, 2000)) << ": ";
    };
    if (run.timed_out) return failure() << "still running after " << TIME_LIMIT << " s";
    // Standard output only ever holds the progress lines of the GOPs begun.
    const auto lines = std::count(run.out.begin(), run.out.end(), '\n');
    if (run.out != progress_lines(static_cast<int32_t>(lines))) return failure() << "stray text on stdout";

    if (run.status == 0) {
        if (expected != nullptr && *expected != '\0') return failure() << "expected the error \"" << expected << "\"";
        if (!run.err.empty()) return failure() << "text on stderr";
        if (!claim) return testing::AssertionSuccess();
        if (lines != claim->gop_count) return failure() << "expected " << claim->gop_count << " progress lines";
        std::error_code error;
        const uintmax_t size = std::filesystem::file_size(output, error);
        const uintmax_t wanted =
            static_cast<uintmax_t>(claim->gop_count) * 16 * frame_bytes(layout, claim->rows, claim->cols);
        if (error || size != wanted)
            return failure() << "output holds " << (error ? 0 : size) << " bytes, not " << wanted << " ("
                             << claim->gop_count << " GOPs of " << claim->rows << "x" << claim->cols << ")";
        return testing::AssertionSuccess();
    }
    if (run.status != 1) return failure() << "neither a clean end nor a fatal error";
    const char* message = nullptr;
    for (const char* known : DECODER_ERRORS) {
        if (run.err == framed_error(known)) message = known;
    }
    if (message == nullptr) return failure() << "not a report of the decoder's";
    if (expected != nullptr && *expected == '\0') return failure() << "expected a clean decode";
    if (expected != nullptr && std::strcmp(message, expected) != 0)
        return failure() << "expected the error \"" << expected << "\"";
    return testing::AssertionSuccess();
}

std::vector<uint8_t> with_rate(std::vector<uint8_t> bytes, float rate)
{
    std::memcpy(&bytes[1], &rate, sizeof rate);  // little-endian binary32, as the stream holds it
    return bytes;
}

// The valid stream every decoder case starts from: 32x32 luma, 2 GOPs, 306-byte budget.
constexpr int32_t ROWS = 32, COLS = 32, GOPS = 2;
const char* const RATE = "0.15";
const char* const LOWER_RATE = "0.05";

// Runs each test with both layouts' programs; a sweep over cut lengths adds its
// starting length to the layout.
class Hardening_Base : public Scratch_Dir {
protected:
    virtual Chroma_Layout layout() const = 0;
    const char* encoder() const { return programs_for(layout()).encoder; }
    const char* decoder() const { return programs_for(layout()).decoder; }

    // Encodes a generated clip of the test size with this layout's encoder.
    std::vector<uint8_t> encode_sample(const char* rate)
    {
        const std::string input = path("in.yuv");
        EXPECT_TRUE(write_sample_file({ROWS, COLS, 16 * GOPS, layout(), 7}, input.c_str()));
        const Program_Result run = run_program(
            encoder(), {input, stream_path(), std::to_string(ROWS), std::to_string(COLS), std::to_string(GOPS), rate},
            TIME_LIMIT);
        EXPECT_EQ(run.status, 0) << run.err;
        return read_file(stream_path());
    }

    // Decodes bytes as a stream file and returns the run, output removed beforehand.
    Program_Result decode(const std::vector<uint8_t>& bytes, const char* rate)
    {
        write_file(stream_path(), bytes);
        std::remove(output_path().c_str());
        return run_program(decoder(), {stream_path(), output_path(), rate}, TIME_LIMIT);
    }

    testing::AssertionResult verdict(const std::string& label, const Program_Result& run,
                                     const std::optional<Claim>& claim, const char* expected = nullptr) const
    {
        return decoder_verdict(label, run, output_path(), layout(), claim, expected);
    }

    // After one run has hung the rest of the sweep is skipped, so that a decoder that
    // hangs on everything costs one time limit, not one per case.
    void check_decode(const std::string& label, const std::vector<uint8_t>& bytes, const char* rate,
                      const char* expected = nullptr)
    {
        if (hung_) return;
        const Program_Result run = decode(bytes, rate);
        hung_ = run.timed_out;
        EXPECT_TRUE(verdict(label, run, claimed_header(bytes), expected));
    }

    std::string stream_path() const { return path("stream.bin"); }
    std::string output_path() const { return path("out.yuv"); }

private:
    bool hung_ = false;
};

class Hardening : public Hardening_Base, public testing::WithParamInterface<Chroma_Layout> {
protected:
    Chroma_Layout layout() const override { return GetParam(); }
};

// Every cut of the file, in four interleaved parts so that they run side by side.
class TruncatedStream : public Hardening_Base,
                        public testing::WithParamInterface<std::tuple<Chroma_Layout, size_t>> {
protected:
    Chroma_Layout layout() const override { return std::get<0>(GetParam()); }
};

TEST_P(TruncatedStream, EndsCleanOrReportsTheCut)
{
    const std::vector<uint8_t> full = encode_sample(RATE);
    ASSERT_GT(full.size(), 400u);
    for (size_t length = std::get<1>(GetParam()); length <= full.size(); length += 4) {
        const std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<long>(length));
        // Under 5 bytes there is no patch byte and rate; from 16 on the header is whole
        // and claims 2 blocks of 306 + overshoot bytes that do not both fit before the tail.
        const char* expected = length < 5                ? "compressed file is too short"
                               : length == full.size()   ? CLEAN
                               : length < 16             ? nullptr
                               : length < full.size() - 2 ? OUTSIDE
                                                         : nullptr;
        check_decode("cut to " + std::to_string(length) + " bytes", cut, RATE, expected);
        if (length % 20 < 4)
            check_decode("cut to " + std::to_string(length) + " bytes, lower rate", cut, LOWER_RATE,
                         length == full.size() ? CLEAN : expected);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryLength, TruncatedStream,
                         testing::Combine(testing::ValuesIn(BOTH_LAYOUTS), testing::Values(size_t{0}, size_t{1}, size_t{2}, size_t{3})),
                         [](const testing::TestParamInfo<std::tuple<Chroma_Layout, size_t>>& info) {
                             return layout_name(std::get<0>(info.param)) + "_from_" +
                                    std::to_string(std::get<1>(info.param));
                         });

TEST_P(Hardening, DamagedStreamsEndAlikeAtEveryThreadCount)
{
    // A 4-GOP stream, so that several GOPs are in flight at once.
    const std::string input = path("in.yuv");
    ASSERT_TRUE(write_sample_file({ROWS, COLS, 64, layout(), 5}, input.c_str()));
    ASSERT_EQ(run_program(encoder(), {input, stream_path(), "32", "32", "4", RATE}, TIME_LIMIT).status, 0);
    const std::vector<uint8_t> original = read_file(stream_path());
    std::vector<std::vector<uint8_t>> damaged;
    for (const size_t length : {original.size() / 3, original.size() / 2, original.size() * 3 / 4, original.size() - 1})
        damaged.emplace_back(original.begin(), original.begin() + static_cast<long>(length));
    for (const size_t offset : {size_t{0}, size_t{7}, original.size() / 4, original.size() / 2, original.size() - 20}) {
        damaged.push_back(original);
        damaged.back()[offset] ^= 0xA5;
    }
    for (size_t i = 0; i < damaged.size(); ++i) {
        for (const char* rate : {RATE, LOWER_RATE}) {
            write_file(stream_path(), damaged[i]);
            std::optional<Program_Result> first;
            std::vector<uint8_t> first_output;
            for (const char* threads : {"1", "3", "8"}) {
                SCOPED_TRACE(testing::Message() << "damaged stream " << i << " at " << rate << ", " << threads
                                                << " threads");
                std::remove(output_path().c_str());
                const Program_Result run =
                    run_program(decoder(), {"--threads", threads, stream_path(), output_path(), rate}, TIME_LIMIT);
                const std::vector<uint8_t> output = file_exists(output_path()) ? read_file(output_path()) : std::vector<uint8_t>{};
                if (!first) {
                    first = run;
                    first_output = output;
                    continue;
                }
                EXPECT_EQ(run.status, first->status);
                EXPECT_EQ(run.out, first->out);
                EXPECT_EQ(run.err, first->err);
                EXPECT_EQ(output, first_output);
            }
        }
    }
}

TEST_P(Hardening, BitFlipsInTheStreamHeader)
{
    // The patch byte, the rate and the coded header fields, with the first GOP header.
    const std::vector<uint8_t> original = encode_sample(RATE);
    for (size_t offset = 0; offset < 16; ++offset) {
        for (int bit = 0; bit < 8; ++bit) {
            std::vector<uint8_t> bytes = original;
            bytes[offset] ^= static_cast<uint8_t>(1 << bit);
            const std::string label = "bit " + std::to_string(bit) + " of byte " + std::to_string(offset) + " flipped";
            // A negative rate (the sign bit, bit 7 of byte 4) is never valid.
            check_decode(label, bytes, RATE, offset == 4 && bit == 7 ? INVALID_RATE : nullptr);
        }
    }
}

TEST_P(Hardening, BitFlipsAcrossBothBlocks)
{
    const std::vector<uint8_t> original = encode_sample(RATE);
    const size_t samples = 40;
    for (size_t i = 0; i < samples; ++i) {
        const size_t offset = 16 + i * (original.size() - 18) / samples;
        std::vector<uint8_t> bytes = original;
        bytes[offset] ^= static_cast<uint8_t>(1 << (i % 8));
        check_decode("bit " + std::to_string(i % 8) + " of byte " + std::to_string(offset) + " flipped", bytes, RATE);
    }
}

TEST_P(Hardening, PatchBytesThatPointAnywhere)
{
    // At 0.05 the budget is 101 bytes, under the patch byte's reach of 128 below it.
    const char* const rate = "0.05";
    const int64_t budget = gop_budget_for(ROWS, COLS, std::stof(rate));
    ASSERT_EQ(budget, 101);
    const std::vector<uint8_t> original = encode_sample(rate);
    const size_t last_block = static_cast<size_t>(budget + original[0] - PATCH_BIAS);
    ASSERT_LT(last_block + 2, original.size());
    // A patch byte of 255 claims 228 bytes, more than the whole file.
    ASSERT_LT(original.size(), static_cast<size_t>(budget + MAX_OVERSHOOT));
    struct Patch_Case {
        const char* label;
        bool last;  // the last block's patch byte, else block 0's
        uint8_t patch;
        const char* expected;
    };
    // Block 0 is never shorter than 17 bytes, any other block than 8: a patch byte
    // of PATCH_BIAS - 101 + n says n bytes.
    const Patch_Case cases[] = {
        {"block 0 ends before it starts", false, 0x00, TOO_SHORT_BLOCK},
        {"block 0 is 0 bytes long", false, PATCH_BIAS - 101, TOO_SHORT_BLOCK},
        {"block 0 is 1 byte long", false, PATCH_BIAS - 100, HEADERLESS_BLOCK},
        {"block 0 is 16 bytes long", false, PATCH_BIAS - 101 + 16, HEADERLESS_BLOCK},
        {"block 0 is 17 bytes long", false, PATCH_BIAS - 101 + 17, nullptr},
        {"block 0 ends past the end of the file", false, 0xFF, OUTSIDE},
        {"last block ends before it starts", true, 0x00, TOO_SHORT_BLOCK},
        {"last block is 0 bytes long", true, PATCH_BIAS - 101, TOO_SHORT_BLOCK},
        {"last block is 1 byte long", true, PATCH_BIAS - 100, HEADERLESS_BLOCK},
        {"last block is 7 bytes long", true, PATCH_BIAS - 101 + 7, HEADERLESS_BLOCK},
        {"last block is 8 bytes long", true, PATCH_BIAS - 101 + 8, nullptr},
        {"last block ends past the end of the file", true, 0xFF, OUTSIDE},
    };
    for (const Patch_Case& c : cases) {
        std::vector<uint8_t> bytes = original;
        bytes[c.last ? last_block : 0] = c.patch;
        check_decode(c.label, bytes, rate, c.expected);
        check_decode(std::string(c.label) + ", lower rate", bytes, "0.02", c.expected);
    }
}

TEST_P(Hardening, StoredRatesTheEncoderNeverWrites)
{
    const std::vector<uint8_t> original = encode_sample(RATE);
    struct Rate_Case {
        const char* label;
        float stored;
        const char* requested;
        const char* expected;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // 2 x 32 x 32 x 2^20 - 1 is the largest budget there is; the next float up is too large.
    const Rate_Case cases[] = {
        {"NaN", nan, RATE, INVALID_RATE},
        {"NaN, requested 0", nan, "0", INVALID_RATE},
        {"+inf", inf, RATE, INVALID_RATE},
        {"-inf", -inf, RATE, INVALID_RATE},
        {"0", 0.0f, RATE, INVALID_RATE},
        {"0, requested 0", 0.0f, "0", INVALID_RATE},
        {"-0", -0.0f, RATE, INVALID_RATE},
        {"-1", -1.0f, RATE, INVALID_RATE},
        {"1e30", 1e30f, RATE, INVALID_RATE},
        {"1e30, requested inf", 1e30f, "inf", INVALID_RATE},
        {"just over the largest budget", 1048576.125f, RATE, INVALID_RATE},
        {"the largest budget", 1048576.0f, RATE, OUTSIDE},
        {"a budget of -1", 1e-30f, "1e-31", nullptr},
    };
    for (const Rate_Case& c : cases)
        check_decode(std::string("stored rate ") + c.label, with_rate(original, c.stored), c.requested, c.expected);
}

// A stream header and one empty GOP, claiming any luma size, GOP count and rate.
std::vector<uint8_t> header_stream(int32_t rows, int32_t cols, int32_t gop_count, float rate)
{
    Arithmetic_Encoder coder;
    start_encoder(coder);
    write_raw_byte(coder, PATCH_BIAS);  // the block is exactly its budget long
    write_raw_float(coder, rate);
    encode_bits(coder, SIZE_FIELD_BITS, (rows >> 2) - 1);
    encode_bits(coder, SIZE_FIELD_BITS, (cols >> 2) - 1);
    encode_bits(coder, SIZE_FIELD_BITS, gop_count - 1);
    encode_bits(coder, TOP_PLANE_BITS, 0);
    for (int32_t i = 0; i < 6; ++i) encode_bits(coder, MEAN_BYTE_BITS, 0);
    flush_encoder(coder);
    const std::span<const uint8_t> tail = Encoder::stream_tail();
    coder.block.insert(coder.block.end(), tail.begin(), tail.end());
    return coder.block;
}

TEST_P(Hardening, TinyFilesClaimingHugeStreams)
{
    struct Claim_Case {
        const char* label;
        int32_t rows, cols, gop_count;
        float rate;
    };
    const Claim_Case cases[] = {
        {"8192x8192 at rate 8", 8192, 8192, 1, 8.0f},
        {"8192x8192 in 2048 GOPs at rate 1", 8192, 8192, 2048, 1.0f},
        {"32x32 in 2048 GOPs at rate 16", 32, 32, 2048, 16.0f},
    };
    for (const Claim_Case& c : cases) {
        const std::vector<uint8_t> bytes = header_stream(c.rows, c.cols, c.gop_count, c.rate);
        ASSERT_LT(bytes.size(), 64u);
        const Program_Result run = decode(bytes, "0.5");
        EXPECT_TRUE(verdict(c.label, run, claimed_header(bytes), OUTSIDE));
        EXPECT_EQ(run.out, progress_lines(1)) << c.label;
        // The check comes before the volume is set up, so the claimed picture costs no
        // memory. The sanitizer's own shadow memory would swamp the figure.
        if (!UNDER_ASAN) {
            EXPECT_LT(run.max_rss_kib, 64 * 1024) << c.label;
        }
    }
}

TEST_P(Hardening, InputThatIsNoRegularFile)
{
    const std::vector<uint8_t> stream = encode_sample(RATE);
    const std::string directory = path("folder");
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    EXPECT_TRUE(verdict("a directory", run_program(decoder(), {directory, output_path(), RATE}, TIME_LIMIT),
                        std::nullopt, "read error"));
    // A pipe is read front to back like a file, at the stored rate and below it.
    for (const char* rate : {RATE, LOWER_RATE}) {
        std::remove(output_path().c_str());
        ASSERT_EQ(run_program(decoder(), {stream_path(), path("reference.yuv"), rate}, TIME_LIMIT).status, 0);
        const Program_Result piped = run_shell("cat \"$1\" | \"$2\" /dev/stdin \"$3\" \"$4\"",
                                               {stream_path(), decoder(), output_path(), rate}, TIME_LIMIT);
        EXPECT_TRUE(verdict(std::string("a pipe at ") + rate, piped, claimed_header(stream), CLEAN));
        EXPECT_EQ(read_file(output_path()), read_file(path("reference.yuv"))) << rate;
    }
}

TEST_P(Hardening, EncoderOutputToAPipe)
{
    // The encoder never seeks back: a pipe takes the same stream a file does.
    const std::string input = path("in.yuv");
    ASSERT_TRUE(write_sample_file({ROWS, COLS, 16, layout(), 7}, input.c_str()));
    const Program_Result direct = run_program(encoder(), {input, stream_path(), "32", "32", "1", RATE}, TIME_LIMIT);
    ASSERT_EQ(direct.status, 0);
    const std::vector<uint8_t> stream = read_file(stream_path());

    // The stream on descriptor 3, a pipe, and standard output elsewhere.
    const Program_Result piped =
        run_shell("\"$1\" \"$2\" /dev/fd/3 32 32 1 \"$3\" 3>&1 >/dev/null | cat > \"$4\"",
                  {encoder(), input, RATE, path("piped.bin")}, TIME_LIMIT);
    EXPECT_FALSE(piped.timed_out);
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.err, "");
    EXPECT_EQ(read_file(path("piped.bin")), stream);

    // Standard output itself, a pipe under run_program: the stream arrives whole and
    // alone, the progress lines on standard error.
    const Program_Result run = run_program(encoder(), {input, "/dev/stdout", "32", "32", "1", RATE}, TIME_LIMIT);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, direct.out);
    EXPECT_TRUE(run.out == std::string(stream.begin(), stream.end()));
}

TEST_P(Hardening, EncoderInputShorterThanItsGops)
{
    const size_t frame = static_cast<size_t>(frame_bytes(layout(), ROWS, COLS));
    const std::vector<uint8_t> clip = generate_sample({ROWS, COLS, 16, layout(), 7});
    for (size_t length : {size_t{0}, size_t{1}, frame / 2, 5 * frame + 3, clip.size()}) {
        const std::string label = "input of " + std::to_string(length) + " bytes for 2 GOPs";
        const std::string input = path("in.yuv");
        write_file(input, std::vector<uint8_t>(clip.begin(), clip.begin() + static_cast<long>(length)));
        const Program_Result encoded =
            run_program(encoder(), {input, stream_path(), "32", "32", "2", RATE}, TIME_LIMIT);
        EXPECT_EQ(encoded.status, 0) << label << ": " << encoded.err;
        EXPECT_FALSE(encoded.timed_out) << label;
        EXPECT_EQ(encoded.err, "") << label;
        const std::vector<uint8_t> stream = read_file(stream_path());
        for (const char* rate : {RATE, LOWER_RATE}) {
            std::remove(output_path().c_str());
            const Program_Result run = run_program(decoder(), {stream_path(), output_path(), rate}, TIME_LIMIT);
            EXPECT_TRUE(verdict(label + ", decoded at " + rate, run, claimed_header(stream), CLEAN));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, Hardening, testing::ValuesIn(BOTH_LAYOUTS),
                         [](const testing::TestParamInfo<Chroma_Layout>& info) { return layout_name(info.param); });

}  // namespace
