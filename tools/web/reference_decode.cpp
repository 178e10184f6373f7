// The native decoder's frames at a byte budget per GOP, for the web tests to compare
// the WebAssembly decoder and the player with:
//   reference_decode STREAM 420|422 BUDGET...
// writes every GOP's 16 frames as raw video to standard output, GOP k decoded from
// the whole stream at BUDGET k (the last BUDGET for the GOPs after it; "max" for the
// stored budget), through the library's ordinary whole-stream decoder at a rate whose
// budget is that byte count.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "swell/swell.hpp"

namespace {

// A float rate whose budget is `budget` bytes, searched from (budget + 1) / (2 x area)
// one float step at a time (a step moves the budget by less than a byte on the small
// pictures the tests use).
float rate_for_budget(const swell::Stream_Info& info, int64_t budget)
{
    float rate = static_cast<float>((budget + 1.0) / (2.0 * info.height * info.width));
    for (int32_t step = 0; step < 1000000; ++step) {
        const int64_t at = swell::gop_budget_for(info.height, info.width, rate);
        if (at == budget) return rate;
        rate = std::nextafter(rate, at < budget ? INFINITY : 0.0f);
    }
    std::fprintf(stderr, "reference_decode: no rate gives a budget of %lld bytes\n", static_cast<long long>(budget));
    std::exit(1);
}

struct Memory_Reader {
    const std::vector<uint8_t>& stream;
    size_t at = 0;
    size_t operator()(uint8_t* data, size_t size)
    {
        const size_t count = std::min(size, stream.size() - at);
        std::memcpy(data, stream.data() + at, count);
        at += count;
        return count;
    }
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: reference_decode STREAM 420|422 BUDGET...\n");
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    const std::vector<uint8_t> stream((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    swell::Decoder_Settings settings;
    settings.layout = std::strcmp(argv[2], "422") == 0 ? swell::Chroma_Layout::yuv422 : swell::Chroma_Layout::yuv420;
    try {
        swell::Stream_Info info;
        {
            swell::Decoder decoder(settings);
            info = decoder.read_header(Memory_Reader{stream});
        }
        std::vector<int64_t> budgets;
        for (int32_t k = 0; k < info.gop_count; ++k) {
            const char* given = argv[std::min(3 + k, argc - 1)];
            budgets.push_back(std::strcmp(given, "max") == 0 ? info.gop_budget : std::atoll(given));
        }
        std::map<int32_t, std::vector<uint8_t>> frames;  // by GOP
        std::map<int64_t, bool> decoded;
        for (const int64_t budget : budgets) {
            if (decoded[budget]) continue;
            decoded[budget] = true;
            swell::Decoder decoder(settings);
            Memory_Reader reader{stream};
            const swell::Read_Function read = std::ref(reader);  // one position for both calls
            decoder.read_header(read);
            if (budget != info.gop_budget) decoder.set_rate(rate_for_budget(info, budget));
            decoder.decode_stream(read, {}, [&](int32_t gop, int32_t, std::span<const uint8_t> data) {
                if (budgets[static_cast<size_t>(gop)] == budget)
                    frames[gop].insert(frames[gop].end(), data.begin(), data.end());
            });
        }
        for (const auto& [gop, bytes] : frames) std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    } catch (const swell::Codec_Error& error) {
        std::fprintf(stderr, "reference_decode: %s\n", error.what());
        return 1;
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
