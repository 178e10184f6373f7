/* swell: a rate-scalable wavelet video codec. The library's C interface (C99, usable
 * from C and C++).
 *
 * A stream is a sequence of GOP blocks, one per group of 16 frames, each coded bit
 * plane by bit plane up to a byte budget, then two tail bytes. A stream encoded at a
 * rate can be decoded at that rate or at any lower budget: the decoder stops every
 * block at the lower budget and skips the rest of it.
 *
 * Every call returns an int status: SWELL_OK (0), or a negative code from the table
 * below, whose values never change; swell_error_message() gives its text. No call
 * prints or ends the process. Handles are opaque; settings are structs filled with
 * defaults by their init function first, so that later versions can add fields.
 */
#ifndef SWELL_SWELL_H
#define SWELL_SWELL_H

#include <stddef.h>
#include <stdint.h>

#include "swell/swell_version.h"

#if defined(_WIN32)
#define SWELL_API
#elif defined(__GNUC__)
#define SWELL_API __attribute__((visibility("default")))
#else
#define SWELL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* "X.Y.Z", as SWELL_VERSION_STRING of the library that runs. */
SWELL_API const char* swell_version(void);

/* The threads a run uses when asked for 0: the CPUs the process may run on (its
 * affinity mask), at most 256. */
SWELL_API int32_t swell_default_thread_count(void);

/* ---------------------------------------------------------------------------------
 * Status codes: pinned, never renumbered; new ones take the next free value. */

#define SWELL_OK 0
#define SWELL_ERROR_NEED_MORE_DATA (-1)    /* not a failure: send more bytes, or flush */
#define SWELL_ERROR_END_OF_STREAM (-2)     /* not a failure: nothing more will come out */
#define SWELL_ERROR_INVALID_ARGUMENT (-3)  /* a call outside its contract */
#define SWELL_ERROR_OUT_OF_MEMORY (-4)
#define SWELL_ERROR_INTERNAL (-5)          /* a broken invariant of the library itself */
#define SWELL_ERROR_READ (-6)
#define SWELL_ERROR_WRITE (-7)
#define SWELL_ERROR_SCRATCH_MEMORY (-8)    /* the transforms' line buffer */
#define SWELL_ERROR_IMAGE_TOO_LARGE (-9)
#define SWELL_ERROR_RATE_NOT_POSITIVE (-10)
#define SWELL_ERROR_GOP_COUNT (-11)        /* outside 1..2048 */
#define SWELL_ERROR_PICTURE_SIZE (-12)
#define SWELL_ERROR_RATE_TOO_LARGE (-13)
#define SWELL_ERROR_OVERSHOOT (-14)        /* a block's overshoot does not fit its patch byte */
#define SWELL_ERROR_MODEL_SYMBOLS (-15)  /* cannot happen with the codec's own models */
/* (-16) is not used. */
#define SWELL_ERROR_STREAM_TOO_SHORT (-17)
#define SWELL_ERROR_STORED_RATE (-18)      /* a stored rate that no encoder writes */
#define SWELL_ERROR_REQUEST_NOT_POSITIVE (-19)
#define SWELL_ERROR_REQUEST_TOO_LARGE (-20)  /* above the stored rate or budget */
#define SWELL_ERROR_STREAM_DIMENSION (-21) /* the stream header's picture size */
#define SWELL_ERROR_BLOCK_SHORTER_THAN_ONE_BYTE (-22)
#define SWELL_ERROR_BLOCK_SHORTER_THAN_HEADER (-23)
#define SWELL_ERROR_BLOCK_OUTSIDE_STREAM (-24)
#define SWELL_ERROR_END_OF_DATA (-25)      /* a block's code ran past the end of the stream */
#define SWELL_ERROR_DECODER_LIMITS (-26)
#define SWELL_ERROR_THREAD_COUNT (-27)
#define SWELL_ERROR_CALLBACK (-28)         /* a callback returned nonzero: stopped */
#define SWELL_ERROR_LAST (-28)             /* the lowest code this version returns */

/* The text of a status, e.g. "corrupt stream: GOP block outside the file"; never NULL
 * ("unknown error" for a value outside the table). */
SWELL_API const char* swell_error_message(int status);

/* ---------------------------------------------------------------------------------
 * Picture geometry */

/* The stream does not record its layout: a stream is decoded with the layout it was
 * encoded with. */
#define SWELL_LAYOUT_420 0 /* chroma half as tall and half as wide as luma */
#define SWELL_LAYOUT_422 1 /* chroma as tall as luma, half as wide */

#define SWELL_FRAMES_PER_GOP 16
#define SWELL_MAX_GOP_COUNT 2048
#define SWELL_MAX_THREADS 256

