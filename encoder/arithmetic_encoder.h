// Arithmetic encoder with 16-bit code values and deferred (pending) bits. Code bits
// are packed eight to a byte, the first in bit 0; byte_count counts the bytes of the
// current GOP block handed to the file, which is what rate control compares.
#pragma once
#include <cstdint>
#include <cstdio>

#include "core/adaptive_model.h"
#include "core/coder_constants.h"

struct Arithmetic_Encoder {
    int32_t low = 0;
    int32_t high = TOP_VALUE;
    int32_t pending_bits = 0;
    int32_t bit_buffer = 0;
    int32_t bits_free = 8;
    int64_t byte_count = 0;
    std::FILE* stream = nullptr;
};

// Start and raw access: raw bytes only while no code bits are held (after start or flush).
// The stream form takes an open seekable stream, which close_encoder closes.
void start_encoder(Arithmetic_Encoder& coder, const char* path);
void start_encoder_stream(Arithmetic_Encoder& coder, std::FILE* stream);
void write_raw_byte(Arithmetic_Encoder& coder, uint8_t byte);  // counted in byte_count
void write_raw_float(Arithmetic_Encoder& coder, float value);  // little-endian binary32, counted
int64_t output_position(Arithmetic_Encoder& coder);
void seek_output(Arithmetic_Encoder& coder, int64_t position);  // from the start of the file
void seek_output_end(Arithmetic_Encoder& coder);
void patch_byte(Arithmetic_Encoder& coder, int64_t position, uint8_t byte);  // rewrites one byte, uncounted

// Coding
void encode_bits(Arithmetic_Encoder& coder, int32_t width, int32_t value);
int32_t encode_bit(Arithmetic_Encoder& coder, int32_t bit);
void encode_symbol(Arithmetic_Encoder& coder, Adaptive_Model& model, int32_t symbol);

// End of a GOP block (the code ends on a byte boundary; the encoder is as new), and of the file.
void flush_encoder(Arithmetic_Encoder& coder);
void close_encoder(Arithmetic_Encoder& coder);
