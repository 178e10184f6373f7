/*
 * Turns an Error_Code into the text shown to a user, and into the exception that carries it out of
 * the failing code. fail throws a Codec_Error; in the C interface, guarded catches it and hands
 * back a status, which swell_error_message maps to a code again and brings to message_of.
 */
#include "core/codec_error.h"

#include "core/engine.h"

namespace swell {

const char* engine::message_of(Error_Code code)
{
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // out a code added without a text. The texts are string literals: they last for the whole
    // program and must not be freed.
    switch (code) {
    case Error_Code::read_error: return "read error";
    case Error_Code::write_error: return "write error";
    case Error_Code::insufficient_memory: return "out of memory";
    case Error_Code::scratch_allocation: return "out of memory for a transform's line buffer";
    case Error_Code::image_too_large: return "picture height or width above 8192";
    case Error_Code::rate_not_positive: return "rate must be above 0";
    case Error_Code::gop_count_out_of_range: return "GOP count must be from 1 to 2048";
    case Error_Code::invalid_image_size: return "picture height and width must be multiples of 8, at least 32";
    case Error_Code::rate_too_large: return "rate too large: a GOP's byte budget must fit in a 32-bit integer";
    case Error_Code::overshoot_unrepresentable: return "GOP block overshoot cannot be represented";
    // Repeats MIN_SYMBOLS and MAX_SYMBOLS by hand, so the text has to change with them.
    case Error_Code::invalid_model_symbols: return "adaptive model symbol count outside 2 to 1024";
    case Error_Code::compressed_file_too_short: return "stream ends inside its header";
    case Error_Code::invalid_encoded_rate: return "corrupt stream: invalid encoded rate";
    case Error_Code::request_rate_not_positive: return "decoding rate must be above 0";
    case Error_Code::request_rate_too_large: return "decoding rate above the stream's rate";
    case Error_Code::invalid_dimension: return "corrupt stream: invalid picture size";
    case Error_Code::block_shorter_than_one_byte: return "corrupt stream: GOP block shorter than 1 byte";
    case Error_Code::block_shorter_than_header: return "corrupt stream: GOP block shorter than its header";
    case Error_Code::block_outside_file: return "corrupt stream: GOP block outside the file";
    case Error_Code::end_of_file_reached: return "corrupt stream: coded data runs past the end of the stream";
    case Error_Code::exceeds_decoder_limits: return "stream exceeds the decoder's limits";
    case Error_Code::invalid_thread_count: return "thread count must be from 0 to 256";
    case Error_Code::invalid_argument: return "invalid argument";
    case Error_Code::internal_fault: return "internal error";
    case Error_Code::stopped_by_callback: return "stopped by a callback";
    }
    // Reached by a value that matches no case, such as an unlisted integer cast to Error_Code.
    return "unknown error";
}

void fail(Error_Code code)
{
    throw Codec_Error(code);
}

}  // namespace swell
