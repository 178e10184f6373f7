/*
 * Checks the arithmetic encoder and decoder against known bytes, against each other and against a
 * slow bit-by-bit pair. Both sides keep a 16-bit interval from low to high; a decision narrows it
 * to a slice, and renormalisation doubles it, with one code bit per doubling. Bits that are not
 * settled yet are counted as owed and written after the next settled bit. start_encoder begins a
 * block and flush_encoder ends it. The decoder must make the matching calls in the same order,
 * with models set up alike, since coding a symbol adapts the model on its own side.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/adaptive_model.h"
#include "decoder/arithmetic_decoder.h"
#include "encoder/arithmetic_encoder.h"
#include "swell/swell.hpp"
#include "tests/test_support.h"

using namespace swell;

namespace {

using Bytes = std::vector<uint8_t>;

// Gives a test fresh encoders through encoded and a decoder through decoder_on. The fixture holds
// a single decoder, so another call of decoder_on also changes the one that an earlier reference
// names.
class Coder_Pair : public testing::Test {
protected:
    // Starts an encoder, runs `code` on it and returns the block it built, without a flush.
    Bytes encoded(const std::function<void(Arithmetic_Encoder&)>& code)
    {
        Arithmetic_Encoder coder;
        start_encoder(coder);
        code(coder);
        EXPECT_EQ(coder.byte_count, static_cast<int64_t>(coder.block.size()));
        return coder.block;
    }

    // A decoder reading `bytes` from their first byte on, as start_decoder leaves it;
    // the stream ends with them.
    Arithmetic_Decoder& decoder_on(const Bytes& bytes)
    {
        // The bytes are copied into the fixture so that they outlive a temporary argument such as
        // a braced list: the decoder goes on reading them after this call returns.
        input_ = bytes;
        decoder_ = Arithmetic_Decoder{};
        start_window(decoder_, input_.data(), static_cast<int64_t>(input_.size()), true, 0);
        start_decoder(decoder_);
        return decoder_;
    }

private:
    Bytes input_;
    Arithmetic_Decoder decoder_;
};

// The state of an encoder with no decision coded: the full interval, nothing owed and all eight
// bits of the next byte free. Raw bytes may already be in the block, as they do not touch these
// registers.
void expect_start_registers(const Arithmetic_Encoder& coder)
{
    EXPECT_EQ(coder.low, 0);
    EXPECT_EQ(coder.high, TOP_VALUE);
    EXPECT_EQ(coder.pending_bits, 0);
    EXPECT_EQ(coder.bit_buffer, 0);
    EXPECT_EQ(coder.bits_free, 8);
}

}  // namespace

using ArithmeticEncoder = Coder_Pair;
using ArithmeticDecoder = Coder_Pair;
using ArithmeticCoderPair = Coder_Pair;

TEST_F(ArithmeticEncoder, PacksEquiprobableBitsFirstBitLowest)
{
    // Read from the lowest bit up, these are the bits of 1000 1101, or 0x8D. The flush then puts 0
    // and 1 into a new byte, which gives 0x02.
    const int32_t bits[] = {1, 0, 1, 1, 0, 0, 0, 1};
    const Bytes bytes = encoded([&](Arithmetic_Encoder& coder) {
        for (int32_t i = 0; i < 8; ++i) {
            EXPECT_EQ(encode_bit(coder, bits[i]), bits[i]);
            // Each bit settles at once from the full interval: nothing is owed.
            EXPECT_EQ(coder.pending_bits, 0);
            EXPECT_EQ(coder.byte_count, i < 7 ? 0 : 1) << "after bit " << i;
        }
        EXPECT_EQ(coder.low, 0);
        EXPECT_EQ(coder.high, 65535);
        EXPECT_EQ(coder.bits_free, 8);
        flush_encoder(coder);
        EXPECT_EQ(coder.byte_count, 2);
    });
    EXPECT_EQ(bytes, (Bytes{0x8D, 0x02}));
}

TEST_F(ArithmeticEncoder, CodesElevenBitFieldsAndFlushesTheHeldBit)
{
    const Bytes bytes = encoded([](Arithmetic_Encoder& coder) {
        // A field's highest bit goes first: 87 is 00001010111 in eleven bits, so the first byte
        // takes 0, 0, 0, 0, 1, 0, 1, 0 from bit 0 up and becomes 0x50. Three fields make 33 bits,
        // which is four bytes and one bit over.
        for (int32_t value : {87, 71, 9}) encode_bits(coder, 11, value);
        EXPECT_EQ(coder.byte_count, 4);
        EXPECT_EQ(coder.bits_free, 7);  // one bit held
        flush_encoder(coder);
        EXPECT_EQ(coder.byte_count, 5);
        expect_start_registers(coder);
    });
    // The flush writes the held 1 bit, then 0, then one owed 1 bit.
    EXPECT_EQ(bytes, (Bytes{0x50, 0x87, 0x38, 0x20, 0x05}));
}

TEST_F(ArithmeticEncoder, FlushingAFreshEncoderWritesOneByte)
{
    // Even an empty block gets two bits from the flush, a 0 and then an owed 1, which land in bits
    // 0 and 1 of its only byte.
    const Bytes bytes = encoded([](Arithmetic_Encoder& coder) {
        expect_start_registers(coder);
        EXPECT_EQ(coder.byte_count, 0);
        flush_encoder(coder);
        EXPECT_EQ(coder.byte_count, 1);
    });
    EXPECT_EQ(bytes, (Bytes{0x02}));
    // That byte ends every stream, after the placeholder of a next block.
    const std::span<const uint8_t> tail = Encoder::stream_tail();
    EXPECT_EQ(Bytes(tail.begin(), tail.end()), (Bytes{0x00, 0x02}));
}

TEST_F(ArithmeticEncoder, StartingAgainBeginsAnEmptyBlock)
{
    Arithmetic_Encoder coder;
    start_encoder(coder);
    // Leaves a raw byte, coded bytes and held bits behind, so that start_encoder has several kinds
    // of state to clear.
    write_raw_byte(coder, 0x7F);
    for (int32_t i = 0; i < 100; ++i) encode_bits(coder, 7, i);
    encode_bit(coder, 1);  // leaves code bits held
    start_encoder(coder);
    expect_start_registers(coder);
    EXPECT_EQ(coder.byte_count, 0);
    EXPECT_TRUE(coder.block.empty());
    encode_bits(coder, 11, 87);
    flush_encoder(coder);
    Arithmetic_Encoder fresh;
    start_encoder(fresh);
    encode_bits(fresh, 11, 87);
    flush_encoder(fresh);
    EXPECT_EQ(coder.block, fresh.block);
}

TEST_F(ArithmeticEncoder, WritesRawBytesAndFloatsLittleEndianAndCountsThem)
{
    const Bytes bytes = encoded([](Arithmetic_Encoder& coder) {
        write_raw_byte(coder, 0x80);
        write_raw_float(coder, 0.25f);  // 0x3E800000
        write_raw_float(coder, -1.5f);  // 0xBFC00000
        EXPECT_EQ(coder.byte_count, 9);
        // Raw writes bypass the interval, so the registers are still as at the start and coding
        // can follow at once.
        expect_start_registers(coder);
    });
    EXPECT_EQ(bytes, (Bytes{0x80, 0x00, 0x00, 0x80, 0x3E, 0x00, 0x00, 0xC0, 0xBF}));
}

TEST_F(ArithmeticEncoder, CutsValuesToTheirWidth)
{
    struct Case {
        int32_t width, value, same_as;
    };
    // Only the low bits within the width count: 35 is 10 0011, whose low five bits are 3, and -1
    // has all bits set, so eleven of them give 2047.
    const Case cases[] = {{11, -1, 2047}, {5, 35, 3}, {8, -256, 0}, {14, 0x7FFFFFFF, 16383}, {1, 2, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "encode_bits(" << c.width << ", " << c.value << ")");
        const Bytes cut = encoded([&](Arithmetic_Encoder& coder) {
            encode_bits(coder, c.width, c.value);
            flush_encoder(coder);
        });
        const Bytes plain = encoded([&](Arithmetic_Encoder& coder) {
            encode_bits(coder, c.width, c.same_as);
            flush_encoder(coder);
        });
        EXPECT_EQ(cut, plain);
        EXPECT_EQ(decode_bits(decoder_on(cut), c.width), c.same_as);
    }
}

TEST_F(ArithmeticEncoder, CountsEveryByteThatOwedBitsComplete)
{
    const Bytes bytes = encoded([](Arithmetic_Encoder& coder) {
        Adaptive_Model model;
        set_symbol_count(model, 1023);
        // Each of these symbols' slices straddles HALF in the interval it is coded in, so
        // the interval keeps shrinking around the middle and every doubling is owed.
        for (int32_t symbol : {511, 503, 122}) encode_symbol(coder, model, symbol);
        ASSERT_EQ(coder.pending_bits, 29);
        ASSERT_EQ(coder.bits_free, 8);
        ASSERT_EQ(coder.byte_count, 0);
        // The lower half settles a 0; the 29 owed 1 bits follow it in the same call.
        encode_bit(coder, 0);
        EXPECT_EQ(coder.pending_bits, 0);
        // The settled 0 and the 29 ones are 30 bits: three whole bytes, the first of them 0xFE
        // because the 0 takes its lowest bit, and six bits still held.
        EXPECT_EQ(coder.byte_count, 3);
        EXPECT_EQ(coder.block.size(), 3u);
    });
    EXPECT_EQ(bytes, (Bytes{0xFE, 0xFF, 0xFF}));
}

TEST_F(ArithmeticDecoder, StartsFromTheNextTwoBytesBitZeroFirst)
{
    Arithmetic_Decoder& decoder = decoder_on({0x8D, 0x02});
    EXPECT_EQ(decoder.value, 0xB140);  // 0x8D read from bit 0 becomes 1011 0001, then 0x02 becomes 0100 0000
    EXPECT_EQ(decoder.bytes_read, 2);
    EXPECT_EQ(decoder.low, 0);
    EXPECT_EQ(decoder.high, TOP_VALUE);
    const int32_t expected[] = {1, 0, 1, 1, 0, 0, 0, 1};
    for (int32_t i = 0; i < 8; ++i) EXPECT_EQ(decode_bit(decoder), expected[i]) << "bit " << i;
    // Each bit shifts one code bit in: the eight of them take one byte past the end.
    EXPECT_EQ(decoder.bytes_past_end, 1);
    EXPECT_EQ(decoder.bytes_read, 3);
}

TEST_F(ArithmeticDecoder, DecodesElevenBitFields)
{
    Arithmetic_Decoder& decoder = decoder_on({0x50, 0x87, 0x38, 0x20, 0x05});
    // Read from bit 0 up, 0x50 and 0x87 are 0000 1010 and 1110 0001, which together give 0x0AE1.
    // Its top eleven bits are the 87 that comes out first.
    EXPECT_EQ(decoder.value, 0x0AE1);
    EXPECT_EQ(decoder.bytes_read, 2);
    for (int32_t value : {87, 71, 9}) EXPECT_EQ(decode_bits(decoder, 11), value);
    // 16 + 33 code bits taken: seven bytes, two of them past the end.
    EXPECT_EQ(decoder.bytes_read, 7);
    EXPECT_EQ(decoder.bytes_past_end, 2);
}

TEST_F(ArithmeticDecoder, ReadsOneBitsPastTheEndOfTheFile)
{
    // With no input at all, both starting bytes read as ones, so value is 65535 and an 11-bit
    // field comes out as 2047.
    Arithmetic_Decoder& decoder = decoder_on({});
    EXPECT_EQ(decoder.value, 65535);
    EXPECT_EQ(decoder.bytes_past_end, 2);
    EXPECT_EQ(decoder.bytes_read, 2);
    EXPECT_EQ(decode_bits(decoder, 11), 2047);
}

TEST_F(ArithmeticDecoder, StopsAtTheFifteenthFetchPastTheEnd)
{
    Arithmetic_Decoder& decoder = decoder_on({});  // two fetches past the end
    // Each start takes two fetches, so the count reaches 2 + 6 x 2 = 14, the last one accepted.
    for (int32_t restart = 0; restart < 6; ++restart) start_decoder(decoder);
    EXPECT_EQ(decoder.bytes_past_end, 14);  // tolerated, even spread over several starts
    EXPECT_EQ(decoder.value, 65535);
    // Every bit 1: the first one renormalises once and needs the fifteenth fetch.
    EXPECT_CODEC_ERROR(decode_bit(decoder), Error_Code::end_of_file_reached);
}

TEST_F(ArithmeticDecoder, FetchesPastTheEndCountPerWindowUpToItsLimit)
{
    const Bytes bytes = {0x50, 0x87, 0x38};
    Arithmetic_Decoder decoder;
    // The limit is set once and has to hold for both windows: it is in the second that the fourth
    // fetch past the end fails.
    decoder.past_end_limit = 3;
    start_window(decoder, bytes.data(), 3, true, 0);
    start_decoder(decoder);
    // The start and two fields take 16 + 22 = 38 code bits, which need five bytes, two more than
    // the window has.
    decode_bits(decoder, 11);
    decode_bits(decoder, 11);
    EXPECT_EQ(decoder.bytes_past_end, 2);
    // A new window starts counting afresh.
    start_window(decoder, bytes.data(), 3, true, 0);
    EXPECT_EQ(decoder.bytes_past_end, 0);
    start_decoder(decoder);
    decode_bits(decoder, 11);
    decode_bits(decoder, 11);
    decode_bits(decoder, 8);  // 46 code bits: six bytes, three past the end
    EXPECT_EQ(decoder.bytes_past_end, 3);
    // Three more bits make 49, which need a seventh byte, the fourth past the end.
    EXPECT_CODEC_ERROR(decode_bits(decoder, 3), Error_Code::end_of_file_reached);
}

TEST_F(ArithmeticDecoder, StartsAfterTheRawBytesOfItsWindow)
{
    // A block's window: the patch byte and the raw rate come before the code.
    Bytes window = {0x91, 0x00, 0x00, 0x80, 0x3E};
    for (uint8_t byte : {0x50, 0x87, 0x38, 0x20, 0x05}) window.push_back(byte);
    Arithmetic_Decoder decoder;
    // The last argument is where reading starts: bytes_read begins at 5 and counts from the
    // window's first byte, raw bytes included. The code then takes 16 + 33 = 49 bits, or seven
    // bytes, so the count ends at 12.
    start_window(decoder, window.data(), static_cast<int64_t>(window.size()), true, 5);
    EXPECT_EQ(decoder.bytes_read, 5);
    start_decoder(decoder);
    EXPECT_EQ(decoder.bytes_read, 7);
    for (int32_t value : {87, 71, 9}) EXPECT_EQ(decode_bits(decoder, 11), value);
    EXPECT_EQ(decoder.bytes_read, 12);
    EXPECT_EQ(decoder.bytes_past_end, 2);
}

TEST_F(ArithmeticDecoder, StartingAgainInsideTheWindowResumesAtTheNextByte)
{
    // 16 + 11 code bits leave five bits of the fourth byte: they are dropped, and the
    // fresh 16 bits come from the fifth and sixth bytes, bit 0 first.
    Arithmetic_Decoder& decoder = decoder_on({0x50, 0x87, 0x38, 0x20, 0x05, 0x8D, 0x02, 0x11});
    EXPECT_EQ(decode_bits(decoder, 11), 87);
    EXPECT_EQ(decoder.bytes_read, 4);
    start_decoder(decoder);
    EXPECT_EQ(decoder.value, 0xA0B1);  // 0x05 becomes 1010 0000, 0x8D becomes 1011 0001
    EXPECT_EQ(decoder.bytes_read, 6);
    // After a start the interval is the full 16 bits, so an 11-bit field is simply the top eleven
    // bits of value.
    EXPECT_EQ(decode_bits(decoder, 11), 0xA0B1 >> 5);
    EXPECT_EQ(decoder.bytes_read, 8);
    EXPECT_EQ(decoder.bytes_past_end, 0);
}

TEST_F(ArithmeticDecoder, AWindowThatStopsShortOfTheStreamEndIsNeverReadPast)
{
    // The stream goes on past such a window, so reading beyond it would read bytes
    // that are not there: a fault of the caller, never 1 bits.
    const Bytes bytes = {0x50, 0x87, 0x38, 0x20, 0x05};
    Arithmetic_Decoder decoder;
    start_window(decoder, bytes.data(), static_cast<int64_t>(bytes.size()), false, 0);
    start_decoder(decoder);
    for (int32_t value : {87, 71}) EXPECT_EQ(decode_bits(decoder, 11), value);
    EXPECT_EQ(decoder.bytes_read, 5);
    // The 16 + 22 = 38 bits taken so far leave two in the fifth byte, so this field has to fetch a
    // sixth.
    EXPECT_CODEC_ERROR(decode_bits(decoder, 11), Error_Code::internal_fault);
    EXPECT_EQ(decoder.bytes_past_end, 0);
}

TEST_F(ArithmeticCoderPair, FlushSettlesEveryDecisionWhateverBytesFollow)
{
    // Symbols of small odd alphabets leave the interval anywhere, which equiprobable
    // values (dyadic slices) never do.
    std::mt19937 random(99);
    for (int32_t trial = 0; trial < 120; ++trial) {
        SCOPED_TRACE(testing::Message() << "trial " << trial);
        std::vector<std::pair<int32_t, int32_t>> decisions;  // (alphabet, symbol), or (-width, value)
        const int32_t count = 1 + static_cast<int32_t>(random() % 12);
        for (int32_t i = 0; i < count; ++i) {
            if (random() % 3 == 0) {
                const int32_t width = 1 + static_cast<int32_t>(random() % 14);
                decisions.push_back({-width, static_cast<int32_t>(random() % (1u << width))});
            } else {
                const int32_t n = random() % 2 ? 3 : 7;
                decisions.push_back({n, static_cast<int32_t>(random() % n)});
            }
        }
        // Zeros and ones are the lowest and the highest continuation of the code, so if both
        // decode correctly, whatever lies between them does too.
        for (uint8_t follower : {uint8_t{0x00}, uint8_t{0xFF}}) {
            SCOPED_TRACE(testing::Message() << "followed by " << int{follower});
            int64_t flushed = 0;
            const Bytes bytes = encoded([&](Arithmetic_Encoder& coder) {
                // Models adapt with each symbol, so both sides need their own pair, set up afresh
                // for each follower.
                Adaptive_Model three, seven;
                set_symbol_count(three, 3);
                set_symbol_count(seven, 7);
                for (const auto& [kind, value] : decisions) {
                    if (kind < 0) {
                        encode_bits(coder, -kind, value);
                    } else {
                        encode_symbol(coder, kind == 3 ? three : seven, value);
                    }
                }
                flush_encoder(coder);
                flushed = coder.byte_count;
                for (int32_t i = 0; i < 3; ++i) write_raw_byte(coder, follower);
            });
            ASSERT_EQ(static_cast<int64_t>(bytes.size()), flushed + 3);
            Arithmetic_Decoder& decoder = decoder_on(bytes);
            Adaptive_Model three, seven;
            set_symbol_count(three, 3);
            set_symbol_count(seven, 7);
            for (size_t i = 0; i < decisions.size(); ++i) {
                const auto& [kind, value] = decisions[i];
                const int32_t got =
                    kind < 0 ? decode_bits(decoder, -kind) : decode_symbol(decoder, kind == 3 ? three : seven);
                ASSERT_EQ(got, value) << "decision " << i;
            }
        }
    }
}

TEST_F(ArithmeticCoderPair, RandomMixedDecisionsRoundTripBetweenMarkers)
{
    constexpr std::array<int32_t, 9> model_sizes = {2, 3, 5, 16, 64, 255, 256, 1000, 1024};
    // Both markers fit the 14 bits they are coded in. Decoding the second one correctly shows that
    // the sides still agree after the last decision.
    constexpr int32_t START_MARKER = 0x2A5C, END_MARKER = 0x15A3;
    enum class Kind { bits, bit, symbol };
    struct Decision {
        Kind kind;
        int32_t width_or_model;
        int32_t argument;
        int64_t byte_count;  // the encoder's, right after coding it
    };

    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937 random(seed);
        std::array<Adaptive_Model, model_sizes.size()> encoder_models, decoder_models;
        for (size_t m = 0; m < model_sizes.size(); ++m) {
            set_symbol_count(encoder_models[m], model_sizes[m]);
            set_symbol_count(decoder_models[m], model_sizes[m]);
        }

        std::vector<Decision> decisions;
        std::array<int32_t, model_sizes.size()> codings{};
        int64_t final_count = 0;
        const Bytes bytes = encoded([&](Arithmetic_Encoder& coder) {
            encode_bits(coder, 14, START_MARKER);
            std::geometric_distribution<int32_t> skewed(0.15);
            for (int32_t i = 0; i < 20000; ++i) {
                // The last digit of the draw picks the kind: 0 and 1 a bit field, 2 and 3 a single
                // bit, the rest a symbol, so about six decisions in ten are symbols.
                const uint32_t draw = random();
                Decision d{};
                if (draw % 10 < 2) {
                    d.kind = Kind::bits;
                    d.width_or_model = 1 + static_cast<int32_t>(random() % 14);
                    // Now and then a negative or oversized value, which is cut to the width.
                    const uint32_t value = draw % 50 == 0 ? random() : random() % (1u << d.width_or_model);
                    // The draw ends in 0 or 1 here, and about one in ten such draws is a multiple
                    // of 50; those arguments use all 32 bits and may turn negative in this cast.
                    d.argument = static_cast<int32_t>(value);
                    encode_bits(coder, d.width_or_model, d.argument);
                } else if (draw % 10 < 4) {
                    d.kind = Kind::bit;
                    d.argument = draw % 7 == 0 ? -3 : static_cast<int32_t>(random() % 2);
                    // encode_bit hands its argument back unchanged, so -3 returns as -3 although
                    // the decoder yields 1 for it.
                    EXPECT_EQ(encode_bit(coder, d.argument), d.argument);
                } else {
                    d.kind = Kind::symbol;
                    d.width_or_model = static_cast<int32_t>(random() % model_sizes.size());
                    const int32_t n = model_sizes[d.width_or_model];
                    // Mostly a few frequent symbols (so the small models halve), sometimes any.
                    d.argument = draw % 5 == 0 ? static_cast<int32_t>(random() % n) : (skewed(random) * 7) % n;
                    encode_symbol(coder, encoder_models[d.width_or_model], d.argument);
                    ++codings[d.width_or_model];
                }
                // The decoder's bytes_read is later held against this count and must be at least
                // two more, since it starts 16 bits ahead. Owed bits, which the encoder has not
                // counted yet, can only widen the gap.
                d.byte_count = coder.byte_count;
                decisions.push_back(d);
            }
            encode_bits(coder, 14, END_MARKER);
            flush_encoder(coder);
            final_count = coder.byte_count;
            // Zero bytes follow, as the next block's leading byte does in a stream: the
            // flushed bits alone must settle the last decisions.
            for (int32_t i = 0; i < 3; ++i) write_raw_byte(coder, 0x00);
        });
        ASSERT_EQ(static_cast<int64_t>(bytes.size()), final_count + 3);

        Arithmetic_Decoder& decoder = decoder_on(bytes);
        ASSERT_EQ(decode_bits(decoder, 14), START_MARKER);
        for (size_t i = 0; i < decisions.size(); ++i) {
            const Decision& d = decisions[i];
            int32_t got = 0, expected = 0;
            switch (d.kind) {
            case Kind::bits:
                got = decode_bits(decoder, d.width_or_model);
                // encode_bits drops the bits above the width, so the decoder can return only what
                // is left: with width 3, an argument of -1 comes back as 7.
                expected = d.argument & ((1 << d.width_or_model) - 1);
                break;
            case Kind::bit:
                got = decode_bit(decoder);
                expected = d.argument != 0;
                break;
            case Kind::symbol:
                got = decode_symbol(decoder, decoder_models[d.width_or_model]);
                expected = d.argument;
                break;
            }
            ASSERT_EQ(got, expected) << "decision " << i;
            // The decoder holds 16 code bits beyond what it has decoded.
            ASSERT_GE(decoder.bytes_read, d.byte_count + 2) << "decision " << i;
        }
        EXPECT_EQ(decode_bits(decoder, 14), END_MARKER);
        // After the last marker the decoder is 16 bits ahead of the doublings made so far. The
        // flush writes two bits beyond the owed ones already due and the three zero bytes add 24
        // more, so it never has to read past the end.
        EXPECT_EQ(decoder.bytes_past_end, 0);

        for (size_t m = 0; m < model_sizes.size(); ++m) {
            SCOPED_TRACE(testing::Message() << model_sizes[m] << "-symbol model");
            // Both sides made the same updates, so their final tables must match. The tables by
            // index have n + 1 entries, symbol_to_index has n.
            const Adaptive_Model& a = encoder_models[m];
            const Adaptive_Model& b = decoder_models[m];
            const int32_t n = model_sizes[m];
            EXPECT_EQ(a.max_frequency, b.max_frequency);
            EXPECT_EQ(std::vector<int32_t>(a.frequency, a.frequency + n + 1),
                      std::vector<int32_t>(b.frequency, b.frequency + n + 1));
            EXPECT_EQ(std::vector<int32_t>(a.cumulative_frequency, a.cumulative_frequency + n + 1),
                      std::vector<int32_t>(b.cumulative_frequency, b.cumulative_frequency + n + 1));
            EXPECT_EQ(std::vector<int32_t>(a.index_to_symbol, a.index_to_symbol + n + 1),
                      std::vector<int32_t>(b.index_to_symbol, b.index_to_symbol + n + 1));
            EXPECT_EQ(std::vector<int32_t>(a.symbol_to_index, a.symbol_to_index + n),
                      std::vector<int32_t>(b.symbol_to_index, b.symbol_to_index + n));
        }
        // The smallest model was halved on the way.
        EXPECT_LT(encoder_models[0].cumulative_frequency[0], 2 + codings[0]);
    }
}

namespace {

// The coder pair as defined, one code bit at a time: renormalisation by its loop, each
// bit put into (or taken from) the byte on its own, symbols found by a walk from index 1.
struct Plain_Encoder {
    // buffer collects the next byte, free counts its unfilled bits and pending the owed bits. The
    // interval includes both ends, so its width is high - low + 1.
    int32_t low = 0, high = TOP_VALUE, pending = 0, buffer = 0, free = 8;
    Bytes out;

    void put_bit(int32_t bit)
    {
        // Each bit enters at the top and later ones push it down, so after eight of them the first
        // sits in bit 0. Bits of the previous byte are not cleared; they have fallen off the
        // bottom by then.
        buffer = (buffer >> 1) | (bit ? 0x80 : 0);
        if (--free == 0) {
            out.push_back(static_cast<uint8_t>(buffer));
            free = 8;
        }
    }
    void output_bit(int32_t bit)
    {
        // An owed bit comes from an interval around the middle, where the code goes on either as 0
        // then ones or as 1 then zeros. Once the first bit is known, the owed ones are its
        // opposite.
        put_bit(bit);
        for (; pending > 0; --pending) put_bit(!bit);
    }
    void renormalize()
    {
        // Each pass removes one leading bit: a 0 for the lower half, a 1 for the upper, an owed
        // one for the middle. The loop stops when the interval straddles HALF and is wider than a
        // quarter of the range, which leaves a slice for each symbol even at the highest total of
        // 16383.
        for (;;) {
            if (high < HALF) {
                output_bit(0);
            } else if (low >= HALF) {
                output_bit(1);
                low -= HALF;
                high -= HALF;
            } else if (low >= FIRST_QUARTER && high < THIRD_QUARTER) {
                ++pending;
                low -= FIRST_QUARTER;
                high -= FIRST_QUARTER;
            } else {
                break;
            }
            // high gets a 1 shifted in because it belongs to the interval: 0 to 32767 doubles to 0
            // to 65535.
            low = 2 * low;
            high = 2 * high + 1;
        }
    }
    void bits(int32_t width, int32_t value)
    {
        value &= (1 << width) - 1;
        const int32_t range = high - low + 1;
        // high is set first because both ends use the old low. From the full interval of 65536,
        // width 1 and value 1 give high = 65536 - 1 = 65535 and low = 32768. For widths up to 14
        // the products stay within 2^30.
        high = low - 1 + ((range * (value + 1)) >> width);
        low = low + ((range * value) >> width);
        renormalize();
    }
    void bit(int32_t value) { bits(1, value != 0); }
    void symbol(Adaptive_Model& model, int32_t symbol)
    {
        // The counts are summed from the end of the table, so index 1, the most frequent symbol,
        // gets the top of the interval. The model may adapt only after both ends are computed,
        // because the decoder finds the symbol with the old counts too.
        const int32_t k = model.symbol_to_index[symbol];
        const int32_t total = model.cumulative_frequency[0];
        const int32_t range = high - low + 1;
        high = low - 1 + (range * model.cumulative_frequency[k - 1]) / total;
        low = low + (range * model.cumulative_frequency[k]) / total;
        update_model(model, k);
        renormalize();
    }
    void flush()
    {
        // The interval now straddles HALF. If low is below FIRST_QUARTER, the second quarter lies
        // wholly inside it and is named by 0 then 1; otherwise the third quarter does, named by 1
        // then 0. Counting one more owed bit produces that second bit together with those already
        // owed.
        ++pending;
        output_bit(low >= FIRST_QUARTER);
        // Moves the bits of the last byte down to bit 0 and leaves the unfilled ones zero. If the
        // flush has just completed a byte, free is 8 and a zero byte follows it.
        out.push_back(static_cast<uint8_t>(buffer >> free));
        low = 0, high = TOP_VALUE, pending = 0, buffer = 0, free = 8;
    }
};

struct Plain_Decoder {
    const Bytes* in = nullptr;
    // left counts the unread bits in buffer. value is a 16-bit view of the code, shifted along
    // with low and high, and stays between them.
    int32_t low = 0, high = TOP_VALUE, value = 0, buffer = 0, left = 0;
    int64_t bytes_read = 0;
    int32_t past_end = 0;

    int32_t next_bit()
    {
        if (left == 0) {
            if (bytes_read < static_cast<int64_t>(in->size())) {
                buffer = (*in)[static_cast<size_t>(bytes_read)];
            } else {
                // Shifting -1 right keeps giving 1 bits, so input past the end reads as ones, for
                // as many fetches as are asked for.
                buffer = -1;
                ++past_end;
            }
            left = 8;
            ++bytes_read;
        }
        const int32_t bit = buffer & 1;
        buffer >>= 1;
        --left;
        return bit;
    }
    void start()
    {
        // The first bit read ends up highest, after 15 further doublings. This relies on value
        // being 0 beforehand, as in a new object.
        for (int32_t i = 0; i < 16; ++i) value = 2 * value + next_bit();
    }
    void renormalize()
    {
        // The same passes as in the encoder. value loses the same offset as low and high, which
        // keeps its place in the interval; the lower half has no offset to remove, hence the empty
        // branch.
        for (;;) {
            if (high < HALF) {
            } else if (low >= HALF) {
                value -= HALF;
                low -= HALF;
                high -= HALF;
            } else if (low >= FIRST_QUARTER && high < THIRD_QUARTER) {
                value -= FIRST_QUARTER;
                low -= FIRST_QUARTER;
                high -= FIRST_QUARTER;
            } else {
                break;
            }
            low = 2 * low;
            high = 2 * high + 1;
            value = 2 * value + next_bit();
        }
    }
    int32_t bits(int32_t width)
    {
        const int32_t range = high - low + 1;
        // Inverts the encoder's slicing. With the full interval, width 11 and value 2785, (2786 x
        // 2048 - 1) / 65536 is 87, and the new interval is 2784 to 2815, which contains 2785. The
        // + 1 and - 1 make up for the rounding down in the slice ends.
        const int32_t v = (((value - low + 1) << width) - 1) / range;
        high = low - 1 + ((v * range + range) >> width);
        low = low + ((v * range) >> width);
        renormalize();
        return v;
    }
    int32_t bit()
    {
        const int32_t range = high - low + 1;
        // Gives the same result as bits(1). The lower half holds range >> 1 codes, so with an odd
        // width the extra code belongs to 1.
        const int32_t b = (2 * (value - low + 1) - 1) / range;
        if (b) {
            low += range >> 1;
        } else {
            high = low - 1 + (range >> 1);
        }
        renormalize();
        return b;
    }
    int32_t symbol(Adaptive_Model& model)
    {
        const int32_t range = high - low + 1;
        const int32_t total = model.cumulative_frequency[0];
        // target is at least 0 and the last cumulative entry is 0, so the walk ends at the last
        // index at the latest. It stops at the first k whose entry does not exceed target, which
        // is the slice the encoder chose.
        const int32_t target = ((value - low + 1) * total - 1) / range;
        int32_t k = 1;
        while (model.cumulative_frequency[k] > target) ++k;
        high = low - 1 + (range * model.cumulative_frequency[k - 1]) / total;
        low = low + (range * model.cumulative_frequency[k]) / total;
        // Read before the update, which may put another symbol at k.
        const int32_t s = model.index_to_symbol[k];
        update_model(model, k);
        renormalize();
        return s;
    }
};

}  // namespace

TEST(Renormalization, EndsWhereTheDoublingLoopEnds)
{
    // Every low, with highs next to it, next to the quarter marks, the top, and at random.
    std::mt19937 random(3);
    for (int32_t low = 0; low <= TOP_VALUE; ++low) {
        // Makes 29 highs for each low; those below low or above TOP_VALUE are skipped in the loop.
        // low itself gives the narrowest interval, which takes 16 doublings: 0 to 0 grows to 0 to
        // 65535.
        std::vector<int32_t> highs = {low, low + 1, low + 2, low + 3, TOP_VALUE};
        for (int32_t mark : {FIRST_QUARTER, HALF, THIRD_QUARTER})
            for (int32_t near = mark - 2; near <= mark + 1; ++near) highs.push_back(near);
        for (int32_t i = 0; i < 12; ++i) highs.push_back(low + static_cast<int32_t>(random() % (TOP_VALUE - low + 1)));
        for (const int32_t high : highs) {
            if (high < low || high > TOP_VALUE) continue;
            int32_t l = low, h = high, settled = 0, deferred = 0;
            for (;;) {
                if (h < HALF || l >= HALF) {
                    // After a deferral the interval still straddles HALF, since low stays below it
                    // and high at or above it, so no settled bit can follow. That is why two
                    // counts are enough to describe the result.
                    ASSERT_EQ(deferred, 0) << "a settled bit after a deferred one, " << low << ".." << high;
                    ++settled;
                    if (l >= HALF) {
                        l -= HALF;
                        h -= HALF;
                    }
                } else if (l >= FIRST_QUARTER && h < THIRD_QUARTER) {
                    ++deferred;
                    l -= FIRST_QUARTER;
                    h -= FIRST_QUARTER;
                } else {
                    break;
                }
                l = 2 * l;
                h = 2 * h + 1;
            }
            const Renormalization r = renormalization_of(low, high);
            ASSERT_EQ(r.settled, settled) << low << ".." << high;
            ASSERT_EQ(r.deferred, deferred) << low << ".." << high;
            ASSERT_EQ(r.low, l) << low << ".." << high;
            ASSERT_EQ(r.high, h) << low << ".." << high;
            // This form reports only the number of doublings, which must be the sum of both kinds.
            const Doubled_Interval d = doubled_interval(low, high);
            ASSERT_EQ(d.shifts, settled + deferred) << low << ".." << high;
            ASSERT_EQ(d.low, l) << low << ".." << high;
            ASSERT_EQ(d.high, h) << low << ".." << high;
        }
    }
}

TEST(ExactQuotient, EqualsTheDivisionForEveryTotal)
{
    // Every divisor a model's total can be; the dividends a symbol's interval ends
    // give (range up to 2^16 times a count up to the total) around the multiples of
    // the divisor, where a rounded reciprocal would first go wrong, and at the top.
    for (int32_t d = 1; d <= FREQUENCY_CEILING; ++d) {
        const uint64_t reciprocal = QUOTIENT_RECIPROCALS[d];
        // Dividends end at top - 1, so the quotient stays below 65536, and k = 65536 contributes
        // only that last one. For d = 3 and k = 2 the dividends 5, 6 and 7 must give 1, 2 and 2.
        const int64_t top = (int64_t{1} << 16) * d;
        for (const int64_t k : {int64_t{1}, int64_t{2}, int64_t{3}, int64_t{4095}, int64_t{32768}, int64_t{65535},
                                int64_t{65536}})
            for (int64_t x = std::max<int64_t>(k * d - 1, 0); x <= std::min(k * d + 1, top - 1); ++x)
                ASSERT_EQ(exact_quotient(static_cast<int32_t>(x), reciprocal), x / d) << x << " / " << d;
        ASSERT_EQ(exact_quotient(0, reciprocal), 0);
        ASSERT_EQ(exact_quotient(static_cast<int32_t>(top - 1), reciprocal), (top - 1) / d) << d;
    }
}

TEST_F(ArithmeticCoderPair, BothSidesFollowTheBitByBitDefinitionStepByStep)
{
    // Large uniform models leave the interval anywhere and defer long runs of bits;
    // skewed small ones settle many bits at once.
    constexpr std::array<int32_t, 6> model_sizes = {2, 3, 9, 128, 256, 1024};
    for (uint32_t seed : {5u, 6u}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937 random(seed);
        std::geometric_distribution<int32_t> skewed(0.3);
        struct Step {
            int32_t kind, model, argument;  // kind 0: bits of width `model`, 1: bit, 2: symbol
        };
        std::vector<Step> steps;
        for (int32_t i = 0; i < 30000; ++i) {
            const int32_t kind = static_cast<int32_t>(random() % 3);
            const int32_t model = kind == 0 ? 1 + static_cast<int32_t>(random() % 14)
                                            : static_cast<int32_t>(random() % model_sizes.size());
            // Fields draw from 14 bits whatever their width, so some arguments are wider than the
            // field and must be cut alike on both sides.
            const int32_t n = kind == 2 ? model_sizes[model] : 1 << 14;
            const int32_t argument = random() % 2 ? static_cast<int32_t>(random() % n) : skewed(random) % n;
            steps.push_back({kind, model, argument});
        }

        std::array<Adaptive_Model, model_sizes.size()> models, plain_models;
        for (size_t m = 0; m < model_sizes.size(); ++m) {
            set_symbol_count(models[m], model_sizes[m]);
            set_symbol_count(plain_models[m], model_sizes[m]);
        }
        Plain_Encoder plain;
        const Bytes bytes = encoded([&](Arithmetic_Encoder& coder) {
            for (size_t i = 0; i < steps.size(); ++i) {
                const Step& s = steps[i];
                if (s.kind == 0) {
                    encode_bits(coder, s.model, s.argument);
                    plain.bits(s.model, s.argument);
                } else if (s.kind == 1) {
                    encode_bit(coder, s.argument & 1);
                    plain.bit(s.argument & 1);
                } else {
                    encode_symbol(coder, models[s.model], s.argument);
                    plain.symbol(plain_models[s.model], s.argument);
                }
                // Comparing after each step names the first one at which the two part. A failed
                // ASSERT leaves only this lambda, so the comparison of the whole outputs below
                // still runs.
                ASSERT_EQ(coder.low, plain.low) << "step " << i;
                ASSERT_EQ(coder.high, plain.high) << "step " << i;
                ASSERT_EQ(coder.pending_bits, plain.pending) << "step " << i;
                ASSERT_EQ(coder.bits_free, plain.free) << "step " << i;
                ASSERT_EQ(coder.byte_count, static_cast<int64_t>(plain.out.size())) << "step " << i;
            }
            flush_encoder(coder);
            plain.flush();
        });
        ASSERT_EQ(bytes, plain.out);

        // Decoding also runs past the end of the bytes: the last symbols take 1 bits.
        for (size_t m = 0; m < model_sizes.size(); ++m) {
            // Encoding has adapted the models, so they go back to uniform counts before decoding.
            set_symbol_count(models[m], model_sizes[m]);
            set_symbol_count(plain_models[m], model_sizes[m]);
        }
        Arithmetic_Decoder& decoder = decoder_on(bytes);
        Plain_Decoder reference;
        reference.in = &bytes;
        reference.start();
        // After the last real step the loop starts again at the first, so both decoders run on
        // into bits that carry no decision. They are compared with each other, not with the steps'
        // arguments.
        for (size_t i = 0; i < steps.size() + 400; ++i) {
            const Step& s = steps[i % steps.size()];
            if (s.kind == 0) {
                ASSERT_EQ(decode_bits(decoder, s.model), reference.bits(s.model)) << "step " << i;
            } else if (s.kind == 1) {
                ASSERT_EQ(decode_bit(decoder), reference.bit()) << "step " << i;
            } else {
                ASSERT_EQ(decode_symbol(decoder, models[s.model]), reference.symbol(plain_models[s.model]))
                    << "step " << i;
            }
            ASSERT_EQ(decoder.value, reference.value) << "step " << i;
            ASSERT_EQ(decoder.low, reference.low) << "step " << i;
            ASSERT_EQ(decoder.high, reference.high) << "step " << i;
            ASSERT_EQ(decoder.bytes_read, reference.bytes_read) << "step " << i;
            ASSERT_EQ(decoder.bytes_past_end, reference.past_end) << "step " << i;
            // The plain decoder has no limit on fetches past the end, whereas the real one raises
            // an error at its own, so the loop leaves as the count nears it.
            if (reference.past_end >= MAX_FETCHES_PAST_END - 1) break;
        }
        // Shows that the run did get as far as the ones past the end.
        EXPECT_GT(reference.past_end, 0);
    }
}
