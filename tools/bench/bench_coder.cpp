// The arithmetic coder pair: decisions per second for equiprobable bits and for
// symbols of a 256-symbol adaptive model.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "core/adaptive_model.h"
#include "decoder/arithmetic_decoder.h"
#include "encoder/arithmetic_encoder.h"

using namespace swell;

static constexpr int32_t DECISIONS = 1 << 20;

// A skewed stream of symbols, as significance patterns are: small values dominate.
static std::vector<int32_t> make_symbols(int32_t alphabet)
{
    // The fixed seed makes every call return the same stream for a given alphabet, so encoding and
    // decoding are measured on identical symbols.
    std::vector<int32_t> symbols(DECISIONS);
    uint32_t state = 12345;
    for (int32_t& symbol : symbols) {
        state = state * 1664525u + 1013904223u;
        // The low bits of a generator that wraps at a power of two repeat after short periods, so
        // the bottom eight are dropped.
        const uint32_t r = state >> 8;
        // In the larger alphabet, about one symbol in seven draws on the full range and the rest
        // stay within 0 to 3. With 256 symbols, r = 700 is a multiple of 7 and gives 700 % 256 +
        // (700 & 3) = 188, while r = 701 gives 0 + 1 = 1.
        symbol = alphabet == 2 ? static_cast<int32_t>(r & 1) : static_cast<int32_t>((r % alphabet) * (r % 7 == 0) + (r & 3));
        // The sum can pass the end of the alphabet: 255 + 3 = 258 becomes 255.
        if (symbol >= alphabet) symbol = alphabet - 1;
    }
    return symbols;
}

static std::vector<uint8_t> encode_all(const std::vector<int32_t>& symbols, int32_t alphabet)
{
    Arithmetic_Encoder coder;
    Adaptive_Model model;
    // Two-symbol streams go through encode_bit, which takes no model, so the model is given a size
    // only for larger alphabets.
    if (alphabet > 2) set_symbol_count(model, alphabet);
    start_encoder(coder);
    for (int32_t symbol : symbols) {
        if (alphabet == 2) {
            encode_bit(coder, symbol);
        } else {
            encode_symbol(coder, model, symbol);
        }
    }
    flush_encoder(coder);
    // A member of a local is not moved from implicitly on return; without std::move the whole
    // block would be copied inside the timed loop.
    return std::move(coder.block);
}

static void encode_decisions(benchmark::State& state)
{
    const int32_t alphabet = static_cast<int32_t>(state.range(0));
    const std::vector<int32_t> symbols = make_symbols(alphabet);
    for (auto _ : state) benchmark::DoNotOptimize(encode_all(symbols, alphabet));
    state.SetItemsProcessed(state.iterations() * DECISIONS);
    state.SetLabel(alphabet == 2 ? "equiprobable bits" : "256-symbol model");
}

static void decode_decisions(benchmark::State& state)
{
    const int32_t alphabet = static_cast<int32_t>(state.range(0));
    const std::vector<int32_t> symbols = make_symbols(alphabet);
    const std::vector<uint8_t> coded = encode_all(symbols, alphabet);
    // Summing the decoded values and handing the sum to DoNotOptimize keeps the decoding loop from
    // being discarded as unused work.
    int64_t checksum = 0;
    for (auto _ : state) {
        Arithmetic_Decoder decoder;
        // The model adapts as it decodes, so each pass needs a fresh one, set up exactly as in
        // encode_all; a model carried over would no longer match the coded bytes.
        Adaptive_Model model;
        if (alphabet > 2) set_symbol_count(model, alphabet);
        start_window(decoder, coded.data(), static_cast<int64_t>(coded.size()), true, 0);
        start_decoder(decoder);
        for (int32_t i = 0; i < DECISIONS; ++i)
            checksum += alphabet == 2 ? decode_bit(decoder) : decode_symbol(decoder, model);
    }
    benchmark::DoNotOptimize(checksum);
    state.SetItemsProcessed(state.iterations() * DECISIONS);
    state.SetLabel(alphabet == 2 ? "equiprobable bits" : "256-symbol model");
}

BENCHMARK(encode_decisions)->Arg(2)->Arg(256)->Unit(benchmark::kMillisecond);
BENCHMARK(decode_decisions)->Arg(2)->Arg(256)->Unit(benchmark::kMillisecond);