/* ---------------------------------------------------------------------------------
 * Handles */

typedef struct swell_encoder swell_encoder;
typedef struct swell_decoder swell_decoder;
/* A pool of threads that several encoders and decoders may share. */
typedef struct swell_thread_pool swell_thread_pool;

/* ---------------------------------------------------------------------------------
 * Settings */

/* How flush completes a last GOP that has fewer than 16 frames. */
#define SWELL_FILL_REPEAT 0    /* repeat the last frame (codes far better) */
#define SWELL_FILL_MINUS_ONE 1 /* every missing sample codes as -1, as a short input does */

typedef struct swell_encoder_settings {
    int32_t width;         /* luma columns: any from 1 to 8192, coded at the next multiple of 8 */
    int32_t height;        /* luma rows: the same; frames are padded by repeating their edges */
    int32_t layout;        /* SWELL_LAYOUT_420 or SWELL_LAYOUT_422 */
    float rate;            /* bits per luma pixel */
    int32_t gop_count;     /* 1..2048; 0: unknown, block 0 comes out last, at flush */
    int32_t threads;       /* 1..256; 0: as many as the process may run on; 1 runs without a pool */
    swell_thread_pool* pool; /* when set, the encoder's threads come from it and `threads` bounds its look-ahead */
    int32_t fill;          /* SWELL_FILL_REPEAT or SWELL_FILL_MINUS_ONE */
    int32_t trailer;       /* 1: flush adds the trailer after the tail (layout, frame rate, the
                              frames sent, the picture size, the blocks' index); 0: a bare stream */
    int32_t frame_rate_num; /* recorded in the trailer; 0 when unknown */
    int32_t frame_rate_den;
    int32_t exact_size;    /* 1: width and height must be sizes the stream codes as they are
                              (multiples of 8 from 32), SWELL_ERROR_PICTURE_SIZE otherwise */
    int32_t reserved[15];  /* zero */
} swell_encoder_settings;

typedef struct swell_decoder_settings {
    int32_t layout;        /* SWELL_LAYOUT_420 or SWELL_LAYOUT_422 */
    int32_t threads;       /* as for the encoder */
    swell_thread_pool* pool;
    int64_t max_picture_area; /* luma height x width; 0: no bound */
    int32_t max_gop_count; /* 0: no bound */
    int32_t picture_width; /* frames cropped to this size (the trailer's), at most the stream's; */
    int32_t picture_height; /* 0 x 0: the stream's size */
    int32_t reserved[14];  /* zero */
} swell_decoder_settings;

/* Fill every field with its default: 4:2:0, one thread, no pool, no bounds. */
SWELL_API void swell_encoder_default_settings(swell_encoder_settings* settings);
SWELL_API void swell_decoder_default_settings(swell_decoder_settings* settings);

/* ---------------------------------------------------------------------------------
 * Thread pools */

/* Threads for encoders and decoders (1..256; 0: as many as the process may run on; 1:
 * none, everything on the caller's thread). A handle given a pool in its settings
 * uses it instead of making its own; handles sharing one take turns on it. Close a
 * pool only after every handle that uses it. */
SWELL_API int swell_thread_pool_open(swell_thread_pool** pool, int32_t threads);
SWELL_API void swell_thread_pool_close(swell_thread_pool* pool); /* NULL is ignored */

/* ---------------------------------------------------------------------------------
 * Pictures in caller memory */

/* One frame: plane 0 is Y, 1 is U, 2 is V, one byte per sample. A plane of a w x h
 * picture is w x h (Y), w/2 x h/2 (U, V of 4:2:0) or w/2 x h (U, V of 4:2:2); each
 * row starts `stride` bytes after the one above, and stride is at least its width. */
typedef struct swell_picture {
    uint8_t* data[3];
    ptrdiff_t stride[3];
} swell_picture;

/* The width and height of a plane. */
SWELL_API int swell_plane_size(int32_t layout, int32_t width, int32_t height, int32_t plane, int32_t* plane_width,
                               int32_t* plane_height);
/* Bytes of one packed frame: Y, then U, then V, each row by row without gaps. */
SWELL_API int64_t swell_frame_bytes(int32_t layout, int32_t width, int32_t height);

/* ---------------------------------------------------------------------------------
 * Stream information and budgets */

typedef struct swell_stream_info {
    int32_t width;      /* luma size from the stream header */
    int32_t height;
    int32_t gop_count;
    float rate;         /* the stored rate, bits per luma pixel */
    int64_t gop_budget; /* bytes of every block's budget at the stored rate */
    int32_t reserved[8];
} swell_stream_info;

