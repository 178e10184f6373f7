/* The C interface, compiled as C: each check prints where it failed and the run
 * ends with status 1 if any did. */
#include "swell/swell.h"

#include <stdio.h>
#include <string.h>

static int failures = 0;

#define CHECK(condition)                                                   \
    do {                                                                   \
        if (!(condition)) {                                                \
            fprintf(stderr, "%s:%d: CHECK(%s)\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                    \
        }                                                                  \
    } while (0)

static void test_version(void)
{
    char expected[32];
    snprintf(expected, sizeof expected, "%d.%d.%d", SWELL_VERSION_MAJOR, SWELL_VERSION_MINOR, SWELL_VERSION_PATCH);
    CHECK(strcmp(swell_version(), expected) == 0);
    CHECK(strcmp(swell_version(), SWELL_VERSION_STRING) == 0);
}

/* Every code from SWELL_OK down to SWELL_ERROR_LAST has a message of its own; any
 * other value is "unknown error". */
static void test_error_messages(void)
{
    int status, other;
    for (status = SWELL_OK; status >= SWELL_ERROR_LAST; --status) {
        const char* message = swell_error_message(status);
        CHECK(message != NULL && message[0] != '\0');
        CHECK(strcmp(message, "unknown error") != 0);
        for (other = SWELL_OK; other > status; --other) CHECK(strcmp(message, swell_error_message(other)) != 0);
    }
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
    memset(&e, 0x5a, sizeof e);
    memset(&d, 0x5a, sizeof d);
    swell_encoder_default_settings(&e);
    swell_decoder_default_settings(&d);
    CHECK(e.layout == SWELL_LAYOUT_420 && e.threads == 1 && e.pool == NULL && e.gop_count == 0);
    CHECK(e.fill == SWELL_FILL_REPEAT && e.width == 0 && e.height == 0 && e.rate == 0.0f);
    CHECK(d.layout == SWELL_LAYOUT_420 && d.threads == 1 && d.pool == NULL);
    CHECK(d.max_picture_area == 0 && d.max_gop_count == 0);
    for (i = 0; i < sizeof e.reserved / sizeof e.reserved[0]; ++i) CHECK(e.reserved[i] == 0);
    for (i = 0; i < sizeof d.reserved / sizeof d.reserved[0]; ++i) CHECK(d.reserved[i] == 0);
}

int main(void)
{
    test_version();
    test_error_messages();
    test_default_settings();
    if (failures != 0) fprintf(stderr, "%d checks failed\n", failures);
    return failures == 0 ? 0 : 1;
}
