/*
 * Turns an error code into the text the programs print for it. One switch returns string literals,
 * which need no allocation and no freeing, so a text can be fetched even while memory exhaustion
 * is being reported. The side matters for a single code, and a code without a case gets the
 * library's own message.
 */
#include "programs/program_messages.h"

namespace swell {

const char* program_message(Error_Code code, Program_Side side)
{
    switch (code) {
    case Error_Code::read_error: return "read error";
    case Error_Code::write_error: return "write error";
    case Error_Code::insufficient_memory: return "insufficient memory";
    // report_error gives this code a branch of its own: the text goes to stderr bare, without the
    // frame or a line end, and the status is -1 instead of 1.
    case Error_Code::scratch_allocation: return "==> calloc() error";
    case Error_Code::image_too_large: return "image is too large!";
    case Error_Code::rate_not_positive: return "input rate needs to be larger than 0!";
    case Error_Code::gop_count_out_of_range: return "GOP count must be from 1 to 2048";
    case Error_Code::invalid_image_size: return "image height and width must be multiples of 8, at least 32";
    case Error_Code::rate_too_large: return "input rate is too large";
    case Error_Code::overshoot_unrepresentable: return "GOP block overshoot cannot be represented";
    case Error_Code::invalid_model_symbols:
        // The two wordings differ in the angle brackets around the name, so they cannot be merged
        // without changing what one program prints.
        return side == Program_Side::encoder ? "invalid number of < Adaptive_Model > symbols"
                                             : "invalid number of Adaptive_Model symbols";
    case Error_Code::compressed_file_too_short: return "compressed file is too short";
    case Error_Code::invalid_encoded_rate: return "corrupt stream: invalid encoded rate";
    case Error_Code::request_rate_not_positive: return "request rate is less or equal to 0";
    case Error_Code::request_rate_too_large: return "request rate larger than encoded rate.";
    case Error_Code::invalid_dimension: return "invalid Image_BW dimension";
    case Error_Code::block_shorter_than_one_byte: return "corrupt stream: GOP block shorter than 1 byte";
    case Error_Code::block_shorter_than_header: return "corrupt stream: GOP block shorter than its header";
    case Error_Code::block_outside_file: return "corrupt stream: GOP block outside the file";
    case Error_Code::end_of_file_reached: return "Decoder end of file reached";
    case Error_Code::exceeds_decoder_limits: return "stream exceeds the decoder's limits";
    case Error_Code::invalid_thread_count: return "invalid thread count";
    case Error_Code::invalid_argument: return "invalid argument";
    case Error_Code::internal_fault: return "internal error";
    case Error_Code::stopped_by_callback: return "stopped by a callback";
    }
    // Reached by a code that has no case above. Leaving out a default label lets the compiler warn
    // when a new enumerator is not handled.
    return message_of(code);
}

}  // namespace swell