/* The stream header from the stream's first 16 bytes (block 0 holds the patch byte,
 * the raw rate and the coded size fields there): SWELL_ERROR_NEED_MORE_DATA with
 * fewer, SWELL_ERROR_STORED_RATE for a rate no encoder writes. */
SWELL_API int swell_read_stream_info(const uint8_t* data, size_t size, swell_stream_info* info);

/* floor(2 x width x height x rate) - 1, in double from the float rate: the byte
 * budget of every block at that rate (negative for tiny rates). */
SWELL_API int64_t swell_gop_budget(int32_t width, int32_t height, float rate);

/* A block's length from its first byte, the patch byte: gop_budget + patch - 128. */
SWELL_API int64_t swell_block_length(const swell_stream_info* info, uint8_t patch_byte);

/* The bytes of a block of length L, from its patch byte on, that a decoder stopping
 * at budget b can read: min(L, max(b, 27) + 148).
 * Why it holds: the decoder checks its budget after every step of its plane loop and
 * stops at the first check that finds bytes_read >= b, so before its last step it
 * had read fewer than b bytes, or that step was its first, after the raw bytes (5 in
 * block 0), the 16 code bits (2) and the 10 coded header fields (20). One decision
 * renormalises at most 16 times (every slice of the interval is at least 1 wide,
 * and 16 doublings take it past every half), so fetches at most 2 bytes, and the
 * longest step, a descendant step, is 2 + 8 x (1 + 8) decisions: 148 bytes. Past L,
 * the decoder reads nothing its decisions depend on (the encoder's flush ends every
 * decision inside the block), so bytes after L may be absent.
 * A client that holds this prefix of a block decodes it exactly as a decoder of the
 * whole stream at budget b does; it may decide what to fetch before it has any of
 * the block but its length. */
SWELL_API int64_t swell_bytes_for_budget(int64_t block_length, int64_t budget);

/* ---------------------------------------------------------------------------------
 * The trailer: what the user gave, kept after the stream's tail
 *
 * A file may carry a trailer after the stream's two tail bytes: the picture's layout,
 * frame rate, real frame count, picture size, sample aspect and colour range, and an
 * index of the GOP blocks. No decoder of the stream reads it, so a stream decodes the
 * same with or without one. The trailer is a run of records (u16 tag, u32 length, that
 * many bytes), then a 16-byte end record (u32 length of the records, u32 CRC-32 of
 * them, u16 version, u16 zero, "swlT"), every integer little-endian: the last 16 bytes
 * of a file say whether it has a trailer and how long it is. */

#define SWELL_TRAILER_END_BYTES 16
#define SWELL_TRAILER_VERSION 1

/* What a reader finds at the end of a file (pinned, as the status codes are). */
#define SWELL_TRAILER_FOUND 0
#define SWELL_TRAILER_NONE 1              /* the file does not end in an end record */
#define SWELL_TRAILER_TRUNCATED 2         /* the end record names more bytes than the file holds */
#define SWELL_TRAILER_DAMAGED 3           /* the records do not match their CRC */
#define SWELL_TRAILER_UNKNOWN_VERSION 4
#define SWELL_TRAILER_MALFORMED 5         /* a record overruns, a tag repeats, a field is out of range */
#define SWELL_TRAILER_MISPLACED 6         /* it does not start where the stream's tail ends */
#define SWELL_TRAILER_GOP_COUNT_DIFFERS 7 /* the index or the frame count does not fit the GOP count */
#define SWELL_TRAILER_INDEX_DIFFERS 8     /* the index disagrees with the chain of blocks */
#define SWELL_TRAILER_SIZE_DIFFERS 9      /* the picture size does not round up to the coded size */
#define SWELL_TRAILER_SIZE_TOO_LARGE 10   /* the picture size is larger than the coded one */

/* What is wrong, for a warning: "its CRC does not match its records (damaged)"; never
 * NULL ("it is not understood" for a value outside the list). */
SWELL_API const char* swell_trailer_status_text(int32_t status);

/* The fields of swell_trailer_fields.present. */
#define SWELL_FIELD_LAYOUT 0x01
#define SWELL_FIELD_FRAME_RATE 0x02
#define SWELL_FIELD_FRAME_COUNT 0x04
#define SWELL_FIELD_PICTURE_SIZE 0x08
#define SWELL_FIELD_SAMPLE_ASPECT 0x10
#define SWELL_FIELD_COLOUR_RANGE 0x20

#define SWELL_RANGE_LIMITED 0
#define SWELL_RANGE_FULL 1

/* The fields a trailer may hold: those whose bit is in `present` are recorded, the
 * others are 0. */
