/*
 * Converts command-line text to checked values, returning false and leaving the output untouched
 * when the text is not acceptable.
 */
#include "tools/cli_args.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

bool parse_integer(const char* text, int64_t lo, int64_t hi, int64_t& value)
{
    // strtoll accepts leading blanks; an argument such as " 16" is more likely a
    // quoting mistake than intended.
    if (!text || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-' || text[0] == '+'))
        return false;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would
    // reject a good number.
    errno = 0;
    char* end = nullptr;
    const long long parsed = std::strtoll(text, &end, 10);
    // Overflow sets errno, a lone "-" leaves end at text, and "12x" leaves end at the x; each is
    // refused, as is a number outside lo to hi, both of which are allowed.
    if (errno != 0 || end == text || *end != '\0' || parsed < lo || parsed > hi)
        return false;
    value = parsed;
    return true;
}

bool parse_layout(const char* text, swell::Chroma_Layout& layout)
{
    if (std::strcmp(text, "420") == 0)
        layout = swell::Chroma_Layout::yuv420;
    else if (std::strcmp(text, "422") == 0)
        layout = swell::Chroma_Layout::yuv422;
    else
        return false;
    return true;
}
