// Arithmetic decoder mirroring the encoder decision for decision. It owns the
// compressed input: bytes_read counts the bytes of the current GOP block taken so
// far, including the 16 code bits held ahead, so the decoder always stops at or
// before the point where the encoder stopped.
#pragma once
#include <cstdint>
#include <cstdio>

#include "core/adaptive_model.h"
#include "core/coder_constants.h"

// Fetches past the end of the file tolerated over a whole run (each gives eight 1 bits).
inline constexpr int32_t MAX_FETCHES_PAST_END = 14;

struct Arithmetic_Decoder {
    int32_t low = 0;
    int32_t high = TOP_VALUE;
    int32_t value = 0;
    int32_t bit_buffer = 0;  // -1 after a fetch that met the end of the file
    int32_t bits_left = 0;
    int64_t bytes_read = 0;
    int32_t bytes_past_end = 0;  // never reset
    int32_t gop_patch = 0;       // current block's patch byte - 128
    float encoded_rate = 0.0f;
    int64_t file_length = 0;
    int64_t block_start = 0;  // file offset of the current block's patch byte
    std::FILE* stream = nullptr;
};

// Input: opens the file, reads block 0's patch byte and the rate, primes the coder.
// The stream form takes an open seekable stream, which close_input closes.
void start_input(Arithmetic_Decoder& decoder, const char* path);
void start_input_stream(Arithmetic_Decoder& decoder, std::FILE* stream);
void start_decoder(Arithmetic_Decoder& decoder);
void close_input(Arithmetic_Decoder& decoder);

// Decoding
int32_t decode_bits(Arithmetic_Decoder& decoder, int32_t width);
int32_t decode_bit(Arithmetic_Decoder& decoder);
int32_t decode_symbol(Arithmetic_Decoder& decoder, Adaptive_Model& model);

// Stops unless the current block is at least one byte long and ends inside the file.
void check_gop_block(const Arithmetic_Decoder& decoder, int64_t encoded_budget);

// Moves to the next block's patch byte, whatever part of this block was read, and
// restarts the coder there.
void skip_to_next_gop(Arithmetic_Decoder& decoder, int64_t encoded_budget);
