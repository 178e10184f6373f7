// The fuzz targets' form of the fatal-error routine: same entry points as the
// programs', but the stop unwinds to the target. The report itself is not written:
// millions of expected errors would drown the fuzzer's own output.
#include <new>

#include "core/fatal_error.h"
#include "tools/fuzz/fuzz_stop.h"

void fatal_error(const char*)
{
    throw Fuzz_Stop{1};
}

void fatal_scratch_error()
{
    throw Fuzz_Stop{-1};
}

static void report_insufficient_memory()
{
    fatal_error("insufficient memory");
}

void install_memory_handler()
{
    std::set_new_handler(report_insufficient_memory);
}
