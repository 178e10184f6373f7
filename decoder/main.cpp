/*
 * Sets up memory and signal handling before run_decoder, whose result becomes the exit status.
 */
#include "core/fatal_error.h"
#include "programs/output_file.h"
#include "decoder/decoder_driver.h"

int main(int argc, char** argv)
{
    install_memory_handler();
    swell::ignore_file_size_signal();
    return run_decoder(argc, argv);
}
