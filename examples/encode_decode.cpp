// encode_decode LAYOUT WIDTH HEIGHT GOPS RATE DECODE_RATE IN.yuv OUT.bin OUT.yuv
//
// Encodes raw planar YUV through the swell C++ interface's RAII handles over the C
// interface into memory, writes the stream to OUT.bin, decodes that stream at
// DECODE_RATE and writes the frames to OUT.yuv.
// LAYOUT is 420 or 422. The files are those enc420/enc422 and dec420/dec422 write.
#include <swell/swell.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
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
        swell_encoder_settings settings = swell::default_encoder_settings();
        settings.layout = std::strcmp(argv[1], "422") == 0 ? SWELL_LAYOUT_422 : SWELL_LAYOUT_420;
        settings.width = std::atoi(argv[2]);
        settings.height = std::atoi(argv[3]);
        settings.gop_count = std::atoi(argv[4]);
        settings.rate = std::strtof(argv[5], nullptr);
        // An input shorter than its GOPs codes the missing frames as -1, as the programs do.
        settings.fill = SWELL_FILL_MINUS_ONE;
        const float decode_rate = std::strtof(argv[6], nullptr);

        // Encode frame by frame from memory; with the GOP count given, the pieces come
        // out in stream order.
        swell::Frame_Encoder encoder(settings);
        const std::vector<uint8_t> raw = read_file(argv[7]);
        const size_t frame_bytes = static_cast<size_t>(swell_frame_bytes(settings.layout, settings.width, settings.height));
        const size_t frames_given = std::min(raw.size() / frame_bytes, size_t(settings.gop_count) * SWELL_FRAMES_PER_GOP);
        std::vector<uint8_t> stream;
        swell_block block;
        for (size_t f = 0; f <= frames_given; ++f) {
            if (f < frames_given) {
                encoder.send(std::span<const uint8_t>(raw.data() + f * frame_bytes, frame_bytes));
            } else {
                encoder.flush();
            }
            while (encoder.receive(block)) stream.insert(stream.end(), block.data, block.data + block.size);
        }
        write_file(argv[8], stream);

        // Decode from memory, pushing the whole stream at once.
        swell_decoder_settings decoder_settings = swell::default_decoder_settings();
        decoder_settings.layout = settings.layout;
        swell::Frame_Decoder decoder(decoder_settings);
        decoder.send(stream);
        decoder.finish();
        swell_stream_info info;
        decoder.info(info);
        if (!(decode_rate > 0.0f)) throw swell::Codec_Error(swell::Error_Code::request_rate_not_positive);
        decoder.set_budget(0, swell_gop_budget(info.width, info.height, decode_rate));
        std::vector<uint8_t> frames;
        swell_frame frame;
        while (decoder.receive(frame)) {
            // The decoder's own buffer holds the planes one after the other.
            const uint8_t* start = frame.picture.data[0];
            frames.insert(frames.end(), start, start + frame_bytes);
        }
        write_file(argv[9], frames);
        std::printf("%s: %zu stream bytes, %zu frame bytes\n", argv[0], stream.size(), frames.size());
        return 0;
    } catch (const swell::Codec_Error& error) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error.what());
        return 1;
    }
}
