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
#define SWELL_ERROR_ENCODER_MODEL (-15)
#define SWELL_ERROR_DECODER_MODEL (-16)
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
#define SWELL_ERROR_LAST (-27)             /* the lowest code this version returns */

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
    int32_t width;         /* luma columns */
    int32_t height;        /* luma rows */
    int32_t layout;        /* SWELL_LAYOUT_420 or SWELL_LAYOUT_422 */
    float rate;            /* bits per luma pixel */
    int32_t gop_count;     /* 1..2048; 0: unknown, block 0 comes out last, at flush */
    int32_t threads;       /* 1..256; 0: as many as the process may run on; 1 runs without a pool */
    swell_thread_pool* pool; /* when set, the encoder's threads come from it and `threads` bounds its look-ahead */
    int32_t fill;          /* SWELL_FILL_REPEAT or SWELL_FILL_MINUS_ONE */
    int32_t trailer;       /* 1: flush writes the trailer after the tail; 0: a bare stream */
    int32_t frame_rate_num; /* recorded in the trailer; 0 when unknown */
    int32_t frame_rate_den;
    int32_t reserved[16];  /* zero */
} swell_encoder_settings;

typedef struct swell_decoder_settings {
    int32_t layout;        /* SWELL_LAYOUT_420 or SWELL_LAYOUT_422 */
    int32_t threads;       /* as for the encoder */
    swell_thread_pool* pool;
    int64_t max_picture_area; /* luma height x width; 0: no bound */
    int32_t max_gop_count; /* 0: no bound */
    int32_t reserved[16];  /* zero */
} swell_decoder_settings;

/* Fill every field with its default: 4:2:0, one thread, no pool, no bounds. */
SWELL_API void swell_encoder_default_settings(swell_encoder_settings* settings);
SWELL_API void swell_decoder_default_settings(swell_decoder_settings* settings);

#ifdef __cplusplus
}
#endif

#endif /* SWELL_SWELL_H */
