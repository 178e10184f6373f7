#include "core/fatal_error.h"
#include "decoder/decoder_driver.h"

int main(int argc, char** argv)
{
    install_memory_handler();
    return run_decoder(argc, argv);
}