typedef struct swell_trailer_fields {
    uint32_t present;        /* SWELL_FIELD_* */
    int32_t layout;          /* SWELL_LAYOUT_420 or SWELL_LAYOUT_422 */
    uint32_t frame_rate_num; /* as Y4M gives it: frames per second = num / den */
    uint32_t frame_rate_den;
    uint32_t frame_count;    /* the frames the user gave, before the last GOP was completed */
    int32_t picture_width;   /* the user's, at most the coded size of the stream */
    int32_t picture_height;
    uint32_t aspect_num;     /* sample aspect */
    uint32_t aspect_den;
    int32_t colour_range;    /* SWELL_RANGE_LIMITED or SWELL_RANGE_FULL */
    int32_t reserved[8];
} swell_trailer_fields;

/* One block: where its patch byte is, from the start of the stream, and its length. */
typedef struct swell_index_entry {
    int64_t offset;
    int64_t length;
} swell_index_entry;

/* The trailer of a stream of `block_count` blocks (in GOP order): the fields, then the
 * index of the blocks unless block_count is 0. *size gets its length; with `out` NULL
 * nothing else is done, otherwise `out` must have room for it. */
SWELL_API int swell_trailer_bytes(const swell_trailer_fields* fields, const swell_index_entry* blocks,
                                  int32_t block_count, uint8_t* out, size_t capacity, size_t* size);

/* What a reader found. The index goes to the caller's `index`, of room for `capacity`
 * entries (SWELL_MAX_GOP_COUNT always suffice): the first min(index_count, capacity). */
typedef struct swell_trailer {
    int32_t status;       /* SWELL_TRAILER_* */
    int32_t index_count;  /* entries of the index; 0 when the trailer holds none */
    int64_t size;         /* bytes, the end record included, when found */
    int64_t wanted;       /* bytes from the end of the file a complete read needs */
    swell_trailer_fields fields; /* when found */
    int32_t reserved[8];
} swell_trailer;

/* The trailer from the last bytes of a file of `file_size` bytes: `end` holds its last
 * min(file_size, n) bytes for any n. With too few of them, status is
 * SWELL_TRAILER_NONE and `wanted` says how many to read from the end: first the end
 * record, then the whole trailer (one read of 16 + 12 x GOPs + 128 bytes usually finds
 * all of it at once). */
SWELL_API int swell_parse_trailer(const uint8_t* end, size_t size, int64_t file_size, swell_trailer* trailer,
                                  swell_index_entry* index, int32_t capacity);

/* Fills up to `size` bytes from `offset` and returns how many it gave, negative on
 * failure (the call then returns SWELL_ERROR_READ). */
typedef int64_t (*swell_read_at_function)(void* user, int64_t offset, uint8_t* data, size_t size);

/* A file's trailer, with at most two reads from its end. */
SWELL_API int swell_read_trailer(swell_read_at_function read_at, void* user, int64_t file_size,
                                 swell_trailer* trailer, swell_index_entry* index, int32_t capacity);

/* Checks what a reader found (`index` holding its index_count entries) against the
 * stream it follows: the header, every block in order, as a walk gives them, and the
 * size of the whole file (the stream, then whatever follows its tail). *status gets
 * SWELL_TRAILER_FOUND, NONE when nothing follows the tail, TRUNCATED when bytes follow
 * it that end in no end record, or the first thing that disagrees. */
SWELL_API int swell_check_trailer(const swell_trailer* trailer, const swell_index_entry* index,
                                  const swell_stream_info* info, const swell_index_entry* blocks, int32_t block_count,
                                  int64_t file_size, int32_t* status);

/* ---------------------------------------------------------------------------------
 * Walking a stream without decoding it */

typedef struct swell_walker swell_walker;

typedef struct swell_block_info {
    int32_t gop_index;
    int32_t overshoot; /* length - gop_budget: -128..127 */
    int64_t offset;    /* of the patch byte, from the start of the stream */
    int64_t length;    /* bytes, patch byte included */
    int32_t top_plane; /* the GOP header */
    int32_t means[3];  /* Y, U, V */
    int32_t reserved[8];
} swell_block_info;

/* Send the stream as it arrives (any split), then finish. info gives the header once
 * 16 bytes are in; next_block each block in order with its GOP header, then
 * SWELL_ERROR_END_OF_STREAM after the last; SWELL_ERROR_NEED_MORE_DATA while the next
 * needs bytes not yet sent. A walk reads the first bytes of each block: the rest may
 * be passed over instead of sent, as many as swell_walker_skippable() says, with
 * swell_walker_skip(). After an error, every later call returns it. */
