/* The C interface, compiled as C: each check prints where it failed and the run
 * ends with status 1 if any did. */
#include "swell/swell.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Exercises the swell library through its C interface and counts what does not hold in one shared
   counter. Clips are made by formula or read from test vectors, turned into streams by encode or
   by whole-stream calls, and then decoded, walked, extracted or cut short, with the results
   compared byte for byte. Several routes lead to the same bytes or frames (pushed, pulled, GOP by
   GOP, at several thread counts), so one route serves as the reference for another. The callback
   structures near each test stand in for files and outputs and can be told to fail at a chosen
   point. The tests share no changing state but the counter, so each can run alone or in another
   order. */
static int failures = 0;

/* The do-while wrapper makes a check one statement, so it can follow an if or a for without
   braces. The condition is evaluated once in any build, unlike an assert under NDEBUG, which is
   why calls that do the real work may stand inside it. A failed check does not return, so the code
   after it still runs. */
#define CHECK(condition)                                                   \
    do {                                                                   \
        if (!(condition)) {                                                \
            fprintf(stderr, "%s:%d: CHECK(%s)\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                    \
        }                                                                  \
    } while (0)

/* Builds the expected text from the three numeric macros and compares the linked library's answer
   with it and with the string macro. A header whose numbers and string disagree, or a library
   built from another header version, fails here. */
static void test_version(void)
{
    char expected[32];
    snprintf(expected, sizeof expected, "%d.%d.%d", SWELL_VERSION_MAJOR, SWELL_VERSION_MINOR, SWELL_VERSION_PATCH);
    CHECK(strcmp(swell_version(), expected) == 0);
    CHECK(strcmp(swell_version(), SWELL_VERSION_STRING) == 0);
}

/* Every code from SWELL_OK down to SWELL_ERROR_LAST has a message of its own; any
 * other value, the unused -16 included, is "unknown error". */
static void test_error_messages(void)
{
    int status, other;
    CHECK(strcmp(swell_error_message(-16), "unknown error") == 0);
    /* Codes run downwards, so the loop decrements. The inner loop compares each message with those
       of the codes nearer SWELL_OK: for status -3 that is SWELL_OK down to -2, which covers each
       pair once. */
    for (status = SWELL_OK; status >= SWELL_ERROR_LAST; --status) {
        if (status == -16) continue;
        const char* message = swell_error_message(status);
        CHECK(message != NULL && message[0] != '\0');
        CHECK(strcmp(message, "unknown error") != 0);
        for (other = SWELL_OK; other > status; --other)
            if (other != -16) CHECK(strcmp(message, swell_error_message(other)) != 0);
    }
    /* The values just past both ends of the range must fall back to the general text, so a code
       added below SWELL_ERROR_LAST without moving that constant is noticed here. */
    CHECK(strcmp(swell_error_message(SWELL_ERROR_LAST - 1), "unknown error") == 0);
    CHECK(strcmp(swell_error_message(1), "unknown error") == 0);
    CHECK(strcmp(swell_error_message(SWELL_ERROR_BLOCK_OUTSIDE_STREAM),
                 "corrupt stream: GOP block outside the file") == 0);
    CHECK(strcmp(swell_error_message(SWELL_ERROR_NEED_MORE_DATA), "more stream data is needed") == 0);
}

static void test_default_settings(void)
{
    swell_encoder_settings e;
    swell_decoder_settings d;
    size_t i;
    /* Filled with a nonzero pattern first, so a field the defaults function forgets keeps 0x5a
       bytes and fails. Without this, leftover zeros on the stack could pass for defaults. */
    memset(&e, 0x5a, sizeof e);
    memset(&d, 0x5a, sizeof d);
    swell_encoder_default_settings(&e);
    swell_decoder_default_settings(&d);
    CHECK(e.layout == SWELL_LAYOUT_420 && e.threads == 1 && e.pool == NULL && e.gop_count == 0);
    CHECK(e.fill == SWELL_FILL_REPEAT && e.width == 0 && e.height == 0 && e.rate == 0.0f);
    CHECK(d.layout == SWELL_LAYOUT_420 && d.threads == 1 && d.pool == NULL);
    CHECK(d.max_picture_area == 0 && d.max_gop_count == 0);
    /* The bound comes from the array itself, so the loops stay right if the number of reserved
       entries changes. */
    for (i = 0; i < sizeof e.reserved / sizeof e.reserved[0]; ++i) CHECK(e.reserved[i] == 0);
    for (i = 0; i < sizeof d.reserved / sizeof d.reserved[0]; ++i) CHECK(d.reserved[i] == 0);
}

/* ---------------------------------------------------------------------------------
 * Streams through the push interfaces */

typedef struct {
    /* A growing byte buffer. All zeros is a valid empty one; data comes from realloc and is
       released with a plain free by whoever holds the structure. Copying the structure shares the
       data, so just one of the copies may free it. */
    uint8_t* data;
    size_t size, capacity;
} Bytes;

/* Grows to twice the size needed, so many small appends cost few reallocations. Three appends of
   4096 bytes to an empty buffer give a capacity of 8192, then fit exactly, then give 24576. The
   source must not lie inside the buffer being grown, as realloc may move it. */
static void append(Bytes* bytes, const uint8_t* data, size_t size)
{
    if (bytes->size + size > bytes->capacity) {
        bytes->capacity = 2 * (bytes->size + size);
        bytes->data = (uint8_t*)realloc(bytes->data, bytes->capacity);
    }
    memcpy(bytes->data + bytes->size, data, size);
    bytes->size += size;
}

/* Reads a whole file into memory the caller frees. A file that cannot be opened counts as one
   failure and yields an empty result with null data, which free accepts. */
static Bytes read_file(const char* name)
{
    Bytes bytes = {NULL, 0, 0};
    char path[4096];
    uint8_t chunk[4096];
    size_t got;
    FILE* file;
    /* Names are relative to TEST_DATA_DIR, a string macro the build has to define for this source
       to compile. */
    snprintf(path, sizeof path, "%s/%s", TEST_DATA_DIR, name);
    file = fopen(path, "rb");
    if (file == NULL) {
        fprintf(stderr, "cannot open %s\n", path);
        ++failures;
        return bytes;
    }
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) append(&bytes, chunk, got);
    fclose(file);
    return bytes;
}

/* Moving texture: each frame a shifted pattern of every plane. */
static void make_clip(uint8_t* clip, int32_t layout, int32_t width, int32_t height, int32_t frames)
{
    /* The packed size of all three planes, so the one running index i below passes through the
       planes without a break. */
    const int64_t frame_bytes = swell_frame_bytes(layout, width, height);
    int32_t f;
    int64_t i;
    /* The frame number adds 5 modulo 256 per frame, so no two frames of a 40-frame clip are alike
       and a frame out of place is noticed. For width 64, sample 64 of frame 1 is 448 + 13 + 5 +
       128 = 594, stored as 82. The index is 64 bits wide, so its square does not overflow. */
    for (f = 0; f < frames; ++f)
        for (i = 0; i < frame_bytes; ++i)
            clip[f * frame_bytes + i] = (uint8_t)((i * 7 + (i / width) * 13 + f * 5 + ((i * i) >> 5)) & 0xFF);
}

/* Planes of a frame with rows `pad` bytes longer than the picture, in one buffer. */
typedef struct {
    /* The picture holds pointers into buffer and the strides, while widths and heights hold the
       true plane sizes. Releasing buffer releases all three planes, and copies of picture are
       valid only until then. */
    swell_picture picture;
    int32_t widths[3], heights[3];
    uint8_t* buffer;
} Padded_Frame;

/* Lays out three planes whose rows are longer than their samples, in a buffer the caller frees
   through frame->buffer. It runs over the planes twice because the pointers can be set only once
   the total is known and the memory allocated. */
static void padded_frame(Padded_Frame* frame, int32_t layout, int32_t width, int32_t height, int32_t pad)
{
    size_t total = 0, at = 0;
    int32_t p;
    for (p = 0; p < 3; ++p) {
        swell_plane_size(layout, width, height, p, &frame->widths[p], &frame->heights[p]);
        /* Each plane gets a different amount of padding, so code that uses one plane's stride for
           another goes wrong visibly. A 32 x 32 picture in 4:2:0 with pad 9 has strides 41, 28 and
           31, and a buffer of 1312 + 448 + 496 = 2256 bytes. */
        frame->picture.stride[p] = frame->widths[p] + pad + 3 * p;
        total += (size_t)(frame->picture.stride[p] * frame->heights[p]);
    }
    frame->buffer = (uint8_t*)malloc(total);
    /* The value 0xEE marks bytes nobody should write. pack_frame looks for the same value, so the
       two must change together. */
    memset(frame->buffer, 0xEE, total);
    for (p = 0; p < 3; ++p) {
        frame->picture.data[p] = frame->buffer + at;
        at += (size_t)(frame->picture.stride[p] * frame->heights[p]);
    }
}

/* The padded frame's samples as one packed frame; false if the padding was touched. */
static int pack_frame(const Padded_Frame* frame, uint8_t* out)
{
    /* Copies the rows of plane 0, then 1, then 2 without gaps, the order unpack_frame reads them
       in, so out needs room for one packed frame. The samples are copied in full even when the
       padding turns out to be changed. */
    int32_t p, r, c;
    int clean = 1;
    for (p = 0; p < 3; ++p)
        for (r = 0; r < frame->heights[p]; ++r) {
            const uint8_t* row = frame->picture.data[p] + r * frame->picture.stride[p];
            memcpy(out, row, (size_t)frame->widths[p]);
            out += frame->widths[p];
            /* One padding byte that differs clears the result for good, as it is only ever
               combined with "and". A decoder that writes past the end of a row is caught here. */
            for (c = frame->widths[p]; c < frame->picture.stride[p]; ++c) clean &= row[c] == 0xEE;
        }
    return clean;
}

/* The inverse of pack_frame: spreads a packed frame over the padded rows. Only the samples are
   written, so the 0xEE padding stays as padded_frame left it. */
static void unpack_frame(const uint8_t* packed, Padded_Frame* frame)
{
    int32_t p, r;
    for (p = 0; p < 3; ++p)
        for (r = 0; r < frame->heights[p]; ++r) {
            memcpy(frame->picture.data[p] + r * frame->picture.stride[p], packed, (size_t)frame->widths[p]);
            packed += frame->widths[p];
        }
}

/* The cases are written as positional initialisers, so a field added or moved here shifts the
   values in all of them. A gop_count of 0 leaves the encoder to learn the count at the flush;
   packed chooses between send_packed and send_frame with padded rows. */
typedef struct {
    int32_t layout, width, height, gop_count, frames, threads, fill, packed;
    float rate;
    int32_t trailer;
} Encode_Case;

/* Every block in stream order: with the count left 0, block 0 comes last and goes first. */
static Bytes encode(const Encode_Case* c, const uint8_t* clip)
{
    /* Block 0 is collected apart from the rest because its place in the output differs from its
       place in the stream. The two parts are joined at the end. */
    Bytes stream = {NULL, 0, 0}, first = {NULL, 0, 0}, rest = {NULL, 0, 0};
    swell_encoder_settings settings;
    swell_encoder* encoder = NULL;
    swell_block block;
    Padded_Frame frame;
    const int64_t frame_bytes = swell_frame_bytes(c->layout, c->width, c->height);
    int32_t f;
    int status, tail_seen = 0;
    /* Defaults go in first, so a setting the case does not mention has a defined value rather than
       what was on the stack. */
    swell_encoder_default_settings(&settings);
    settings.layout = c->layout;
    settings.width = c->width;
    settings.height = c->height;
    settings.gop_count = c->gop_count;
    settings.rate = c->rate;
    settings.threads = c->threads;
    settings.fill = c->fill;
    settings.trailer = c->trailer;
    /* A fixed 25/1 rate for all cases; test_walk_and_trailer expects to read these two numbers
       back from the trailer. */
    settings.frame_rate_num = 25;
    settings.frame_rate_den = 1;
    CHECK(swell_encoder_open(&encoder, &settings) == SWELL_OK);
    if (encoder == NULL) return stream;
    padded_frame(&frame, c->layout, c->width, c->height, 9);
    /* Before any frame has been sent there is nothing to hand out, and the answer must be a
       request for data and no failure. */
    CHECK(swell_encoder_receive_block(encoder, &block) == SWELL_ERROR_NEED_MORE_DATA);
    /* One round more than there are frames: the extra round flushes instead of sending, so blocks
       that come out only at the end pass through the same receiving loop. */
    for (f = 0; f <= c->frames; ++f) {
        if (f < c->frames) {
            if (c->packed) {
                CHECK(swell_encoder_send_packed(encoder, clip + f * frame_bytes, (size_t)frame_bytes) == SWELL_OK);
            } else {
                unpack_frame(clip + f * frame_bytes, &frame);
                CHECK(swell_encoder_send_frame(encoder, &frame.picture) == SWELL_OK);
            }
        } else {
            CHECK(swell_encoder_flush(encoder) == SWELL_OK);
        }
        /* Takes out all blocks that are ready before the next frame is sent, and copies their
           bytes at once. A send may complete no block at all, in which case the loop body does not
           run. */
        while ((status = swell_encoder_receive_block(encoder, &block)) == SWELL_OK) {
            if (block.kind == SWELL_BLOCK_TAIL) tail_seen = 1;
            /* Only the GOP block with index 0 goes to first. The kind is tested as well as the
               index, so the tail lands in rest. */
            append(block.kind == SWELL_BLOCK_GOP && block.gop_index == 0 ? &first : &rest, block.data, block.size);
        }
        /* Shows why the receiving loop stopped: while frames are still to come the encoder wants
           more, and after the flush it reports the end. Any other status is an error that the loop
           alone would hide. */
        CHECK(status == (f < c->frames ? SWELL_ERROR_NEED_MORE_DATA : SWELL_ERROR_END_OF_STREAM));
    }
    CHECK(tail_seen);
    /* After the flush the encoder is closed to input, so even a well-formed frame is refused. */
    CHECK(swell_encoder_send_packed(encoder, clip, (size_t)frame_bytes) == SWELL_ERROR_INVALID_ARGUMENT);
    swell_encoder_close(encoder);
    /* The parts are copied into stream, so both are freed here and the caller owns only the
       result. */
    append(&stream, first.data, first.size);
    append(&stream, rest.data, rest.size);
    free(first.data);
    free(rest.data);
    free(frame.buffer);
    return stream;
}

/* Room for blocks and budgets per GOP in the test structures. The streams made here have three
   GOPs or fewer; a longer one needs this raised, since the arrays filled through it keep no more
   than this many entries. */
#define MAX_GOPS 8

/* Cases are cleared with memset and then filled in, so 0 has to be a sensible value for each field
   left alone. The exception is chunk: with 0 bytes per send the decode loop would not advance. */
typedef struct {
    int32_t layout, threads;
    size_t chunk;            /* bytes per send */
    /* Negative budgets are passed on like positive ones, as only 0 means "not set". Setting entry
       0 alone therefore applies to the whole stream. */
    int64_t budgets[MAX_GOPS]; /* for GOP k on; 0: keep the one before */
    int32_t seek_gop;        /* start there: 0 from the start */
    int into_caller_planes;
} Decode_Case;

/* Every frame of a push decode, packed, in order: how many in *frame_count. */
static uint8_t* decode(const Decode_Case* c, const Bytes* stream, int32_t* frame_count)
{
    swell_decoder_settings settings;
    swell_decoder* decoder = NULL;
    swell_stream_info info;
    swell_frame frame;
    Padded_Frame planes;
    uint8_t* frames = NULL;
    int64_t frame_bytes = 0;
    size_t sent = 0;
    int32_t count = 0, k, header_known = 0, finished = 0;
    int status;
    *frame_count = 0;
    swell_decoder_default_settings(&settings);
    settings.layout = c->layout;
    settings.threads = c->threads;
    CHECK(swell_decoder_open(&decoder, &settings) == SWELL_OK);
    if (decoder == NULL) return NULL;
    /* With no bytes sent, both the header and a frame are simply not there yet, so both calls ask
       for data. */
    CHECK(swell_decoder_info(decoder, &info) == SWELL_ERROR_NEED_MORE_DATA);
    CHECK(swell_decoder_receive_frame(decoder, NULL, &frame) == SWELL_ERROR_NEED_MORE_DATA);
    /* The planes are allocated only once the header gives the size. A null pointer here keeps the
       free at the end valid if the header is never read. */
    planes.buffer = NULL;
    /* Each turn does one thing: set up after the header, take a frame, finish the input, or send
       one chunk. Data is sent only after the decoder has asked for it, so the loop also tests that
       it asks at the right times. */
    for (;;) {
        /* Budgets are chosen once the header is known, before any frame is asked for. */
        if (!header_known && swell_decoder_info(decoder, &info) == SWELL_OK) {
            /* Set before anything else, so this setup runs once. The frame size comes from the
               stream's own coded dimensions and not from the case. */
            header_known = 1;
            frame_bytes = swell_frame_bytes(c->layout, info.width, info.height);
            padded_frame(&planes, c->layout, info.width, info.height, 5);
            for (k = 0; k < info.gop_count && k < MAX_GOPS; ++k)
                if (c->budgets[k] != 0) CHECK(swell_decoder_set_budget(decoder, k, c->budgets[k]) == SWELL_OK);
            if (c->seek_gop > 0) {
                /* The block's offset from a walk of the stream. */
                swell_walker* walker = NULL;
                swell_block_info block;
                /* Stays -1 if the GOP is not in the stream, a value the seek check below would
                   then be given. */
                int64_t offset = -1;
                CHECK(swell_walker_open(&walker) == SWELL_OK);
                CHECK(swell_walker_send(walker, stream->data, stream->size) == SWELL_OK);
                CHECK(swell_walker_finish(walker) == SWELL_OK);
                while (swell_walker_next_block(walker, &block) == SWELL_OK)
                    if (block.gop_index == c->seek_gop) offset = block.offset;
                swell_walker_close(walker);
                CHECK(swell_decoder_seek(decoder, c->seek_gop, offset) == SWELL_OK);
                /* Sending resumes at the block's first byte. The header was already taken in
                   before the seek, so it is not sent again. */
                sent = (size_t)offset;
            }
            /* Goes round again to ask for a frame first, since the bytes already sent may be
               enough for one. */
            continue;
        }
        /* Until the header is known there are no caller planes to offer, so a null picture is
           passed even when the case wants them used. */
        status = swell_decoder_receive_frame(decoder, c->into_caller_planes && header_known ? &planes.picture : NULL,
                                             &frame);
        if (status == SWELL_OK) {
            /* A GOP has 16 frames, and counting begins at the GOP sought. With seek_gop 1 and 17
               frames taken, the next one must be GOP 2, frame 1. */
            CHECK(frame.gop_index == c->seek_gop + count / 16 && frame.frame_index == count % 16);
            frames = (uint8_t*)realloc(frames, (size_t)((count + 1) * frame_bytes));
            if (c->into_caller_planes) {
                /* The returned picture must point at the caller's planes, not at a copy. The same
                   planes serve for all frames, so each frame is packed away before the next is
                   asked for. */
                CHECK(frame.picture.data[0] == planes.picture.data[0]);
                CHECK(pack_frame(&planes, frames + count * frame_bytes));
            } else {
                Padded_Frame own;
                int32_t p;
                /* Wraps the decoder's own picture so that pack_frame can read it. Only the
                   pointers and strides are taken over; own.buffer is left unset and must not be
                   freed. */
                own.picture = frame.picture;
                for (p = 0; p < 3; ++p)
                    swell_plane_size(c->layout, info.width, info.height, p, &own.widths[p], &own.heights[p]);
                /* The result is dropped on purpose: the padding of the decoder's own rows was not
                   filled with 0xEE, so the padding check means nothing here. */
                pack_frame(&own, frames + count * frame_bytes);
            }
            ++count;
            continue;
        }
        if (status == SWELL_ERROR_END_OF_STREAM) break;
        CHECK(status == SWELL_ERROR_NEED_MORE_DATA);
        if (status != SWELL_ERROR_NEED_MORE_DATA) break;
        /* All bytes are sent and the decoder still asks for more, so the end is announced once and
           the loop goes back to collect the remaining frames. */
        if (sent == stream->size) {
            CHECK(!finished); /* once the stream has ended, nothing more is needed */
            if (finished) break;
            CHECK(swell_decoder_finish(decoder) == SWELL_OK);
            finished = 1;
            continue;
        }
        {
            /* The last chunk is whatever is left: of 20 bytes in chunks of 7, the sends are 7, 7
               and 6. */
            const size_t n = stream->size - sent < c->chunk ? stream->size - sent : c->chunk;
            CHECK(swell_decoder_send(decoder, stream->data + sent, n) == SWELL_OK);
            sent += n;
        }
    }
    swell_decoder_close(decoder);
    free(planes.buffer);
    *frame_count = count;
    /* Handed over to the caller to free; it is null when no frame came out. */
    return frames;
}

/* GOP k alone from the prefix its budget needs, into planes with long rows. */
static uint8_t* decode_gop_alone(int32_t layout, const Bytes* stream, int32_t gop, int64_t budget)
{
    swell_decoder_settings settings;
    swell_decoder* decoder = NULL;
    swell_stream_info info;
    swell_walker* walker = NULL;
    swell_block_info block;
    Padded_Frame planes[16];
    swell_picture pictures[16];
    uint8_t* frames = NULL;
    int64_t frame_bytes, offset = -1, length = 0, prefix;
    int32_t f;
    /* The header takes 16 bytes: 15 must be reported as too few, and 16 must be enough without any
       block data behind them. */
    CHECK(swell_read_stream_info(stream->data, 15, &info) == SWELL_ERROR_NEED_MORE_DATA);
    CHECK(swell_read_stream_info(stream->data, 16, &info) == SWELL_OK);
    CHECK(swell_walker_open(&walker) == SWELL_OK);
    CHECK(swell_walker_send(walker, stream->data, stream->size) == SWELL_OK);
    /* Runs through all blocks and keeps the place of the wanted one. The walker is not finished
       here, as the blocks can be taken without announcing the end of the input. */
    while (swell_walker_next_block(walker, &block) == SWELL_OK)
        if (block.gop_index == gop) offset = block.offset, length = block.length;
    swell_walker_close(walker);
    /* The length the walker reports must also follow from the header and the block's first byte
       alone, which is all a reader at a random position would have. */
    CHECK(length == swell_block_length(&info, stream->data[offset]));
    /* How much of the block a decode at this budget reads. A budget below the stored one leaves
       the rest of the block unused. */
    prefix = swell_bytes_for_budget(length, budget);
    swell_decoder_default_settings(&settings);
    settings.layout = layout;
    settings.threads = 2;
    CHECK(swell_decoder_open(&decoder, &settings) == SWELL_OK);
    frame_bytes = swell_frame_bytes(layout, info.width, info.height);
    frames = (uint8_t*)malloc((size_t)(16 * frame_bytes));
    for (f = 0; f < 16; ++f) {
        padded_frame(&planes[f], layout, info.width, info.height, 11);
        /* Copies the pointers and strides into the plain array the library takes. The memory still
           belongs to planes, which is checked and freed after the decode. */
        pictures[f] = planes[f].picture;
    }
    {
        /* Only the prefix, copied so that nothing after it can be read. */
        uint8_t* copy = (uint8_t*)malloc((size_t)prefix);
        memcpy(copy, stream->data + offset, (size_t)prefix);
        /* One byte less than the computed prefix must be refused and the exact prefix accepted,
           which pins the value from both sides. The same decoder is used for both calls, so the
           refusal must leave it usable. */
        CHECK(swell_decode_gop(decoder, &info, gop, copy, (size_t)prefix - 1, budget, pictures) ==
              SWELL_ERROR_NEED_MORE_DATA);
        CHECK(swell_decode_gop(decoder, &info, gop, copy, (size_t)prefix, budget, pictures) == SWELL_OK);
        free(copy);
    }
    /* Frames are packed in order, so frame f starts at f * frame_bytes, the same layout decode
       returns. The padding of all 16 frames is checked before their buffers go. */
    for (f = 0; f < 16; ++f) {
        CHECK(pack_frame(&planes[f], frames + f * frame_bytes));
        free(planes[f].buffer);
    }
    swell_decoder_close(decoder);
    return frames;
}

/* The conformance stream v1 from its raw frames, sent frame by frame (with the
 * encoder's -1 fill for its short last GOP it is what enc420 writes). */
static void test_encoder_writes_the_conformance_stream(void)
{
    Bytes clip = read_file("vectors/moving_32x32_420.yuv");
    Bytes expected = read_file("vectors/v1.bin");
    const int64_t frame_bytes = swell_frame_bytes(SWELL_LAYOUT_420, 32, 32);
    /* Taken from the file's length: a 32 x 32 frame in 4:2:0 is 1024 + 256 + 256 = 1536 bytes. A
       partial frame at the end would be dropped by the division. */
    const int32_t frames = (int32_t)(clip.size / (size_t)frame_bytes);
    int32_t threads, packed;
    /* The step of 3 gives 1 and 4 threads. With both ways of sending frames, that makes four runs
       that must produce identical bytes. */
    for (threads = 1; threads <= 4; threads += 3)
        for (packed = 0; packed <= 1; ++packed) {
            const Encode_Case c = {SWELL_LAYOUT_420, 32, 32, 2, frames, threads, SWELL_FILL_MINUS_ONE, packed, 0.4f, 0};
            Bytes stream = encode(&c, clip.data);
            /* Sizes are compared first, so memcmp does not run past the end of a shorter stream.
               The same order is used in the other comparisons of whole streams. */
            CHECK(stream.size == expected.size && memcmp(stream.data, expected.data, expected.size) == 0);
            free(stream.data);
        }
    free(clip.data);
    free(expected.data);
}

/* ---------------------------------------------------------------------------------
 * Whole GOPs and whole streams on an encoder */

typedef struct {
    /* The data is borrowed from the test's clip, and at is the read position, so a new run needs a
       new reader or at set back to 0. */
    const uint8_t* data;
    size_t size, at;
    int fail_at_end; /* return -1 instead of the end of the input */
} Memory_Reader;

/* A read callback: returns the bytes given, 0 at the end of the input, or -1 for a failure. The
   caller has to cope with getting less than it asked for. */
static int64_t read_memory(void* user, uint8_t* data, size_t size)
{
    Memory_Reader* reader = (Memory_Reader*)user;
    size_t n = reader->size - reader->at;
    /* The failure comes only once all input has been handed out, so the encoder already holds data
       when the read fails. */
    if (n == 0 && reader->fail_at_end) return -1;
    if (n > size) n = size;
    /* Makes the lengths uneven, so they do not line up with frames: 1536 becomes 1003. The result
       does not exceed the n it replaces, as 1001 gives 1000 and 1007 gives 1006. */
    if (n > 1000) n = 1000 + n % 7; /* short reads */
    memcpy(data, reader->data + reader->at, n);
    reader->at += n;
    return (int64_t)n;
}

/* Collects blocks the way encode does, with block 0 apart, since with the count learnt from the
   input it cannot be assumed to arrive first. The caller joins first and rest and frees both. */
typedef struct {
    Bytes first, rest;
    int32_t next_gop, blocks, stop_after; /* stop_after: fail at that many blocks (0: never) */
} Block_Sink;

/* The block is stored and counted before the decision to stop, so with stop_after 1 the sink ends
   up holding one block. The tail is not expected through this callback, which the kind check
   states. */
static int take_block(void* user, const swell_block* block)
{
    Block_Sink* sink = (Block_Sink*)user;
    CHECK(block->kind == SWELL_BLOCK_GOP);
    append(block->gop_index == 0 ? &sink->first : &sink->rest, block->data, block->size);
    sink->blocks += 1;
    return sink->stop_after != 0 && sink->blocks == sink->stop_after;
}

/* Counts events by stage and keeps the byte figure of the latest one, to compare with the total
   the encoder reports at the end. */
typedef struct {
    int32_t started, finished, stop_at; /* stop_at: fail at that many events (0: never) */
    int64_t last_bytes;
} Progress_Count;

/* Stops on the sum of both stages: stop_at 3 ends the run at the third event, whichever stage it
   has. */
static int count_progress(void* user, const swell_progress* progress)
{
    Progress_Count* count = (Progress_Count*)user;
    if (progress->stage == SWELL_PROGRESS_STARTED) count->started += 1;
    if (progress->stage == SWELL_PROGRESS_FINISHED) count->finished += 1;
    count->last_bytes = progress->bytes;
    return count->stop_at != 0 && count->started + count->finished == count->stop_at;
}

static int keep_write(void* user, const uint8_t* data, size_t size)
{
    append((Bytes*)user, data, size);
    return 0;
}

static void test_whole_stream_encoding(void)
{
    /* The two bytes that close a stream. Neither encode_stream nor encode_gop hands them to the
       callbacks, so the test appends them before comparing with the vector. */
    static const uint8_t TAIL[2] = {0x00, 0x02};
    Bytes clip = read_file("vectors/moving_32x32_420.yuv");
    Bytes expected = read_file("vectors/v1.bin");
    /* Sixteen frames of 1536 bytes, so 24576 bytes for a whole GOP. */
    const size_t gop_bytes = (size_t)swell_frame_bytes(SWELL_LAYOUT_420, 32, 32) * 16;
    swell_encoder_settings settings;
    swell_encoder* encoder = NULL;
    int32_t threads, count_later;
    swell_encoder_default_settings(&settings);
    settings.width = 32;
    settings.height = 32;
    settings.rate = 0.4f;
    CHECK(swell_default_thread_count() >= 1 && swell_default_thread_count() <= SWELL_MAX_THREADS);

    /* The stream of the push encoder, read through a function, at any thread count and
     * with the count given or learnt from the input. */
    for (threads = 1; threads <= 4; threads += 3)
        for (count_later = 0; count_later <= 1; ++count_later) {
            Memory_Reader reader = {NULL, 0, 0, 0};
            Block_Sink sink = {{NULL, 0, 0}, {NULL, 0, 0}, 0, 0, 0};
            Progress_Count progress = {0, 0, 0, 0};
            /* Starts at a value no run can report, so a result left unset is noticed. */
            int64_t written = -1;
            reader.data = clip.data;
            reader.size = clip.size;
            settings.threads = threads;
            settings.gop_count = count_later ? 0 : 2;
            CHECK(swell_encoder_open(&encoder, &settings) == SWELL_OK);
            CHECK(swell_encoder_encode_stream(encoder, read_memory, &reader, take_block, &sink, count_progress,
                                              &progress, &written) == SWELL_OK);
            /* Puts the stream together in file order: block 0, the later blocks, then the tail.
               Joining before the comparison makes the order of arrival irrelevant. */
            append(&sink.first, sink.rest.data, sink.rest.size);
            append(&sink.first, TAIL, 2);
            CHECK(sink.first.size == expected.size && memcmp(sink.first.data, expected.data, expected.size) == 0);
            /* The encoder counts only what it handed out, hence the 2 tail bytes less, and the
               last progress event must already show that full sum. */
            CHECK(written == (int64_t)expected.size - 2 && progress.last_bytes == written);
            CHECK(sink.blocks == 2 && progress.started == 2 && progress.finished == 2);
            swell_encoder_close(encoder);
            free(sink.first.data);
            free(sink.rest.data);
        }

    /* GOP by GOP: the same blocks, with the count given late for block 0. */
    {
        Bytes stream = {NULL, 0, 0};
        uint8_t* gop = (uint8_t*)calloc(gop_bytes, 1);
        int32_t g;
        settings.threads = 1;
        settings.gop_count = 0;
        CHECK(swell_encoder_open(&encoder, &settings) == SWELL_OK);
        /* Zero stands for "not known" in the settings, but as an explicit count it is refused. The
           encoder must still accept a proper count on the next line. */
        CHECK(swell_encoder_set_gop_count(encoder, 0) == SWELL_ERROR_GOP_COUNT);
        CHECK(swell_encoder_set_gop_count(encoder, 2) == SWELL_OK);
        for (g = 0; g < 2; ++g) {
            const size_t start = gop_bytes * (size_t)g;
            /* The real bytes in this GOP. A clip of 46080 bytes, 30 frames, would give 24576 for
               GOP 0 and 21504 for GOP 1. The first test avoids an unsigned subtraction that would
               wrap round when the clip ends before start. */
            const size_t valid = clip.size > start ? (clip.size - start < gop_bytes ? clip.size - start : gop_bytes) : 0;
            /* Clears what the GOP before left behind, so the bytes after valid are zeros and not
               old samples. */
            memset(gop, 0, gop_bytes);
            memcpy(gop, clip.data + start, valid);
            CHECK(swell_encoder_encode_gop(encoder, g, gop, gop_bytes, valid, keep_write, &stream) == SWELL_OK);
        }
        append(&stream, TAIL, 2);
        CHECK(stream.size == expected.size && memcmp(stream.data, expected.data, expected.size) == 0);
        /* The buffer must be exactly one GOP long; a single byte less is refused, whatever the
           number of valid bytes. */
        CHECK(swell_encoder_encode_gop(encoder, 0, gop, gop_bytes - 1, 0, keep_write, &stream) ==
              SWELL_ERROR_INVALID_ARGUMENT);
        /* Once a frame is pushed, the count is the push state's to keep. */
        CHECK(swell_encoder_send_packed(encoder, gop, gop_bytes / 16) == SWELL_OK);
        CHECK(swell_encoder_set_gop_count(encoder, 3) == SWELL_ERROR_INVALID_ARGUMENT);
        swell_encoder_close(encoder);
        free(gop);
        free(stream.data);
    }

    /* A callback that fails stops the run with its status. */
    {
        typedef struct {
            int fail_read, stop_block, stop_progress, status;
        } Failure_Case;
        /* Each row makes one callback fail and leaves the others working, so the expected status
           can have only one cause. */
        static const Failure_Case cases[] = {
            {1, 0, 0, SWELL_ERROR_READ}, {0, 1, 0, SWELL_ERROR_WRITE}, {0, 0, 3, SWELL_ERROR_CALLBACK}};
        size_t i;
        settings.threads = 2;
        settings.gop_count = 0;
        for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
            Memory_Reader reader = {NULL, 0, 0, 0};
            Block_Sink sink = {{NULL, 0, 0}, {NULL, 0, 0}, 0, 0, 0};
            Progress_Count progress = {0, 0, 0, 0};
            reader.data = clip.data;
            reader.size = clip.size;
            reader.fail_at_end = cases[i].fail_read;
            sink.stop_after = cases[i].stop_block;
            progress.stop_at = cases[i].stop_progress;
            CHECK(swell_encoder_open(&encoder, &settings) == SWELL_OK);
            CHECK(swell_encoder_encode_stream(encoder, read_memory, &reader, take_block, &sink, count_progress,
                                              &progress, NULL) == cases[i].status);
            /* With the count left open and two GOPs in the clip, no more than one block may come
               out before the failure takes effect, even with two threads at work. */
            CHECK(sink.blocks <= 1);
            swell_encoder_close(encoder);
            free(sink.first.data);
            free(sink.rest.data);
        }
    }

    /* Sizes that must code as they are. */
    settings.gop_count = 1;
    settings.width = 36;
    settings.exact_size = 1;
    /* A width of 36 cannot be coded as it stands, so it is refused when the exact size is demanded
       and accepted when rounding up is allowed. The variable still holds the closed encoder of the
       last run, so this also shows that a refused open sets it to null. */
    CHECK(swell_encoder_open(&encoder, &settings) == SWELL_ERROR_PICTURE_SIZE && encoder == NULL);
    settings.exact_size = 0;
    CHECK(swell_encoder_open(&encoder, &settings) == SWELL_OK);
    swell_encoder_close(encoder);
    free(clip.data);
    free(expected.data);
}

/* Counts and null pointers are tested before memcmp, which relies on both. Two empty results do
   not count as the same, so a decode that gave nothing cannot pass. */
static int same_frames(const uint8_t* a, int32_t a_count, const uint8_t* b, int32_t b_count, int64_t frame_bytes)
{
    return a_count == b_count && a != NULL && b != NULL && memcmp(a, b, (size_t)(a_count * frame_bytes)) == 0;
}

static void test_push_decoding(void)
{
    /* 4:2:2, three GOPs, the last one short and completed by repeating its last frame. */
    enum { W = 64, H = 48, FRAMES = 40 };
    const int32_t layout = SWELL_LAYOUT_422;
    const int64_t frame_bytes = swell_frame_bytes(layout, W, H);
    uint8_t* clip = (uint8_t*)malloc((size_t)(FRAMES * frame_bytes));
    /* The reference case: one thread, padded rows, count not given. The two cases after it change
       the thread count, the way frames are sent and whether the count is known. */
    const Encode_Case by_frames = {layout, W, H, 0, FRAMES, 1, SWELL_FILL_REPEAT, 0, 1.5f, 0};
    const Encode_Case threaded = {layout, W, H, 0, FRAMES, 4, SWELL_FILL_REPEAT, 1, 1.5f, 0};
    const Encode_Case counted = {layout, W, H, 3, FRAMES, 2, SWELL_FILL_REPEAT, 1, 1.5f, 0};
    Bytes stream, other;
    const int64_t stored = swell_gop_budget(W, H, 1.5f);
    /* The full stored budget, about half of it at an odd offset, two small ones and a negative
       one. Later steps refer to these by index: 0 is the best quality and 3 is 40. */
    const int64_t budgets[] = {stored, stored / 2 + 3, 700, 40, -5};
    uint8_t *whole[5], *frames;
    int32_t whole_count[5], count, b, k;
    size_t chunk_index;
    const size_t chunks[] = {1, 7, 4096};

    make_clip(clip, layout, W, H, FRAMES);
    stream = encode(&by_frames, clip);
    /* The same stream at any thread count, however frames are sent, count given or not. */
    other = encode(&threaded, clip);
    CHECK(other.size == stream.size && memcmp(other.data, stream.data, stream.size) == 0);
    free(other.data);
    other = encode(&counted, clip);
    CHECK(other.size == stream.size && memcmp(other.data, stream.data, stream.size) == 0);
    free(other.data);

    /* Whole-stream decodes at each budget, in one send. */
    for (b = 0; b < 5; ++b) {
        Decode_Case c;
        memset(&c, 0, sizeof c);
        c.layout = layout;
        c.threads = 1;
        c.chunk = stream.size;
        /* Only GOP 0 gets a budget, and the others follow it, so each result is a decode of the
           whole stream at one budget. */
        c.budgets[0] = budgets[b];
        whole[b] = decode(&c, &stream, &whole_count[b]);
        /* Forty frames fill two GOPs and half of a third. The decoder returns whole GOPs, so 48
           frames come out, and that holds at the smallest and the negative budget too. */
        CHECK(whole_count[b] == 48);
    }
    /* Makes sure the budget changes the pictures at all. If it did not, the comparisons by budget
       below would pass without proving anything. */
    CHECK(!same_frames(whole[0], whole_count[0], whole[2], whole_count[2], frame_bytes));

    /* Pushes of 1, 7 and 4096 bytes, at 1 and 3 threads, into caller planes or not. */
    for (chunk_index = 0; chunk_index < 3; ++chunk_index) {
        Decode_Case c;
        memset(&c, 0, sizeof c);
        c.layout = layout;
        /* The middle size, 7 bytes, runs on three threads; the 1-byte and 7-byte cases use caller
           planes and the 4096-byte case the decoder's own. */
        c.threads = chunk_index == 1 ? 3 : 1;
        c.chunk = chunks[chunk_index];
        c.into_caller_planes = chunk_index != 2;
        c.budgets[0] = budgets[1];
        frames = decode(&c, &stream, &count);
        CHECK(same_frames(frames, count, whole[1], whole_count[1], frame_bytes));
        free(frames);
    }

    /* GOP k alone at each budget equals GOP k of the whole-stream decode there. */
    for (b = 0; b < 5; ++b)
        for (k = 0; k < 3; ++k) {
            frames = decode_gop_alone(layout, &stream, k, budgets[b]);
            /* GOP k starts k * 16 frames into the whole decode: a 64 x 48 frame in 4:2:2 is 6144
               bytes, so GOP 2 begins at byte 196608. */
            CHECK(memcmp(frames, whole[b] + k * 16 * frame_bytes, (size_t)(16 * frame_bytes)) == 0);
            free(frames);
        }

    /* A budget per GOP: each GOP as the whole-stream decode at its budget. */
    {
        Decode_Case c;
        memset(&c, 0, sizeof c);
        c.layout = layout;
        c.threads = 3;
        c.chunk = 7;
        /* The budget rises from 700 to the full one and then drops to 40, so a decoder that can
           change it in one direction only, or applies it a GOP late, is caught. */
        c.budgets[0] = budgets[2];
        c.budgets[1] = budgets[0];
        c.budgets[2] = budgets[3];
        frames = decode(&c, &stream, &count);
        CHECK(count == 48);
        CHECK(memcmp(frames, whole[2], (size_t)(16 * frame_bytes)) == 0);
        CHECK(memcmp(frames + 16 * frame_bytes, whole[0] + 16 * frame_bytes, (size_t)(16 * frame_bytes)) == 0);
        CHECK(memcmp(frames + 32 * frame_bytes, whole[3] + 32 * frame_bytes, (size_t)(16 * frame_bytes)) == 0);
        free(frames);
    }

    /* Seeking to GOP 1 and 2: the frames from there on. */
    for (k = 1; k < 3; ++k) {
        Decode_Case c;
        memset(&c, 0, sizeof c);
        c.layout = layout;
        c.threads = 2;
        c.chunk = 4096;
        /* Set for GOP 0, before the seek; it must still hold for the GOP the decode starts at. */
        c.budgets[0] = budgets[1];
        c.seek_gop = k;
        c.into_caller_planes = 1;
        frames = decode(&c, &stream, &count);
        /* Frames before the sought GOP do not come out: 32 remain from GOP 1 and 16 from GOP 2. */
        CHECK(count == 48 - 16 * k);
        CHECK(count > 0 && memcmp(frames, whole[1] + 16 * k * frame_bytes, (size_t)(count * frame_bytes)) == 0);
        free(frames);
    }

    for (b = 0; b < 5; ++b) free(whole[b]);
    free(stream.data);
    free(clip);
}

/* ---------------------------------------------------------------------------------
 * Walks, extraction and the trailer through callbacks */

/* A stream in memory behind the read, skip and read-at functions, handing out at most
 * `piece` bytes a read. */
typedef struct {
    /* The bytes are borrowed. The counter reads is raised by file_read_at alone, and piece limits
       file_read alone. To use the source again, at has to be set back to 0 by hand. */
    const Bytes* bytes;
    size_t at, piece;
    int reads, fail;
} Memory_File;

/* Returns 0 once everything has been read, which is how the library learns of the end. With fail
   set, the position does not move. */
static int64_t file_read(void* user, uint8_t* data, size_t size)
{
    Memory_File* source = (Memory_File*)user;
    size_t n = source->bytes->size - source->at;
    if (source->fail) return -1;
    if (n > size) n = size;
    if (n > source->piece) n = source->piece;
    memcpy(data, source->bytes->data + source->at, n);
    source->at += n;
    return (int64_t)n;
}

/* Passes over fewer bytes than asked when the end is near and says so in its result, so a skip
   beyond the end does not move the position out of the data. */
static int64_t file_skip(void* user, int64_t count)
{
    Memory_File* source = (Memory_File*)user;
    const size_t left = source->bytes->size - source->at;
    const size_t n = (size_t)count < left ? (size_t)count : left;
    source->at += n;
    return (int64_t)n;
}

/* Works from the given offset and leaves at alone. The call is counted even when it fails, and the
   offset must not lie past the end, or the unsigned subtraction wraps. */
static int64_t file_read_at(void* user, int64_t offset, uint8_t* data, size_t size)
{
    Memory_File* source = (Memory_File*)user;
    size_t n = source->bytes->size - (size_t)offset;
    ++source->reads;
    if (source->fail) return -1;
    if (n > size) n = size;
    memcpy(data, source->bytes->data + offset, n);
    return (int64_t)n;
}

static int append_bytes(void* user, const uint8_t* data, size_t size)
{
    append((Bytes*)user, data, size);
    return 0;
}

/* Keeps copies of the block records, so they remain usable after the walker is closed. A stop_at
   of 0 does not stop the walk, because the count is at least 1 when it is compared. */
typedef struct {
    swell_block_info blocks[MAX_GOPS];
    int32_t count, stop_at;
} Walked;

/* Counting goes on after the array is full, so a check on count notices surplus blocks that were
   not stored. */
static int keep_block(void* user, const swell_block_info* block)
{
    Walked* walked = (Walked*)user;
    if (walked->count < MAX_GOPS) walked->blocks[walked->count] = *block;
    ++walked->count;
    return walked->count == walked->stop_at;
}

/* Compares field by field rather than with memcmp, since padding bytes inside a structure need not
   match. A field added to the block record has to be added here to be compared. */
static int same_block(const swell_block_info* a, const swell_block_info* b)
{
    return a->gop_index == b->gop_index && a->offset == b->offset && a->length == b->length &&
           a->overshoot == b->overshoot && a->top_plane == b->top_plane && a->means[0] == b->means[0] &&
           a->means[1] == b->means[1] && a->means[2] == b->means[2];
}

/* Turns walked blocks into the offset and length pairs a trailer index holds. The index needs room
   for all of them, and the count must not exceed MAX_GOPS, as no more were stored. */
static void index_of(const Walked* walked, swell_index_entry* index)
{
    int32_t i;
    for (i = 0; i < walked->count; ++i) {
        index[i].offset = walked->blocks[i].offset;
        index[i].length = walked->blocks[i].length;
    }
}

/* The trailer the encoder adds is found by the push walker after the tail, by reads at
 * the end of the file and by parsing its last bytes; it writes back to its own bytes,
 * and every disagreement with the stream has its status. */
static void test_walk_and_trailer(void)
{
    /* Neither side is a size that codes as it is: the stream carries 48 x 40, while the trailer
       must keep 45 x 33. Both pairs are checked below. */
    enum { W = 45, H = 33, FRAMES = 40 };
    const int32_t layout = SWELL_LAYOUT_420;
    uint8_t* clip = (uint8_t*)malloc((size_t)(FRAMES * swell_frame_bytes(layout, W, H)));
    const Encode_Case tagged = {layout, W, H, 0, FRAMES, 2, SWELL_FILL_REPEAT, 1, 1.0f, 1};
    Bytes file, bare, junk = {NULL, 0, 0};
    swell_stream_info info, walked_info;
    Walked walked, pulled;
    swell_walker* walker = NULL;
    swell_block_info block;
    swell_trailer trailer, again;
    swell_index_entry index[SWELL_MAX_GOP_COUNT], blocks[MAX_GOPS];
    Memory_File source;
    size_t trailer_size = 0, size = 0;
    uint8_t written[512];
    int32_t status, i;

    make_clip(clip, layout, W, H, FRAMES);
    file = encode(&tagged, clip);
    {
        Encode_Case plain = tagged;
        plain.trailer = 0;
        bare = encode(&plain, clip);
    }
    /* The trailer may only be added behind the stream; everything before it must equal the same
       encode without one. */
    CHECK(file.size > bare.size && memcmp(file.data, bare.data, bare.size) == 0);

    /* The push walk: blocks, then the trailer once the walker is finished. */
    memset(&walked, 0, sizeof walked);
    CHECK(swell_walker_open(&walker) == SWELL_OK);
    CHECK(swell_walker_send(walker, file.data, file.size) == SWELL_OK);
    CHECK(swell_walker_info(walker, &walked_info) == SWELL_OK);
    /* More bytes could still follow, so the trailer cannot be judged yet, although all the data
       has been sent. Taking out the blocks does not change that; the second call proves it, and
       only finish does. */
    CHECK(swell_walker_trailer(walker, &trailer, index, SWELL_MAX_GOP_COUNT) == SWELL_ERROR_NEED_MORE_DATA);
    while (swell_walker_next_block(walker, &block) == SWELL_OK) keep_block(&walked, &block);
    CHECK(walked.count == 3 && walked_info.gop_count == 3 && walked_info.width == 48 && walked_info.height == 40);
    CHECK(swell_walker_trailer(walker, &trailer, index, SWELL_MAX_GOP_COUNT) == SWELL_ERROR_NEED_MORE_DATA);
    CHECK(swell_walker_finish(walker) == SWELL_OK);
    CHECK(swell_walker_trailer(walker, &trailer, index, SWELL_MAX_GOP_COUNT) == SWELL_OK);
    swell_walker_close(walker);
    index_of(&walked, blocks);
    CHECK(trailer.status == SWELL_TRAILER_FOUND && trailer.index_count == 3);
    /* Compared for equality, so a field that is present without having been asked for fails as
       well as one that is missing. */
    CHECK(trailer.fields.present == (SWELL_FIELD_LAYOUT | SWELL_FIELD_FRAME_RATE | SWELL_FIELD_FRAME_COUNT |
                                     SWELL_FIELD_PICTURE_SIZE));
    CHECK(trailer.fields.layout == layout && trailer.fields.frame_count == FRAMES);
    CHECK(trailer.fields.frame_rate_num == 25 && trailer.fields.frame_rate_den == 1);
    CHECK(trailer.fields.picture_width == W && trailer.fields.picture_height == H);
    trailer_size = (size_t)trailer.size;
    CHECK(trailer_size == file.size - bare.size);
    for (i = 0; i < 3; ++i) CHECK(index[i].offset == blocks[i].offset && index[i].length == blocks[i].length);

    /* The pull walk, in pieces of 7 with skips, gives the same blocks; a block function
     * that returns nonzero stops it there. */
    memset(&pulled, 0, sizeof pulled);
    /* Reads of 7 bytes are smaller than the 16-byte header, so the walk has to put even that
       together from several reads. */
    source.bytes = &file, source.at = 0, source.piece = 7, source.reads = 0, source.fail = 0;
    CHECK(swell_walk(file_read, &source, file_skip, &source, keep_block, &pulled, &info) == SWELL_OK);
    CHECK(pulled.count == 3 && info.gop_count == 3 && info.gop_budget == walked_info.gop_budget);
    for (i = 0; i < 3; ++i) CHECK(same_block(&pulled.blocks[i], &walked.blocks[i]));
    memset(&pulled, 0, sizeof pulled);
    pulled.stop_at = 2;
    source.at = 0;
    /* Without a skip function the walk must still get from block to block with reads alone. The
       callback stops at the second block, so the count shows that none was delivered after it. */
    CHECK(swell_walk(file_read, &source, NULL, NULL, keep_block, &pulled, &info) == SWELL_ERROR_CALLBACK);
    CHECK(pulled.count == 2);
    source.at = 0, source.fail = 1;
    CHECK(swell_walk(file_read, &source, NULL, NULL, NULL, NULL, &info) == SWELL_ERROR_READ);

    /* From the end of the file: one read, or the end record first, then the rest. */
    source.fail = 0, source.reads = 0;
    CHECK(swell_read_trailer(file_read_at, &source, (int64_t)file.size, &again, index, SWELL_MAX_GOP_COUNT) ==
          SWELL_OK);
    /* One read at the end of the file must be enough for a trailer this small, and the result must
       agree with what the push walker found. */
    CHECK(source.reads == 1 && again.status == SWELL_TRAILER_FOUND && again.size == trailer.size);
    CHECK(memcmp(&again.fields, &trailer.fields, sizeof again.fields) == 0);
    source.fail = 1;
    CHECK(swell_read_trailer(file_read_at, &source, (int64_t)file.size, &again, index, SWELL_MAX_GOP_COUNT) ==
          SWELL_ERROR_READ);
    /* The last 16 bytes are not the whole trailer, so none is reported yet, but wanted tells how
       many bytes from the end the caller has to supply next time. The call itself succeeds. */
    CHECK(swell_parse_trailer(file.data + file.size - 16, 16, (int64_t)file.size, &again, NULL, 0) == SWELL_OK);
    CHECK(again.status == SWELL_TRAILER_NONE && again.wanted == trailer.size);
    /* An index longer than the room: the count, and the entries that fit. */
    memset(index, 0, sizeof index[0] * 3);
    CHECK(swell_parse_trailer(file.data, file.size, (int64_t)file.size, &again, index, 1) == SWELL_OK);
    CHECK(again.status == SWELL_TRAILER_FOUND && again.index_count == 3);
    CHECK(index[0].length == blocks[0].length && index[1].length == 0);

    /* Written again from what was found: the same bytes. */
    CHECK(swell_trailer_bytes(&trailer.fields, blocks, 3, NULL, 0, &size) == SWELL_OK && size == trailer_size);
    CHECK(swell_trailer_bytes(&trailer.fields, blocks, 3, written, size - 1, &size) == SWELL_ERROR_INVALID_ARGUMENT);
    CHECK(swell_trailer_bytes(&trailer.fields, blocks, 3, written, sizeof written, &size) == SWELL_OK);
    CHECK(size == trailer_size && memcmp(written, file.data + bare.size, size) == 0);
    {
        /* Layout 2 is no valid value. The fields are changed in a copy because the originals are
           still the reference. */
        swell_trailer_fields wrong = trailer.fields;
        wrong.layout = 2;
        CHECK(swell_trailer_bytes(&wrong, blocks, 3, NULL, 0, &size) == SWELL_ERROR_INVALID_ARGUMENT);
    }

    /* Checked against the stream. */
    CHECK(swell_parse_trailer(file.data, file.size, (int64_t)file.size, &again, index, SWELL_MAX_GOP_COUNT) == SWELL_OK);
    CHECK(swell_check_trailer(&again, index, &walked_info, blocks, 3, (int64_t)file.size, &status) == SWELL_OK);
    CHECK(status == SWELL_TRAILER_FOUND);
    /* The call succeeds even when trailer and stream disagree; the verdict is in status. One
       offset moved by a byte gives a differing index, and naming only two of the three blocks
       makes the trailer appear in the wrong place. */
    blocks[1].offset += 1;
    CHECK(swell_check_trailer(&again, index, &walked_info, blocks, 3, (int64_t)file.size, &status) == SWELL_OK);
    CHECK(status == SWELL_TRAILER_INDEX_DIFFERS);
    CHECK(swell_check_trailer(&again, index, &walked_info, blocks, 2, (int64_t)file.size, &status) == SWELL_OK);
    CHECK(status == SWELL_TRAILER_MISPLACED);
    blocks[1].offset -= 1;
    /* The trailer has three index entries, so leaving out the array is a wrong call and not a
       verdict on the stream. */
    CHECK(swell_check_trailer(&again, NULL, &walked_info, blocks, 3, (int64_t)file.size, &status) ==
          SWELL_ERROR_INVALID_ARGUMENT);

    /* A bare stream has none; bytes after its tail that are no trailer are a cut one. */
    append(&junk, bare.data, bare.size);
    /* The 32 is the length of the text without its terminating zero. */
    append(&junk, (const uint8_t*)"not a trailer at all, only bytes", 32);
    {
        const Bytes* files[2] = {&bare, &junk};
        const int32_t expected[2] = {SWELL_TRAILER_NONE, SWELL_TRAILER_TRUNCATED};
        for (i = 0; i < 2; ++i) {
            CHECK(swell_walker_open(&walker) == SWELL_OK);
            CHECK(swell_walker_send(walker, files[i]->data, files[i]->size) == SWELL_OK);
            CHECK(swell_walker_finish(walker) == SWELL_OK);
            /* Only takes the blocks out; their contents do not matter here, so the body is empty. */
            while (swell_walker_next_block(walker, &block) == SWELL_OK) {
            }
            /* A null index with no room is accepted in both runs, since no entries are reported. */
            CHECK(swell_walker_trailer(walker, &again, NULL, 0) == SWELL_OK);
            CHECK(again.status == expected[i] && again.index_count == 0 && again.fields.present == 0);
            swell_walker_close(walker);
        }
    }

    /* Every status has its own text. */
    for (status = SWELL_TRAILER_FOUND; status <= SWELL_TRAILER_SIZE_TOO_LARGE; ++status) {
        int32_t other;
        CHECK(strcmp(swell_trailer_status_text(status), "it is not understood") != 0);
        for (other = SWELL_TRAILER_FOUND; other < status; ++other)
            CHECK(strcmp(swell_trailer_status_text(status), swell_trailer_status_text(other)) != 0);
    }
    CHECK(strcmp(swell_trailer_status_text(SWELL_TRAILER_DAMAGED), "its CRC does not match its records (damaged)") == 0);
    CHECK(strcmp(swell_trailer_status_text(SWELL_TRAILER_SIZE_TOO_LARGE + 1), "it is not understood") == 0);

    free(junk.data);
    free(bare.data);
    free(file.data);
    free(clip);
}

/* Records what an extraction reports: the header, how often it was told, and each block in both
   forms. Setting refuse makes the header callback stop the run. */
typedef struct {
    int headers, refuse;
    swell_stream_info info;
    swell_block_info read[MAX_GOPS], written[MAX_GOPS];
    int32_t count;
} Extracted;

static int see_header(void* user, const swell_stream_info* info)
{
    Extracted* extracted = (Extracted*)user;
    ++extracted->headers;
    extracted->info = *info;
    return extracted->refuse;
}

/* As in keep_block, the count goes on when the arrays are full, so the comparison with the
   stream's GOP count still notices too many. */
static int see_blocks(void* user, const swell_block_info* read, const swell_block_info* written)
{
    Extracted* extracted = (Extracted*)user;
    if (extracted->count < MAX_GOPS) {
        extracted->read[extracted->count] = *read;
        extracted->written[extracted->count] = *written;
    }
    ++extracted->count;
    return 0;
}

/* An extraction tells the header first and every block cut, as read and as written;
 * a header refused stops it before anything is written. */
static void test_extract_stream(void)
{
    Bytes stream = read_file("vectors/v1.bin"), out = {NULL, 0, 0}, plain = {NULL, 0, 0};
    Memory_File source = {&stream, 0, 4096, 0, 0};
    Extracted extracted;
    Walked walked;
    swell_stream_info info;
    int64_t length = 0, offset = 0;
    int32_t i;

    memset(&walked, 0, sizeof walked);
    /* A plain walk of the source gives the offsets and lengths that the "as read" records are
       compared with. */
    CHECK(swell_walk(file_read, &source, NULL, NULL, keep_block, &walked, &info) == SWELL_OK);
    memset(&extracted, 0, sizeof extracted);
    source.at = 0;
    CHECK(swell_extract_stream(file_read, &source, append_bytes, &out, 0.2f, SWELL_LAYOUT_420, see_header, &extracted,
                               see_blocks, &extracted, &length) == SWELL_OK);
    source.at = 0;
    /* The simple call must write the same bytes as the one with callbacks, and it accepts a null
       pointer for the length. */
    CHECK(swell_extract(file_read, &source, append_bytes, &plain, 0.2f, SWELL_LAYOUT_420, NULL) == SWELL_OK);
    CHECK(out.size == plain.size && memcmp(out.data, plain.data, out.size) == 0 && length == (int64_t)out.size);
    CHECK(extracted.headers == 1 && extracted.info.gop_count == info.gop_count && extracted.info.rate == info.rate);
    CHECK(extracted.count == info.gop_count);
    for (i = 0; i < extracted.count && i < MAX_GOPS; ++i) {
        CHECK(extracted.read[i].gop_index == i && extracted.written[i].gop_index == i);
        CHECK(extracted.read[i].offset == walked.blocks[i].offset && extracted.read[i].length == walked.blocks[i].length);
        /* The blocks written must follow each other without gaps, so offset is the sum of the
           lengths so far. The first starts at 0, which means the stream header is counted as part
           of block 0. */
        CHECK(extracted.written[i].offset == offset && extracted.written[i].length <= extracted.read[i].length);
        CHECK(extracted.written[i].overshoot == extracted.written[i].length - swell_gop_budget(32, 32, 0.2f));
        offset += extracted.written[i].length;
    }
    /* After the last block only the two tail bytes are left. */
    CHECK(offset + 2 == length);

    /* At the stored rate the stream is copied as it is: no blocks are told. */
    memset(&extracted, 0, sizeof extracted);
    source.at = 0;
    /* Empties the buffer but keeps its memory for the next run. */
    out.size = 0;
    CHECK(swell_extract_stream(file_read, &source, append_bytes, &out, info.rate, SWELL_LAYOUT_420, see_header,
                               &extracted, see_blocks, &extracted, &length) == SWELL_OK);
    CHECK(extracted.headers == 1 && extracted.count == 0);
    CHECK(out.size == stream.size && memcmp(out.data, stream.data, stream.size) == 0);

    memset(&extracted, 0, sizeof extracted);
    extracted.refuse = 1;
    source.at = 0;
    out.size = 0;
    CHECK(swell_extract_stream(file_read, &source, append_bytes, &out, 0.2f, SWELL_LAYOUT_420, see_header, &extracted,
                               see_blocks, &extracted, &length) == SWELL_ERROR_CALLBACK);
    /* The run stops before the first write, so the output stays empty and the length is set to 0
       rather than left at the value of the run before. */
    CHECK(extracted.headers == 1 && extracted.count == 0 && out.size == 0 && length == 0);

    free(out.data);
    free(plain.data);
    free(stream.data);
}

/* Statuses of calls outside their contract and of damaged input. */
static void test_refusals(void)
{
    swell_encoder_settings e;
    swell_decoder_settings d;
    swell_encoder* encoder = NULL;
    swell_decoder* decoder = NULL;
    swell_stream_info info;
    swell_frame frame;
    Bytes stream = read_file("vectors/v1.bin");
    uint8_t byte = 0;

    /* Each wrong value is put right before the next is tried, so every refused open has a single
       reason. */
    swell_encoder_default_settings(&e);
    e.width = 64;
    e.height = 64;
    e.gop_count = 1;
    e.rate = 0.0f;
    CHECK(swell_encoder_open(&encoder, &e) == SWELL_ERROR_RATE_NOT_POSITIVE && encoder == NULL);
    e.rate = 1.0f;
    e.width = 0;
    CHECK(swell_encoder_open(&encoder, &e) == SWELL_ERROR_PICTURE_SIZE);
    e.width = 64;
    /* One above the largest thread count allowed; the count of 2049 below is likewise beyond the
       limit on GOPs. */
    e.threads = 257;
    CHECK(swell_encoder_open(&encoder, &e) == SWELL_ERROR_THREAD_COUNT);
    e.threads = 1;
    e.gop_count = 2049;
    CHECK(swell_encoder_open(&encoder, &e) == SWELL_ERROR_GOP_COUNT);
    e.gop_count = 0;
    CHECK(swell_encoder_open(&encoder, &e) == SWELL_OK);
    /* One byte is not a frame. The refusal must not harm the encoder, whose flush then fails for
       another reason: no frame was sent, so there is no GOP to count. */
    CHECK(swell_encoder_send_packed(encoder, &byte, 1) == SWELL_ERROR_INVALID_ARGUMENT);
    CHECK(swell_encoder_flush(encoder) == SWELL_ERROR_GOP_COUNT);
    CHECK(swell_encoder_flush(encoder) == SWELL_ERROR_GOP_COUNT); /* and from then on */
    swell_encoder_close(encoder);

    swell_decoder_default_settings(&d);
    d.layout = 2;
    CHECK(swell_decoder_open(&decoder, &d) == SWELL_ERROR_INVALID_ARGUMENT);
    d.layout = SWELL_LAYOUT_420;
    /* One below the 1024 samples of the 32 x 32 stream. Opening and sending still succeed, since
       the limit can only be applied once the header is read, and the error comes from the calls
       that need it. */
    d.max_picture_area = 32 * 32 - 1;
    CHECK(swell_decoder_open(&decoder, &d) == SWELL_OK);
    CHECK(swell_decoder_send(decoder, stream.data, stream.size) == SWELL_OK);
    CHECK(swell_decoder_info(decoder, &info) == SWELL_ERROR_DECODER_LIMITS);
    CHECK(swell_decoder_receive_frame(decoder, NULL, &frame) == SWELL_ERROR_DECODER_LIMITS);
    swell_decoder_close(decoder);

    /* Cut short: the frames of GOP 0, then the error on every later call. */
    d.max_picture_area = 0;
    CHECK(swell_decoder_open(&decoder, &d) == SWELL_OK);
    /* Without its last 300 bytes the stream ends inside GOP 1, so GOP 0 is still complete and
       gives its 16 frames. */
    CHECK(swell_decoder_send(decoder, stream.data, stream.size - 300) == SWELL_OK);
    CHECK(swell_decoder_finish(decoder) == SWELL_OK);
    CHECK(swell_decoder_send(decoder, stream.data, 1) == SWELL_ERROR_INVALID_ARGUMENT);
    CHECK(swell_decoder_info(decoder, &info) == SWELL_OK);
    /* The largest valid budget is the stored one, so one more is refused. The stream has two GOPs,
       so index 2 is past the end. */
    CHECK(swell_decoder_set_budget(decoder, 0, info.gop_budget + 1) == SWELL_ERROR_REQUEST_TOO_LARGE);
    CHECK(swell_decoder_set_budget(decoder, 2, info.gop_budget) == SWELL_ERROR_INVALID_ARGUMENT);
    {
        int32_t count = 0;
        int status;
        while ((status = swell_decoder_receive_frame(decoder, NULL, &frame)) == SWELL_OK) ++count;
        CHECK(count == 16);
        CHECK(status == SWELL_ERROR_BLOCK_OUTSIDE_STREAM);
        CHECK(swell_decoder_receive_frame(decoder, NULL, &frame) == SWELL_ERROR_BLOCK_OUTSIDE_STREAM);
        /* A seek starts again and clears the failure. */
        CHECK(swell_decoder_seek(decoder, 0, 0) == SWELL_OK);
        CHECK(swell_decoder_send(decoder, stream.data, stream.size) == SWELL_OK);
        CHECK(swell_decoder_finish(decoder) == SWELL_OK);
        count = 0;
        while ((status = swell_decoder_receive_frame(decoder, NULL, &frame)) == SWELL_OK) ++count;
        CHECK(count == 32 && status == SWELL_ERROR_END_OF_STREAM);
    }
    swell_decoder_close(decoder);
    CHECK(swell_read_stream_info(stream.data, 4, &info) == SWELL_ERROR_NEED_MORE_DATA);
    free(stream.data);
}

/* ---------------------------------------------------------------------------------
 * Whole-stream decoding */

/* A stream in memory behind read and skip functions, with faults on request. */
typedef struct {
    const Bytes* stream;
    size_t at;
    size_t chunk;       /* the most one read gives */
    size_t fail_after;  /* reads fail once this many bytes have gone; 0: never */
    int64_t skip_answer; /* 0: skip as asked; else what every skip returns (count + 1 when 1) */
    int64_t skipped;
} Source;

static int64_t source_read(void* user, uint8_t* data, size_t size)
{
    Source* source = (Source*)user;
    size_t n = source->stream->size - source->at;
    /* Tested against the position before the read, so a read that starts at 590 with fail_after
       600 still gives its bytes and the next one fails. Skipped bytes move the position too and
       bring the failure nearer. */
    if (source->fail_after > 0 && source->at >= source->fail_after) return -1;
    if (n > size) n = size;
    if (n > source->chunk) n = source->chunk;
    memcpy(data, source->stream->data + source->at, n);
    source->at += n;
    return (int64_t)n;
}

static int64_t source_skip(void* user, int64_t count)
{
    Source* source = (Source*)user;
    const int64_t left = (int64_t)(source->stream->size - source->at);
    const int64_t n = count < left ? count : left;
    /* The faulty answers are returned before the position moves, so the source stays where it was
       and only the returned number is wrong. */
    if (source->skip_answer == 1) return count + 1;
    if (source->skip_answer != 0) return source->skip_answer;
    source->at += (size_t)n;
    source->skipped += n;
    return n;
}

/* Frames and progress as they come out, checked for order; stops on request. */
typedef struct {
    uint8_t* frames;
    int32_t count;
    size_t frame_size;     /* of every frame */
    int32_t stop_gop;      /* the frame function stops at this GOP's first frame; -1: never */
    int32_t stop_progress; /* the progress function stops at this many events; -1: never */
    int32_t events, in_order;
} Sink;

/* Order starts out as true, and the callbacks can only clear it, so one frame or event out of
   place stays visible until the end. */
static void sink_start(Sink* sink)
{
    memset(sink, 0, sizeof *sink);
    sink->stop_gop = -1;
    sink->stop_progress = -1;
    sink->in_order = 1;
}

static int sink_frame(void* user, int32_t gop_index, int32_t frame_index, const uint8_t* data, size_t size)
{
    Sink* sink = (Sink*)user;
    /* Stops before the frame is stored, so count holds only the frames of the GOPs before it. */
    if (gop_index == sink->stop_gop) return 1;
    /* The number of frames so far fixes what must come next: after 35 frames that is GOP 2, frame
       3. The size must match the frame before, and the first frame has none to match. */
    sink->in_order &= gop_index == sink->count / 16 && frame_index == sink->count % 16;
    if (sink->count > 0) sink->in_order &= size == sink->frame_size;
    sink->frame_size = size;
    sink->frames = (uint8_t*)realloc(sink->frames, (size_t)(sink->count + 1) * size);
    memcpy(sink->frames + (size_t)sink->count * size, data, size);
    ++sink->count;
    return 0;
}

/* Events must alternate between start and finish. Event 4 is the start of GOP 2 with 32 frames
   done, event 5 its finish with 48. */
static int sink_progress(void* user, const swell_progress* progress)
{
    Sink* sink = (Sink*)user;
    const int32_t gop = sink->events / 2;
    const int finished = sink->events % 2;
    /* Any nonzero answer stops the run. The failure test expects the library's own callback status
       for it, not this 7. */
    if (sink->events == sink->stop_progress) return 7;
    sink->in_order &= progress->gop_index == gop && progress->stage == (finished ? SWELL_PROGRESS_FINISHED : SWELL_PROGRESS_STARTED);
    sink->in_order &= progress->frames_done == 16 * (gop + finished) && progress->gop_count > 0;
    ++sink->events;
    return 0;
}

/* Opens a decoder with the given threads, or with a shared pool when one is passed. The caller
   closes it, and must do so before closing the pool. */
static swell_stream_decoder* open_stream_decoder(int32_t layout, int32_t threads, swell_thread_pool* pool)
{
    swell_decoder_settings settings;
    swell_stream_decoder* decoder = NULL;
    swell_decoder_default_settings(&settings);
    settings.layout = layout;
    settings.threads = threads;
    settings.pool = pool;
    CHECK(swell_stream_decoder_open(&decoder, &settings) == SWELL_OK && decoder != NULL);
    return decoder;
}

static void test_stream_decoding(void)
{
    enum { W = 64, H = 48, FRAMES = 40, GOPS = 3 };
    const int32_t layout = SWELL_LAYOUT_420;
    const int64_t frame_bytes = swell_frame_bytes(layout, W, H);
    uint8_t* clip = (uint8_t*)malloc((size_t)(FRAMES * frame_bytes));
    const Encode_Case by_frames = {layout, W, H, GOPS, FRAMES, 1, SWELL_FILL_REPEAT, 1, 1.0f, 0};
    const float rate = 0.4f;
    Bytes stream;
    uint8_t* expected;
    int32_t expected_count, run;
    swell_thread_pool* pool = NULL;
    swell_stream_info info, from_header;
    swell_block_info walked[GOPS], block;
    Decode_Case c;

    make_clip(clip, layout, W, H, FRAMES);
    stream = encode(&by_frames, clip);
    /* The push decoder at the rate's budget gives the frames to expect. */
    memset(&c, 0, sizeof c);
    c.layout = layout;
    c.threads = 1;
    c.chunk = stream.size;
    /* The rate is below the 1.0 the stream was made with, so the budget is smaller than the stored
       one and part of each block goes unused. */
    c.budgets[0] = swell_gop_budget(W, H, rate);
    expected = decode(&c, &stream, &expected_count);
    CHECK(expected_count == 16 * GOPS);
    {
        swell_walker* walker = NULL;
        int32_t k = 0;
        CHECK(swell_walker_open(&walker) == SWELL_OK);
        CHECK(swell_walker_send(walker, stream.data, stream.size) == SWELL_OK);
        while (k < GOPS && swell_walker_next_block(walker, &walked[k]) == SWELL_OK) ++k;
        CHECK(k == GOPS);
        swell_walker_close(walker);
    }
    CHECK(swell_read_stream_info(stream.data, stream.size, &from_header) == SWELL_OK);

    /* Pulled through read and skip functions, on 1 and 3 threads of its own and on a shared pool. */
    CHECK(swell_thread_pool_open(&pool, 2) == SWELL_OK);
    for (run = 0; run < 3; ++run) {
        /* Run 0 uses one thread, run 1 three of its own, run 2 the shared pool. All three must
           give the frames of the push decoder. */
        swell_stream_decoder* decoder = open_stream_decoder(layout, run == 0 ? 1 : 3, run == 2 ? pool : NULL);
        Source source = {NULL, 0, 1000, 0, 0, 0};
        Sink sink;
        int32_t k;
        source.stream = &stream;
        sink_start(&sink);
        /* A budget of 0 means that no rate has been chosen yet; the push loop further down depends
           on this to know what is left to do. */
        CHECK(swell_stream_decoder_budget(decoder) == 0);
        CHECK(swell_stream_decoder_pull_header(decoder, source_read, &source) == SWELL_OK);
        CHECK(source.at == 16); /* no further than the header needs */
        CHECK(swell_stream_decoder_info(decoder, &info) == SWELL_OK);
        CHECK(memcmp(&info, &from_header, sizeof info) == 0);
        CHECK(swell_stream_decoder_set_rate(decoder, rate) == SWELL_OK);
        CHECK(swell_stream_decoder_budget(decoder) == swell_gop_budget(W, H, rate));
        CHECK(swell_stream_decoder_decode_stream(decoder, source_read, &source, source_skip, &source, sink_frame, &sink,
                                                 sink_progress, &sink) == SWELL_OK);
        /* Two events for each GOP, one at its start and one at its finish. */
        CHECK(sink.in_order && sink.events == 2 * GOPS && sink.frame_size == (size_t)frame_bytes);
        CHECK(same_frames(sink.frames, sink.count, expected, expected_count, frame_bytes));
        CHECK(source.skipped > 0); /* what the rate leaves unread of each block is passed over */
        CHECK(swell_stream_decoder_done(decoder) == 1 && swell_stream_decoder_gops_decoded(decoder) == GOPS);
        CHECK(swell_stream_decoder_block_count(decoder) == GOPS);
        for (k = 0; k < GOPS; ++k) {
            /* The places of the blocks must be right even though parts of them were skipped, so
               they are compared with those from the walker. */
            CHECK(swell_stream_decoder_block(decoder, k, &block) == SWELL_OK);
            CHECK(block.gop_index == k && block.offset == walked[k].offset && block.length == walked[k].length);
            CHECK(block.overshoot == walked[k].overshoot);
        }
        CHECK(swell_stream_decoder_block(decoder, GOPS, &block) == SWELL_ERROR_INVALID_ARGUMENT);
        swell_stream_decoder_close(decoder);
        free(sink.frames);
    }
    /* Closed only after the loop, when the decoder that used it is gone. */
    swell_thread_pool_close(pool);

    /* Pushed 7 bytes at a time, each GOP decoded once its bytes are in. */
    {
        swell_stream_decoder* decoder = open_stream_decoder(layout, 1, NULL);
        Sink sink;
        size_t sent = 0;
        int status = SWELL_ERROR_NEED_MORE_DATA, waited = 0;
        sink_start(&sink);
        /* Before the header a rate or a GOP is outside the contract, and no failure. */
        CHECK(swell_stream_decoder_set_rate(decoder, rate) == SWELL_ERROR_INVALID_ARGUMENT);
        CHECK(swell_stream_decoder_decode_next_gop(decoder, sink_frame, &sink, NULL, NULL) ==
              SWELL_ERROR_INVALID_ARGUMENT);
        CHECK(swell_stream_decoder_read_header(decoder) == SWELL_ERROR_NEED_MORE_DATA);
        /* Each turn sends 7 bytes, or announces the end when none are left, and then decodes as
           many GOPs as are complete. */
        while (status != SWELL_ERROR_END_OF_STREAM) {
            if (sent < stream.size) {
                const size_t n = stream.size - sent < 7 ? stream.size - sent : 7;
                CHECK(swell_stream_decoder_send(decoder, stream.data + sent, n) == SWELL_OK);
                sent += n;
            } else {
                CHECK(swell_stream_decoder_finish(decoder) == SWELL_OK);
            }
            /* Tried until a rate is set, as the budget is no longer 0 after that. The header needs
               16 bytes, so the first two pushes of 7 are not enough and the third is. */
            if (swell_stream_decoder_budget(decoder) == 0 && swell_stream_decoder_read_header(decoder) == SWELL_OK) {
                /* Refused rates, zero and one above the stored 1.0, must leave the budget unset
                   and the decoder usable, as the valid rate after them shows. */
                CHECK(swell_stream_decoder_set_rate(decoder, 0.0f) == SWELL_ERROR_REQUEST_NOT_POSITIVE);
                CHECK(swell_stream_decoder_set_rate(decoder, 1.5f) == SWELL_ERROR_REQUEST_TOO_LARGE);
                CHECK(swell_stream_decoder_set_rate(decoder, rate) == SWELL_OK);
            }
            if (swell_stream_decoder_budget(decoder) == 0) continue;
            while ((status = swell_stream_decoder_decode_next_gop(decoder, sink_frame, &sink, sink_progress, &sink)) ==
                   SWELL_OK) {
            }
            CHECK(status == SWELL_ERROR_NEED_MORE_DATA || status == SWELL_ERROR_END_OF_STREAM);
            if (status == SWELL_ERROR_NEED_MORE_DATA) ++waited;
            /* Leaves the loop on an unexpected status, which would otherwise keep it going without
               end. */
            if (status != SWELL_ERROR_NEED_MORE_DATA && status != SWELL_ERROR_END_OF_STREAM) break;
        }
        /* With 7 bytes per push most turns complete no GOP, so the decoder has to ask for data far
           more often than there are GOPs. */
        CHECK(waited > GOPS);
        CHECK(sink.in_order && sink.events == 2 * GOPS);
        CHECK(same_frames(sink.frames, sink.count, expected, expected_count, frame_bytes));
        CHECK(swell_stream_decoder_done(decoder) == 1);
        CHECK(swell_stream_decoder_decode_next_gop(decoder, NULL, NULL, NULL, NULL) == SWELL_ERROR_END_OF_STREAM);
        swell_stream_decoder_close(decoder);
        free(sink.frames);
    }

    /* Cropped to 50 x 37: every row the start of the whole frame's. */
    {
        swell_decoder_settings settings;
        swell_stream_decoder* decoder = NULL;
        Source source = {NULL, 0, 4096, 0, 0, 0};
        Sink sink;
        int32_t r;
        source.stream = &stream;
        sink_start(&sink);
        swell_decoder_default_settings(&settings);
        settings.picture_width = 50;
        settings.picture_height = 37;
        CHECK(swell_stream_decoder_open(&decoder, &settings) == SWELL_OK);
        CHECK(swell_stream_decoder_pull_header(decoder, source_read, &source) == SWELL_OK);
        CHECK(swell_stream_decoder_set_rate(decoder, rate) == SWELL_OK);
        /* No skip function is given here, so the unused part of each block has to be read through
           instead. */
        CHECK(swell_stream_decoder_decode_stream(decoder, source_read, &source, NULL, NULL, sink_frame, &sink, NULL,
                                                 NULL) == SWELL_OK);
        CHECK(sink.count == 16 * GOPS && sink.frame_size == (size_t)swell_frame_bytes(layout, 50, 37));
        /* Compares the first plane of the first frame. Rows are packed at the cropped width, so
           row 2 starts at byte 100 in the cropped frame and at byte 128 in the full one. */
        for (r = 0; r < 37 && sink.count > 0; ++r)
            CHECK(memcmp(sink.frames + r * 50, expected + r * W, 50) == 0);
        swell_stream_decoder_close(decoder);
        free(sink.frames);
    }
    free(expected);
    free(stream.data);
    free(clip);
}

/* Every way a whole-stream decode ends early; the status again on every later call. */
static void test_stream_decoder_failures(void)
{
    /* The fields from cut to stop_progress say where the fault is placed; those after them say
       what must come of it. In the skip_answer column 0 means no fault, while the two stop columns
       use -1 for that. */
    typedef struct {
        const char* name;
        size_t cut;           /* bytes dropped from the end of the stream */
        size_t fail_after;
        int64_t skip_answer;
        int32_t stop_gop, stop_progress;
        int status;
        int32_t frames;       /* handed over before the end */
    } Failure_Case;
    const Failure_Case cases[] = {
        {"frame function stops at GOP 1", 0, 0, 0, 1, -1, SWELL_ERROR_CALLBACK, 16},
        {"progress function stops at GOP 1's start", 0, 0, 0, -1, 2, SWELL_ERROR_CALLBACK, 16},
        {"read fails inside GOP 1", 0, 600, 0, -1, -1, SWELL_ERROR_READ, 16},
        {"skip fails", 0, 0, -2, -1, -1, SWELL_ERROR_READ, 0},
        {"skip passes more than asked", 0, 0, 1, -1, -1, SWELL_ERROR_INVALID_ARGUMENT, 0},
        {"stream cut inside its last block", 300, 0, 0, -1, -1, SWELL_ERROR_BLOCK_OUTSIDE_STREAM, 16},
    };
    Bytes whole = read_file("vectors/v1.bin");
    size_t i;
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Failure_Case* f = &cases[i];
        /* Shares the data of whole and changes only its own size, so it must not be freed in the
           loop. */
        Bytes stream = whole;
        Source source = {NULL, 0, 64, 0, 0, 0};
        Sink sink;
        swell_stream_decoder* decoder = open_stream_decoder(SWELL_LAYOUT_420, 2, NULL);
        int attempt, status;
        stream.size -= f->cut;
        source.stream = &stream;
        source.fail_after = f->fail_after;
        source.skip_answer = f->skip_answer;
        sink_start(&sink);
        sink.stop_gop = f->stop_gop;
        sink.stop_progress = f->stop_progress;
        CHECK(swell_stream_decoder_pull_header(decoder, source_read, &source) == SWELL_OK);
        /* Well below the rate of the stored stream, so each block has a part to pass over and the
           skip function is called; the two skip cases depend on that. */
        CHECK(swell_stream_decoder_set_rate(decoder, 0.1f) == SWELL_OK);
        status = swell_stream_decoder_decode_stream(decoder, source_read, &source, source_skip, &source, sink_frame,
                                                    &sink, sink_progress, &sink);
        /* Names the case, since the check below prints the same line number for all of them. */
        if (status != f->status || sink.count != f->frames)
            fprintf(stderr, "%s: status %d, %d frames\n", f->name, status, sink.count);
        CHECK(status == f->status && sink.count == f->frames);
        /* Only GOPs handed over in full count, so 16 frames make one and the GOP in which the run
           stopped is left out. */
        CHECK(swell_stream_decoder_gops_decoded(decoder) == f->frames / 16);
        /* Two rounds, so the calls are also seen to repeat the status after each other. Valid
           arguments and null callbacks make no difference once the decoder has failed. */
        for (attempt = 0; attempt < 2; ++attempt) {
            CHECK(swell_stream_decoder_send(decoder, stream.data, 1) == f->status);
            CHECK(swell_stream_decoder_finish(decoder) == f->status);
            CHECK(swell_stream_decoder_read_header(decoder) == f->status);
            CHECK(swell_stream_decoder_set_rate(decoder, 0.1f) == f->status);
            CHECK(swell_stream_decoder_decode_next_gop(decoder, NULL, NULL, NULL, NULL) == f->status);
            CHECK(swell_stream_decoder_decode_stream(decoder, source_read, &source, NULL, NULL, NULL, NULL, NULL,
                                                     NULL) == f->status);
        }
        CHECK(swell_stream_decoder_done(decoder) == 0 && swell_stream_decoder_gops_decoded(decoder) == f->frames / 16);
        swell_stream_decoder_close(decoder);
        free(sink.frames);
    }

    /* Settings: refused when opened, or at the header. */
    {
        swell_decoder_settings settings;
        swell_stream_decoder* decoder = NULL;
        Source source = {NULL, 0, 4096, 0, 0, 0};
        source.stream = &whole;
        swell_decoder_default_settings(&settings);
        settings.layout = 2;
        /* A refused open must leave no decoder behind, so there is nothing to close after the two
           refusals. */
        CHECK(swell_stream_decoder_open(&decoder, &settings) == SWELL_ERROR_INVALID_ARGUMENT && decoder == NULL);
        settings.layout = SWELL_LAYOUT_420;
        settings.threads = 257;
        CHECK(swell_stream_decoder_open(&decoder, &settings) == SWELL_ERROR_THREAD_COUNT && decoder == NULL);
        settings.threads = 1;
        /* The stream has two GOPs. The settings alone are valid, so opening works and the limit is
           applied when the header is read; asking for the header again gives the same status. */
        settings.max_gop_count = 1;
        CHECK(swell_stream_decoder_open(&decoder, &settings) == SWELL_OK);
        CHECK(swell_stream_decoder_pull_header(decoder, source_read, &source) == SWELL_ERROR_DECODER_LIMITS);
        CHECK(swell_stream_decoder_read_header(decoder) == SWELL_ERROR_DECODER_LIMITS);
        swell_stream_decoder_close(decoder);
        settings.max_gop_count = 0;
        /* One sample wider than the 32 x 32 stream. A crop can only be compared with the stream
           once the header is known, so this too fails there and not at the open. */
        settings.picture_width = 33;
        settings.picture_height = 32;
        /* Back to the start, as the new decoder has to read the header for itself. */
        source.at = 0;
        CHECK(swell_stream_decoder_open(&decoder, &settings) == SWELL_OK);
        CHECK(swell_stream_decoder_pull_header(decoder, source_read, &source) == SWELL_ERROR_INVALID_ARGUMENT);
        swell_stream_decoder_close(decoder);
    }
    free(whole.data);
}

/* Runs all tests whatever the earlier ones found, so one run shows every failed check. The count
   is printed only if there were any, and the exit status is 0 or 1, not the count. */
int main(void)
{
    test_version();
    test_error_messages();
    test_default_settings();
    test_encoder_writes_the_conformance_stream();
    test_whole_stream_encoding();
    test_push_decoding();
    test_walk_and_trailer();
    test_extract_stream();
    test_refusals();
    test_stream_decoding();
    test_stream_decoder_failures();
    if (failures != 0) fprintf(stderr, "%d checks failed\n", failures);
    return failures == 0 ? 0 : 1;
}
