// The blocks an encode of unknown length holds back: the same bytes come out in the
// same order whether they stayed in memory, spilled, or did some of each.
#include "programs/swell/block_store.h"
#include "programs/swell/program_error.h"

#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace swell;

std::vector<uint8_t> block_of(size_t length, uint8_t first)
{
    std::vector<uint8_t> block(length);
    for (size_t i = 0; i < length; ++i) block[i] = static_cast<uint8_t>(first + i * 7);
    return block;
}

std::vector<uint8_t> contents(const Block_Store& store)
{
    std::vector<uint8_t> out;
    store.write_to([&](const uint8_t* data, size_t size) { out.insert(out.end(), data, data + size); });
    return out;
}

TEST(BlockStore, KeepsOrderInMemoryAndAcrossTheSpill)
{
    const struct {
        int64_t limit;
        bool spills;
    } cases[] = {{64 << 20, false}, {300, true}, {0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        Block_Store store(c.limit);
        std::vector<uint8_t> expected;
        // 100 + 150 fit a limit of 300; the third block, and the small fourth that would
        // still fit, go after them in the file.
        for (const auto& [length, first] : {std::pair<size_t, uint8_t>{100, 1}, {150, 2}, {5 << 20, 3}, {10, 4}}) {
            const std::vector<uint8_t> block = block_of(length, first);
            store.append(block);
            expected.insert(expected.end(), block.begin(), block.end());
        }
        EXPECT_EQ(store.spilled(), c.spills);
        EXPECT_EQ(store.size(), static_cast<int64_t>(expected.size()));
        EXPECT_TRUE(contents(store) == expected);
    }
}

class BlockStoreSpill : public Scratch_Dir {};

// The spill file is unnamed from the start; one that cannot be made is an error that
// names the place.
TEST_F(BlockStoreSpill, LeavesNothingAndNamesTheDirectoryItCannotUse)
{
    const char* saved = std::getenv("TMPDIR");
    const std::string saved_value = saved ? saved : "";
    setenv("TMPDIR", path("").c_str(), 1);
    {
        Block_Store store(0);
        store.append(block_of(1000, 9));
        EXPECT_TRUE(store.spilled());
        EXPECT_TRUE(std::filesystem::is_empty(path("")));
        EXPECT_EQ(contents(store), block_of(1000, 9));
    }
    setenv("TMPDIR", path("missing").c_str(), 1);
    Block_Store store(0);
    try {
        store.append(block_of(10, 0));
        ADD_FAILURE() << "no error";
    } catch (const Program_Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "cannot create a temporary file in " + path("missing") + " for the GOP blocks: No such file or directory");
    }
    if (saved) {
        setenv("TMPDIR", saved_value.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
}

}  // namespace
