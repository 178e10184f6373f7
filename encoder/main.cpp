/*
 * Installs the memory handler before the encoder runs, whose result becomes the exit status.
 */
#include "core/fatal_error.h"
#include "encoder/encoder_driver.h"

int main(int argc, char** argv)
{
    install_memory_handler();
    return run_encoder(argc, argv);
}