SWELL_API int swell_walker_open(swell_walker** walker);
SWELL_API void swell_walker_close(swell_walker* walker); /* NULL is ignored */
SWELL_API int swell_walker_send(swell_walker* walker, const uint8_t* data, size_t size);
SWELL_API int swell_walker_finish(swell_walker* walker);
SWELL_API int swell_walker_info(swell_walker* walker, swell_stream_info* info);
SWELL_API int swell_walker_next_block(swell_walker* walker, swell_block_info* block);
SWELL_API int64_t swell_walker_skippable(const swell_walker* walker);
SWELL_API int swell_walker_skip(swell_walker* walker, int64_t count);

/* The trailer, once every block has been walked and the walker finished: the one in
 * the bytes sent after the stream's tail (SWELL_TRAILER_NONE when none follow),
 * checked against the walk as swell_check_trailer does, `trailer->status` saying
 * what was found. SWELL_ERROR_NEED_MORE_DATA before. The index as for
 * swell_parse_trailer. */
SWELL_API int swell_walker_trailer(swell_walker* walker, swell_trailer* trailer, swell_index_entry* index,
                                   int32_t capacity);

/* ---------------------------------------------------------------------------------
 * Callbacks: plain functions with the caller's `user` pointer. The library calls
 * those of one call one at a time (never two at once, from whichever thread), and a
 * call that ends on a callback's failure returns only after its last callback. */

/* Fills up to `size` bytes and returns how many it gave, 0 at the end of the stream,
 * negative on failure (the call then returns SWELL_ERROR_READ). */
typedef int64_t (*swell_read_function)(void* user, uint8_t* data, size_t size);
/* Takes all `size` bytes and returns 0, or negative on failure (SWELL_ERROR_WRITE). */
typedef int (*swell_write_function)(void* user, const uint8_t* data, size_t size);
/* Moves forward over up to `count` bytes without reading them and returns how many it
 * passed (fewer only at the end of the stream), or -1 when it cannot (a pipe): the
 * bytes are then read and dropped. Any other negative value is a failure (the call
 * then returns SWELL_ERROR_READ). */
typedef int64_t (*swell_skip_function)(void* user, int64_t count);

/* What a run has done so far. STARTED is reported in GOP order just before a GOP's
 * result is handed over (or its error returned), FINISHED right after. */
#define SWELL_PROGRESS_STARTED 0
#define SWELL_PROGRESS_FINISHED 1

typedef struct swell_progress {
    int32_t stage;       /* SWELL_PROGRESS_* */
    int32_t gop_index;
    int32_t gop_count;   /* 0 while unknown */
    int64_t bytes;       /* stream bytes written (encoder) or read (decoder) so far */
    int64_t frames_done; /* frames coded or decoded so far */
    int32_t reserved[8];
} swell_progress;

/* Returns 0 to go on; anything else stops the run with SWELL_ERROR_CALLBACK. */
typedef int (*swell_progress_function)(void* user, const swell_progress* progress);

/* ---------------------------------------------------------------------------------
 * Encoding */

/* Push encoding: send frames one at a time (planes with strides, or one packed frame
 * of swell_frame_bytes), receive the stream's pieces in order, flush at the end.
 * A GOP is coded once its 16 frames are in: with one thread, within the call that
 * sends its last frame; with more, on the encoder's threads while later frames
 * arrive, as many GOPs at once as are complete. A send that completes a GOP waits
 * while as many GOPs as the threads allow are still being coded, so memory stays
 * bounded by the thread count. The bytes are the same at every thread count and
 * however the frames are sent. flush completes a last GOP with
 * fewer than 16 frames as settings.fill says (and, with a GOP count given, every GOP
 * still missing), then the tail follows the last block. With the GOP count left 0,
 * block 0, which carries the count, comes out last before the tail: it belongs at
 * the start of the stream. A failed encoder returns its error from every later call. */
SWELL_API int swell_encoder_open(swell_encoder** encoder, const swell_encoder_settings* settings);
SWELL_API void swell_encoder_close(swell_encoder* encoder); /* NULL is ignored */
SWELL_API int64_t swell_encoder_gop_budget(const swell_encoder* encoder);

SWELL_API int swell_encoder_send_frame(swell_encoder* encoder, const swell_picture* frame);
SWELL_API int swell_encoder_send_packed(swell_encoder* encoder, const uint8_t* data, size_t size);
SWELL_API int swell_encoder_flush(swell_encoder* encoder);

#define SWELL_BLOCK_GOP 0     /* a GOP's block */
#define SWELL_BLOCK_TAIL 1    /* the two bytes after the last block */
#define SWELL_BLOCK_TRAILER 2 /* what the user gave, after the tail */

