// In the fuzz targets a fatal error is an expected outcome of a bad input: it unwinds
// to the target as this exception instead of ending the process.
#pragma once

struct Fuzz_Stop {
    int status;  // the exit status the program would have ended with
};
