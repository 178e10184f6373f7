/* Decodes a swell stream to raw frames (Y, U, V planes, one byte per sample) with the
 * library's C interface, as a program in C would: bytes pushed as they are read,
 * frames taken as they come.
 *
 *   decode STREAM OUT.yuv [420|422] [RATE]     RATE: bits per pixel, at most the stored one
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <swell/swell.h>

static int fail(const char* what, int status)
{
    fprintf(stderr, "decode: %s: %s\n", what, swell_error_message(status));
    return 1;
}

int main(int argc, char** argv)
{
    swell_decoder_settings settings;
    swell_decoder* decoder = NULL;
    swell_stream_info info;
    swell_frame frame;
    FILE *in, *out;
    unsigned char chunk[1 << 16];
    int header_known = 0, status, p;
    long frames = 0;
    float rate = 0.0f;

    if (argc < 3 || argc > 5) {
        fprintf(stderr, "usage: decode STREAM OUT.yuv [420|422] [RATE]   (swell %s)\n", swell_version());
        return 2;
    }
    swell_decoder_default_settings(&settings);
    settings.layout = argc > 3 && strcmp(argv[3], "422") == 0 ? SWELL_LAYOUT_422 : SWELL_LAYOUT_420;
    settings.threads = 0; /* every CPU the process may use */
    if (argc > 4) rate = (float)atof(argv[4]);
    in = fopen(argv[1], "rb");
    out = fopen(argv[2], "wb");
    if (in == NULL || out == NULL) {
        fprintf(stderr, "decode: cannot open %s\n", in == NULL ? argv[1] : argv[2]);
        return 1;
    }
    status = swell_decoder_open(&decoder, &settings);
    if (status < 0) return fail("open", status);

    for (;;) {
        if (!header_known && swell_decoder_info(decoder, &info) == SWELL_OK) {
            header_known = 1;
            if (rate > 0.0f) {
                status = swell_decoder_set_budget(decoder, 0, swell_gop_budget(info.width, info.height, rate));
                if (status < 0) return fail("rate", status);
            }
        }
        status = swell_decoder_receive_frame(decoder, NULL, &frame);
        if (status == SWELL_OK) {
            for (p = 0; p < 3; ++p) {
                int32_t width, height, row;
                swell_plane_size(settings.layout, info.width, info.height, p, &width, &height);
                for (row = 0; row < height; ++row)
                    fwrite(frame.picture.data[p] + row * frame.picture.stride[p], 1, (size_t)width, out);
            }
            ++frames;
        } else if (status == SWELL_ERROR_NEED_MORE_DATA) {
            const size_t got = fread(chunk, 1, sizeof chunk, in);
            status = got > 0 ? swell_decoder_send(decoder, chunk, got) : swell_decoder_finish(decoder);
            if (status < 0) return fail("input", status);
        } else if (status == SWELL_ERROR_END_OF_STREAM) {
            break;
        } else {
            return fail(argv[1], status);
        }
    }
    swell_decoder_close(decoder);
    fclose(in);
    if (fclose(out) != 0) {
        fprintf(stderr, "decode: cannot write %s\n", argv[2]);
        return 1;
    }
    fprintf(stderr, "%ld frames of %dx%d\n", frames, (int)info.width, (int)info.height);
    return 0;
}