typedef struct swell_block {
    int32_t kind;      /* SWELL_BLOCK_* */
    int32_t gop_index; /* of a GOP's block */
    const uint8_t* data; /* valid until the next call on the encoder */
    size_t size;
} swell_block;

/* The next piece: SWELL_ERROR_NEED_MORE_DATA until the next block is coded (with more
 * than one thread, it may come some frames after its GOP's last one; after flush,
 * every block is there), SWELL_ERROR_END_OF_STREAM after the tail (and trailer) once
 * flushed. */
SWELL_API int swell_encoder_receive_block(swell_encoder* encoder, swell_block* block);

/* The GOP count of a stream whose settings left it 0 (SWELL_ERROR_GOP_COUNT outside
 * 1..2048): for pushed frames, before the first is sent (SWELL_ERROR_INVALID_ARGUMENT
 * after); for swell_encoder_encode_gop, before it codes block 0, which carries it. */
SWELL_API int swell_encoder_set_gop_count(swell_encoder* encoder, int32_t gop_count);

/* Whole GOPs, independent of the push state: */

/* Codes GOP `gop_index` into its whole block (patch byte first; block 0 also carries
 * the rate and the stream header) and passes it to `write` in one call. `frames`
 * holds `size` bytes, 16 packed frames of the settings' picture size, of which the
 * first `valid` are input: every later sample codes as -1, as an input that ends
 * early does (with padding, a frame that is not whole codes as -1 throughout). Calls
 * for different GOPs may run at once on different threads; each codes on the
 * calling thread. */
SWELL_API int swell_encoder_encode_gop(const swell_encoder* encoder, int32_t gop_index, const uint8_t* frames,
                                       size_t size, size_t valid, swell_write_function write, void* user);

/* Takes each finished block, in GOP order; 0 to go on, anything else stops the run
 * with SWELL_ERROR_WRITE. */
typedef int (*swell_block_function)(void* user, const swell_block* block);

/* The whole stream but its tail: reads packed frames from `read` (gop_count x 16 of
 * them, or with the count left 0 every frame up to the end of the input; an input
 * that ends inside a GOP codes the rest of it as -1 samples) and hands every block
 * to `block` in GOP order, on the encoder's threads. With the count left 0, block 0
 * comes last, once the input has ended. `progress` (may be NULL) hears of every GOP:
 * STARTED just before its block is handed over (or its error returned), FINISHED
 * right after. *written (may be NULL) gets the bytes of all blocks. The bytes are the
 * same at every thread count. */
SWELL_API int swell_encoder_encode_stream(swell_encoder* encoder, swell_read_function read, void* read_user,
                                          swell_block_function block, void* block_user,
                                          swell_progress_function progress, void* progress_user, int64_t* written);

/* ---------------------------------------------------------------------------------
 * Walking a stream through callbacks */

/* One block of a walk, valid during the call. Returns 0 to go on; anything else stops
 * the walk with SWELL_ERROR_CALLBACK. */
typedef int (*swell_block_info_function)(void* user, const swell_block_info* block);

/* The whole walk of the stream `read` gives: the header, then every block with its GOP
 * header handed to `block` (may be NULL) in order, reading as few bytes as each step
 * needs and passing over the rest of each block with `skip` (may be NULL) where it
 * can. *info (may be NULL) gets the header once every block has been walked. Nothing
 * after the last block is read. */
SWELL_API int swell_walk(swell_read_function read, void* read_user, swell_skip_function skip, void* skip_user,
                         swell_block_info_function block, void* block_user, swell_stream_info* info);

/* ---------------------------------------------------------------------------------
 * Lower-rate streams */

/* Copies the stream `read` gives to `write` as a stream at `rate` (at most the stored
 * rate): every block cut to what a decoder at that rate reads of it, so that decoding
 * the result at any rate up to `rate` gives what decoding the original gives. No
 * picture is decoded. *length (may be NULL) gets the new stream's length. */
SWELL_API int swell_extract(swell_read_function read, void* read_user, swell_write_function write, void* write_user,
                            float rate, int32_t layout, int64_t* length);

/* What an extraction tells as it goes: the header, before anything is written (a
 * nonzero return refuses it: the call returns SWELL_ERROR_CALLBACK), and every block
 * cut, as it was in the stream read and as it is in the one written, before it is
 * written (the GOP header fields are 0: an extraction reports none). */
typedef int (*swell_header_function)(void* user, const swell_stream_info* info);
typedef int (*swell_extract_block_function)(void* user, const swell_block_info* read, const swell_block_info* written);

