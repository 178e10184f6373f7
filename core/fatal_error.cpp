/*
 * Prints an error to stderr and ends the process through exit, so atexit handlers still run.
 */
#include "core/fatal_error.h"

#include <cstdio>
#include <cstdlib>
#include <new>

void fatal_error(const char* message)
{
    std::fprintf(stderr, "\n\n\a -> Error: %s\n Execution terminated!\n", message);
    std::exit(1);
}

void fatal_scratch_error()
{
    std::fputs("==> calloc() error", stderr);
    std::exit(-1);
}

static void report_insufficient_memory()
{
    // This must not return, because operator new would retry and call the handler again.
    fatal_error("insufficient memory");
}

void install_memory_handler()
{
    std::set_new_handler(report_insufficient_memory);
}
