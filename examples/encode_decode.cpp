// encode_decode LAYOUT WIDTH HEIGHT GOPS RATE DECODE_RATE IN.yuv OUT.bin OUT.yuv
//
// Encodes raw planar YUV through the swell API into memory, writes the stream to
// OUT.bin, decodes that stream at DECODE_RATE and writes the frames to OUT.yuv.
// LAYOUT is 420 or 422. The files are those enc420/enc422 and dec420/dec422 write.
#include <swell/swell.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static std::vector<uint8_t> read_file(const char* path)
{
    std::vector<uint8_t> bytes;
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) throw swell::Codec_Error(swell::Error_Code::read_error);
    uint8_t buffer[65536];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) bytes.insert(bytes.end(), buffer, buffer + got);
    std::fclose(file);
    return bytes;
}

static void write_file(const char* path, const std::vector<uint8_t>& bytes)
{
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || std::fclose(file) != 0)
        throw swell::Codec_Error(swell::Error_Code::write_error);
}

int main(int argc, char** argv)
{
    if (argc != 10) {
        std::fprintf(stderr, "usage: %s LAYOUT WIDTH HEIGHT GOPS RATE DECODE_RATE IN.yuv OUT.bin OUT.yuv\n", argv[0]);
        return 2;
    }
    try {
        swell::Encoder_Settings settings;
        settings.layout = std::strcmp(argv[1], "422") == 0 ? swell::Chroma_Layout::yuv422 : swell::Chroma_Layout::yuv420;
        settings.width = std::atoi(argv[2]);
        settings.height = std::atoi(argv[3]);
        settings.gop_count = std::atoi(argv[4]);
        settings.rate = std::strtof(argv[5], nullptr);
        const float decode_rate = std::strtof(argv[6], nullptr);

        // Encode one GOP at a time from memory; an input shorter than its GOPs codes
        // the missing samples as -1, as the programs do.
        const swell::Encoder encoder(settings);
        const std::vector<uint8_t> raw = read_file(argv[7]);
        const size_t gop_bytes = static_cast<size_t>(encoder.gop_bytes());
        std::vector<uint8_t> stream;
        std::vector<uint8_t> gop(gop_bytes);
        for (int32_t g = 0; g < settings.gop_count; ++g) {
            const size_t start = std::min(raw.size(), g * gop_bytes);
            const size_t valid = std::min(gop_bytes, raw.size() - start);
            std::fill(gop.begin(), gop.end(), 0);
            std::copy_n(raw.begin() + static_cast<long>(start), valid, gop.begin());
            const std::vector<uint8_t> block = encoder.encode_gop(g, gop, valid);
            stream.insert(stream.end(), block.begin(), block.end());
        }
        const std::span<const uint8_t> tail = swell::Encoder::stream_tail();
        stream.insert(stream.end(), tail.begin(), tail.end());
        write_file(argv[8], stream);

        // Decode from memory, pushing the whole stream at once.
        swell::Decoder_Settings decoder_settings;
        decoder_settings.layout = settings.layout;
        swell::Decoder decoder(decoder_settings);
        decoder.feed(stream);
        decoder.finish();
        decoder.read_header();
        decoder.set_rate(decode_rate);
        std::vector<uint8_t> frames;
        while (decoder.decode_next_gop([&](int32_t, int32_t, std::span<const uint8_t> frame) {
            frames.insert(frames.end(), frame.begin(), frame.end());
        })) {
        }
        write_file(argv[9], frames);
        std::printf("%s: %zu stream bytes, %zu frame bytes\n", argv[0], stream.size(), frames.size());
        return 0;
    } catch (const swell::Codec_Error& error) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error.what());
        return 1;
    }
}