/* swell_extract with those calls; either may be NULL. `block` is not called when the
 * rate's budget is the stored one: the stream is then copied as it is, with whatever
 * follows its tail; otherwise the new stream ends with its tail. */
SWELL_API int swell_extract_stream(swell_read_function read, void* read_user, swell_write_function write,
                                   void* write_user, float rate, int32_t layout, swell_header_function header,
                                   void* header_user, swell_extract_block_function block, void* block_user,
                                   int64_t* length);

/* ---------------------------------------------------------------------------------
 * Decoding */

SWELL_API int swell_decoder_open(swell_decoder** decoder, const swell_decoder_settings* settings);
SWELL_API void swell_decoder_close(swell_decoder* decoder); /* NULL is ignored */

/* One GOP by itself: block `gop_index` of the stream `info` describes, from its patch
 * byte on, `size` bytes of it (at least swell_bytes_for_budget(its length, budget);
 * bytes after that are read as the end of the stream), decoded at `budget` (at most
 * info->gop_budget) into the 16 pictures of `frames`, on the decoder's threads. The
 * frames equal those that decoding the whole stream at that budget gives for the
 * GOP. SWELL_ERROR_NEED_MORE_DATA when `size` is short of that prefix. Independent
 * of the decoder's push state. */
SWELL_API int swell_decode_gop(swell_decoder* decoder, const swell_stream_info* info, int32_t gop_index,
                               const uint8_t* block, size_t size, int64_t budget, const swell_picture* frames);

/* Push decoding: send the stream's bytes as they arrive (any split), finish once it
 * has ended, and receive its frames in order. receive_frame gives the next frame, or
 * SWELL_ERROR_NEED_MORE_DATA until the bytes it needs have been sent, and
 * SWELL_ERROR_END_OF_STREAM once every frame has gone out and the end of the last
 * block has been checked. A damaged stream fails where a front-to-back decode finds
 * it, after every frame before that; a failed decoder returns its error from every
 * later call until it seeks. Blocks whose bytes are in decode several at once, on
 * the decoder's threads; the frames are the same at every thread count. */
SWELL_API int swell_decoder_send(swell_decoder* decoder, const uint8_t* data, size_t size);
SWELL_API int swell_decoder_finish(swell_decoder* decoder);
/* The stream header, once 16 bytes are in (SWELL_ERROR_NEED_MORE_DATA before). */
SWELL_API int swell_decoder_info(swell_decoder* decoder, swell_stream_info* info);

/* GOP `gop_index` and every later one decode at `budget` bytes (at most the stored
 * budget; by default, the stored one): a player changing its rate at GOP boundaries.
 * The frames of each GOP are those of decoding the whole stream at its budget. Set it
 * before the block's bytes go past what the old budget reads of it (before they are
 * sent is always in time): SWELL_ERROR_INVALID_ARGUMENT when too late, which leaves
 * the decoder as it was. Needs the header. */
SWELL_API int swell_decoder_set_budget(swell_decoder* decoder, int32_t gop_index, int64_t budget);

typedef struct swell_frame {
    int32_t gop_index;
    int32_t frame_index;   /* 0..15 within its GOP */
    int64_t budget;        /* its GOP's decoding budget */
    swell_picture picture; /* where it is: the caller's planes, or the decoder's buffer */
    int32_t reserved[8];
} swell_frame;

/* The next frame into the caller's planes `into`, or, with `into` NULL, into the
 * decoder's own buffer (packed planes, valid until the next call on the decoder).
 * `frame` (may be NULL) tells which frame it is and where. */
SWELL_API int swell_decoder_receive_frame(swell_decoder* decoder, const swell_picture* into, swell_frame* frame);

/* Starts again at GOP `gop_index`, whose block begins at byte `offset` of the stream
 * (from a walk, or the trailer's index): every frame still held is dropped, and the
 * bytes sent next are the stream's from that offset on. Needs the header; clears a
 * failure. */
SWELL_API int swell_decoder_seek(swell_decoder* decoder, int32_t gop_index, int64_t offset);

/* ---------------------------------------------------------------------------------
 * Whole-stream decoding: a stream pulled from a read function (or pushed), its frames
 * handed to a frame function in order, at one rate for every GOP */

typedef struct swell_stream_decoder swell_stream_decoder;

/* One decoded frame, packed (Y, then U, then V, each row by row without gaps, at the
 * picture size), valid during the call. Returns 0 to go on; anything else stops the
 * run with SWELL_ERROR_CALLBACK. */
typedef int (*swell_frame_function)(void* user, int32_t gop_index, int32_t frame_index, const uint8_t* data,
                                    size_t size);

