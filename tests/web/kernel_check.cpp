// The WebAssembly build's vector kernels against the plain ones, bit for bit, run by
// Node: random lines of every length and lane count, rows of every length, and the
// output bytes of edge values, of every float near a rounding edge and of floats
// spread over the whole range. Exits 0 when every output matches, 1 at the first
// difference, which it describes.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/dsp/kernels.h"
#include "core/filter_bank.h"

using namespace swell;

namespace {

constexpr int32_t MARGIN = 4;
constexpr int32_t GUARD_FLOATS = 8;
constexpr float GUARD = -777.25f;
constexpr int32_t LONGEST = 600;
const float INF = std::numeric_limits<float>::infinity();
const float NOT_A_NUMBER = std::numeric_limits<float>::quiet_NaN();

struct Random {
    uint64_t state;
    uint32_t next()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<uint32_t>(state >> 32);
    }
    int32_t below(int32_t n) { return static_cast<int32_t>(next() % static_cast<uint32_t>(n)); }
    double unit() { return next() / 4294967296.0; }
};

std::vector<float> edge_values()
{
    std::vector<float> values = {0.0f,   -0.0f,  2147483648.0f, -2147483648.0f, 4294967296.0f, INF,   -INF,
                                 NOT_A_NUMBER, FLT_MAX, -FLT_MAX, 3e38f, -3e38f, FLT_MIN, 1e-45f, -1e-45f,
                                 1e30f,  -1e30f, 8388607.5f, 8388608.0f, 16777216.0f, -7.0f};
    for (float k : {-3.0f, -1.0f, 0.0f, 1.0f, 2.0f, 127.0f, 254.0f, 255.0f, 256.0f}) {
        const float half = k + 0.5f;
        values.insert(values.end(), {half, std::nextafter(half, -INF), std::nextafter(half, INF), -half});
    }
    return values;
}

// Lines of bytes, of coefficients from 2^-24 to 2^24, of edge values, of values near
// the float range's end (whose sums overflow), and cancelling ones: pairs of large
// values whose products cancel exactly in one output's sum, so that whatever the
// smaller terms lost to them shows, as would another order of additions.
enum class Fill { bytes, coefficients, edges, huge, cancelling };
constexpr Fill FILLS[] = {Fill::bytes, Fill::coefficients, Fill::edges, Fill::huge, Fill::cancelling};
const char* const FILL_NAMES[] = {"bytes", "coefficients", "edges", "huge", "cancelling"};

float draw(Random& random, Fill fill)
{
    static const std::vector<float> EDGES = edge_values();
    const float sign = random.next() & 1 ? -1.0f : 1.0f;
    switch (fill) {
    case Fill::bytes: return static_cast<float>(random.below(256));
    case Fill::coefficients: return sign * static_cast<float>(std::ldexp(1.0 + random.unit(), random.below(48) - 24));
    case Fill::edges:
        if (random.next() & 1) return EDGES[static_cast<size_t>(random.below(static_cast<int32_t>(EDGES.size())))];
        return draw(random, Fill::coefficients);
    case Fill::huge: return sign * static_cast<float>(FLT_MAX * (0.25 + 0.75 * random.unit()));
    case Fill::cancelling: return sign * static_cast<float>(1.0 + random.unit());
    }
    return 0.0f;
}

// An interleaved synthesis line of n values: long taps on odd places.
std::vector<float> make_line(int32_t n, Fill fill, Random& random)
{
    std::vector<float> line(static_cast<size_t>(n));
    for (float& x : line) x = draw(random, fill);
    if (fill != Fill::cancelling) return line;
    for (int32_t planted = 0; planted < n / 4 + 1; ++planted) {
        const int32_t centre = random.below(n);
        const bool long_kernel = centre % 2 == 1;
        const float* taps = long_kernel ? synthesis_bank.long_taps : synthesis_bank.short_taps;
        const int32_t reach = long_kernel ? 4 : 3;
        const int32_t a = random.below(reach + 1);
        const int32_t b = (a + 1 + random.below(reach)) % (reach + 1);
        const int32_t place_a = centre + (random.next() & 1 ? a : -a);
        const int32_t place_b = centre + (random.next() & 1 ? b : -b);
        if (place_a < 0 || place_a >= n || place_b < 0 || place_b >= n) continue;
        const int32_t e = 30 + random.below(20);
        const float sign = random.next() & 1 ? -1.0f : 1.0f;
        line[static_cast<size_t>(place_a)] = sign * std::ldexp(taps[b], e);
        line[static_cast<size_t>(place_b)] = -sign * std::ldexp(taps[a], e);
    }
    return line;
}

