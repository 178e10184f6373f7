// The MD5 behind swell decode's checksums: the published test vectors, lengths at the
// edges of the padding, and input added in pieces of any size.
#include "support/md5.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A view that owns nothing: the string must outlive it, as the table's strings do through the
// digest call.
std::span<const uint8_t> bytes_of(const std::string& text)
{
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(Md5, PublishedVectorsAndPaddingEdges)
{
    const struct {
        std::string text;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        // The length field fits after 55 bytes but not after 56; 64 fills a block exactly.
        {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
        {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
        {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
        {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
        {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
        {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
    };
    for (const auto& c : cases) {
        // Names a failing case by its length, which differs in every row and stays short even for
        // the million letters.
        SCOPED_TRACE(c.text.size());
        EXPECT_EQ(swell::md5_hex(bytes_of(c.text)), c.digest);
    }
}

TEST(Md5, PiecesGiveTheSumOfTheWhole)
{
    std::vector<uint8_t> bytes(1000);
    // Keeps the low 8 bits, and i / 7 stops the pattern repeating every 256 bytes: byte 0 is 0 but
    // byte 256 is 36. Blocks taken twice or in the wrong order would thus change the sum.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + i / 7);
    const std::string whole = swell::md5_hex(bytes);
    for (const size_t piece : {1, 3, 55, 63, 64, 65, 129, 999}) {
        SCOPED_TRACE(piece);
        // A new state for each piece size, so the sum covers these 1000 bytes alone.
        swell::Md5 md5;
        // The last piece may be short, and subspan must not reach past the end: pieces of 3 leave
        // 1 byte at 999, where min(3, 1) takes 1.
        for (size_t at = 0; at < bytes.size(); at += piece)
            md5.add(std::span<const uint8_t>(bytes).subspan(at, std::min(piece, bytes.size() - at)));
        EXPECT_EQ(swell::hex_digest(md5.finish()), whole);
    }
}

}  // namespace