/* The settings as for swell_decoder_open, but for the picture size: frames are cropped
 * to picture_width x picture_height when both are above 0, and the header fails with
 * SWELL_ERROR_INVALID_ARGUMENT when either is larger than the stream's. The limits fail
 * the header with SWELL_ERROR_DECODER_LIMITS before any picture memory is allocated.
 * The decoder keeps its threads (or uses the pool given) for its life.
 *
 * Whatever ends a decode (a damaged stream, a failed read, a callback's stop) leaves
 * the decoder failed: every later call but the accessors (info, budget, done,
 * gops_decoded, block_count, block) returns that status again. A call outside its
 * contract (a rate refused, a GOP asked for before the header) is not a failure and
 * leaves the decoder as it was. */
SWELL_API int swell_stream_decoder_open(swell_stream_decoder** decoder, const swell_decoder_settings* settings);
SWELL_API void swell_stream_decoder_close(swell_stream_decoder* decoder); /* NULL is ignored */

/* Bytes pushed as they arrive, in order; finish once the stream has ended. */
SWELL_API int swell_stream_decoder_send(swell_stream_decoder* decoder, const uint8_t* data, size_t size);
SWELL_API int swell_stream_decoder_finish(swell_stream_decoder* decoder);

/* The stream header from the bytes sent: SWELL_ERROR_NEED_MORE_DATA while more are
 * needed; SWELL_ERROR_STREAM_TOO_SHORT, SWELL_ERROR_STORED_RATE, SWELL_ERROR_DECODER_LIMITS. */
SWELL_API int swell_stream_decoder_read_header(swell_stream_decoder* decoder);
/* The same, pulling bytes from `read` as far as the header needs (no further). */
SWELL_API int swell_stream_decoder_pull_header(swell_stream_decoder* decoder, swell_read_function read,
                                               void* read_user);
/* The header as far as it has been read (zero before). */
SWELL_API int swell_stream_decoder_info(const swell_stream_decoder* decoder, swell_stream_info* info);

/* The rate to decode at (by default the stored one), once the header is read
 * (SWELL_ERROR_INVALID_ARGUMENT before): SWELL_ERROR_REQUEST_NOT_POSITIVE,
 * SWELL_ERROR_REQUEST_TOO_LARGE. Once block bytes have gone in at one rate's budget,
 * another budget is SWELL_ERROR_INVALID_ARGUMENT. A refused rate is no failure. */
SWELL_API int swell_stream_decoder_set_rate(swell_stream_decoder* decoder, float rate);
/* The budget of every block at that rate (0 before it is known). */
SWELL_API int64_t swell_stream_decoder_budget(const swell_stream_decoder* decoder);

/* Decodes the next GOP once its bytes have been sent, handing its 16 frames to `frame`
 * and its progress to `progress` (either may be NULL): SWELL_OK for a GOP decoded,
 * SWELL_ERROR_NEED_MORE_DATA while bytes are missing, SWELL_ERROR_END_OF_STREAM once
 * every GOP is done and the end of the last block has been checked (then done() is
 * 1). A damaged stream fails where a front-to-back decode finds it, after the frames
 * of every earlier GOP. SWELL_ERROR_INVALID_ARGUMENT before the header. */
SWELL_API int swell_stream_decoder_decode_next_gop(swell_stream_decoder* decoder, swell_frame_function frame,
                                                   void* frame_user, swell_progress_function progress,
                                                   void* progress_user);
SWELL_API int swell_stream_decoder_done(const swell_stream_decoder* decoder);
SWELL_API int32_t swell_stream_decoder_gops_decoded(const swell_stream_decoder* decoder);

/* The blocks walked so far, in order: their count, and block `index` of them (its
 * GOP header fields are left 0). */
SWELL_API int32_t swell_stream_decoder_block_count(const swell_stream_decoder* decoder);
SWELL_API int swell_stream_decoder_block(const swell_stream_decoder* decoder, int32_t index, swell_block_info* block);

/* Pulls the rest of the stream from `read` (passing over the unread part of each block
 * with `skip` where it can; skip may be NULL) and decodes every GOP on the decoder's
 * threads, handing frames and progress over as decode_next_gop does; the frames and
 * every status are the same at every thread count. It reads the header first unless
 * it has been read, and decodes at the stored rate unless set_rate() was called. */
SWELL_API int swell_stream_decoder_decode_stream(swell_stream_decoder* decoder, swell_read_function read,
                                                 void* read_user, swell_skip_function skip, void* skip_user,
                                                 swell_frame_function frame, void* frame_user,
                                                 swell_progress_function progress, void* progress_user);

#ifdef __cplusplus
}
#endif

#endif /* SWELL_SWELL_H */