std::string bits_of(float x)
{
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    char text[64];
    std::snprintf(text, sizeof text, "%.9g (0x%08x)", static_cast<double>(x), bits);
    return text;
}

// Bit for bit, except that any NaN matches any NaN (which NaN survives where two meet
// depends on operand order, and no output byte depends on it).
bool same_floats(const std::vector<float>& actual, const std::vector<float>& plain, const std::string& what)
{
    for (size_t i = 0; i < plain.size(); ++i) {
        if (std::isnan(actual[i]) && std::isnan(plain[i])) continue;
        if (std::memcmp(&actual[i], &plain[i], sizeof(float)) != 0) {
            std::printf("%s: first difference at index %zu: %s, plain gives %s\n", what.c_str(), i,
                        bits_of(actual[i]).c_str(), bits_of(plain[i]).c_str());
            return false;
        }
    }
    return true;
}

// Lanes side by side with stale values in the margins (which the mirror overwrites)
// and an output stride wider than the lanes, so that writes between them show.
bool check_lanes(const Dsp_Kernels& fast, int32_t n, int32_t lanes, Fill fill, Random& random)
{
    std::vector<float> block(static_cast<size_t>((n + 2 * MARGIN) * lanes));
    for (float& x : block) x = draw(random, Fill::edges);
    for (int32_t l = 0; l < lanes; ++l) {
        const std::vector<float> line = make_line(n, fill, random);
        for (int32_t i = 0; i < n; ++i) block[static_cast<size_t>((MARGIN + i) * lanes + l)] = line[i];
    }
    const ptrdiff_t stride = lanes + 3;
    const size_t offset = static_cast<size_t>(MARGIN * lanes);
    auto run = [&](const Dsp_Kernels& kernels, std::vector<float>& line) {
        std::vector<float> out(static_cast<size_t>(n * stride), GUARD);
        line = block;
        kernels.synthesise_lanes(synthesis_bank, line.data() + offset, n, lanes, out.data(), stride);
        return out;
    };
    std::vector<float> plain_line, line;
    const std::vector<float> plain_out = run(plain_dsp_kernels(), plain_line);
    const std::vector<float> out = run(fast, line);
    const std::string what = "synthesise_lanes, n = " + std::to_string(n) + ", " + std::to_string(lanes) +
                             " lanes, " + FILL_NAMES[static_cast<int>(fill)];
    if (!same_floats(line, plain_line, what + ", the mirrored line") || !same_floats(out, plain_out, what))
        return false;

    // The low values alone, against the full synthesis with +0 at the odd places.
    std::vector<float> zero_high = block;
    for (int32_t i = -MARGIN + 1; i < n + MARGIN; i += 2)
        std::fill_n(zero_high.begin() + static_cast<ptrdiff_t>(offset) + i * lanes, lanes, 0.0f);
    std::vector<float> full_out(static_cast<size_t>(n * stride), GUARD), low_out = full_out;
    line = zero_high;
    plain_dsp_kernels().synthesise_lanes(synthesis_bank, line.data() + offset, n, lanes, full_out.data(), stride);
    line = block;
    fast.synthesise_low_lanes(synthesis_bank, line.data() + offset, n, lanes, low_out.data(), stride);
    return same_floats(low_out, full_out, "synthesise_low_lanes" + what.substr(what.find(',')));
}

// One row with guards on both sides and a scratch full of NaN, which must not matter.
bool check_row(const Dsp_Kernels& fast, int32_t n, Fill fill, Random& random)
{
    // A synthesis row holds the even places of its interleaved line, then the odd ones.
    const std::vector<float> line = make_line(n, fill, random);
    std::vector<float> row(static_cast<size_t>(n + 2 * GUARD_FLOATS), GUARD);
    for (int32_t i = 0; i < n; ++i) row[static_cast<size_t>(GUARD_FLOATS + i % 2 * (n / 2) + i / 2)] = line[i];
    auto run = [&](const Dsp_Kernels& kernels) {
        std::vector<float> result = row, scratch(scratch_floats(n, synthesis_bank), NOT_A_NUMBER);
        kernels.synthesise_row(synthesis_bank, result.data() + GUARD_FLOATS, n, scratch.data());
        return result;
    };
    const std::string what = "n = " + std::to_string(n) + ", " + FILL_NAMES[static_cast<int>(fill)];
    if (!same_floats(run(fast), run(plain_dsp_kernels()), "synthesise_row, " + what)) return false;

    // The low values alone, against the full synthesis of the row with +0 high values.
    std::vector<float> zero_high = row, scratch(scratch_floats(n, synthesis_bank), NOT_A_NUMBER);
    std::fill_n(zero_high.begin() + GUARD_FLOATS + n / 2, n / 2, 0.0f);
    plain_dsp_kernels().synthesise_row(synthesis_bank, zero_high.data() + GUARD_FLOATS, n, scratch.data());
    std::vector<float> low = row;
    fast.synthesise_low_row(synthesis_bank, low.data() + GUARD_FLOATS, n, scratch.data());
    return same_floats(low, zero_high, "synthesise_low_row, " + what);
}

