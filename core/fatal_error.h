// The one way a program of the codec stops on an error.
#pragma once

// Writes the framed message to standard error and ends the process with status 1.
[[noreturn]] void fatal_error(const char* message);

// The transforms' scratch line could not be allocated: "==> calloc() error" with no
// line end and exit status -1, outside the framed report.
[[noreturn]] void fatal_scratch_error();

// Routes every failed allocation of the process to fatal_error("insufficient memory").
void install_memory_handler();