bool check_bytes(const Dsp_Kernels& fast, const std::vector<float>& samples)
{
    auto run = [&](const Dsp_Kernels& kernels) {
        std::vector<uint8_t> bytes(samples.size() + GUARD_FLOATS, 0xA5);
        kernels.sample_bytes(samples.data(), static_cast<int32_t>(samples.size()), bytes.data());
        return bytes;
    };
    const std::vector<uint8_t> plain = run(plain_dsp_kernels()), bytes = run(fast);
    for (size_t i = 0; i < plain.size(); ++i) {
        if (bytes[i] == plain[i]) continue;
        std::printf("sample_bytes of %zu samples: first difference at index %zu%s: %d, plain gives %d\n",
                    samples.size(), i, i < samples.size() ? (" for " + bits_of(samples[i])).c_str() : " (beyond)",
                    bytes[i], plain[i]);
        return false;
    }
    return true;
}

bool check_all(const Dsp_Kernels& fast)
{
    Random random{0x9E3779B97F4A7C15u};
    int32_t turn = 0;
    for (int32_t n = 2; n <= LONGEST; n += 2)
        for (int32_t lanes : {1, 2, 3, 5, 1 + n * 7 % 64})
            if (!check_lanes(fast, n, lanes, FILLS[turn++ % 5], random)) return false;
    for (int32_t lanes = 1; lanes <= 64; ++lanes)
        for (int32_t n : {2, 4, 6, 8, 10, 16, 34})
            for (Fill fill : FILLS)
                if (!check_lanes(fast, n, lanes, fill, random)) return false;

    for (int32_t n = 2; n <= LONGEST; n += 2)
        for (Fill fill : FILLS)
            if (!check_row(fast, n, fill, random)) return false;

    // Every edge value at every place of a vector and of the rest.
    const std::vector<float> edges = edge_values();
    for (size_t shift = 0; shift < 16; ++shift) {
        std::vector<float> samples(edges.size() + shift, 128.0f);
        std::copy(edges.begin(), edges.end(), samples.begin() + static_cast<ptrdiff_t>(shift));
        if (!check_bytes(fast, samples)) return false;
    }
    for (int32_t count = 1; count <= LONGEST; ++count) {
        std::vector<float> samples(static_cast<size_t>(count));
        for (float& x : samples)
            x = random.next() % 4 == 0 ? draw(random, Fill::edges) : static_cast<float>(-40.0 + 340.0 * random.unit());
        if (!check_bytes(fast, samples)) return false;
    }
    // The 64 floats on either side of every integer and half from -2 to 258, and floats
    // spread over every bit pattern.
    std::vector<float> near_edges;
    for (int32_t k = -4; k <= 516; ++k) {
        float x = static_cast<float>(k) / 2.0f;
        for (int32_t step = 0; step < 64; ++step) x = std::nextafter(x, -INF);
        for (int32_t step = 0; step < 128; ++step, x = std::nextafter(x, INF)) near_edges.push_back(x);
    }
    if (!check_bytes(fast, near_edges)) return false;
    std::vector<float> spread;
    for (uint64_t bits = 0; bits < (uint64_t{1} << 32); bits += 4093) {
        const uint32_t pattern = static_cast<uint32_t>(bits);
        float x;
        std::memcpy(&x, &pattern, sizeof x);
        spread.push_back(x);
    }
    return check_bytes(fast, spread);
}

}  // namespace

int main()
{
    const Dsp_Kernels chosen = dsp_kernels();
    std::printf("kernel target chosen at start-up: %s\n", chosen.target_name);
    if (chosen.target == PLAIN_DSP_TARGET) {
        std::printf("the start-up check passed over the vector kernels\n");
        return 1;
    }
    if (!check_all(chosen)) return 1;
    std::printf("every output matches the plain kernels\n");
    return 0;
}
