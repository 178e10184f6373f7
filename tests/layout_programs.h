// The built programs of each chroma layout, and a fixture that runs a test once per
// layout in a scratch directory. The program paths come from the build.
#pragma once
#include <gtest/gtest.h>

#include "swell/swell.hpp"
#include "tests/test_support.h"

struct Layout_Programs {
    const char* encoder;
    const char* decoder;
};

inline Layout_Programs programs_for(swell::Chroma_Layout layout)
{
    if (layout == swell::Chroma_Layout::yuv420) return {ENC420_PATH, DEC420_PATH};
    return {ENC422_PATH, DEC422_PATH};
}

inline swell::Chroma_Layout other_layout(swell::Chroma_Layout layout)
{
    return layout == swell::Chroma_Layout::yuv420 ? swell::Chroma_Layout::yuv422 : swell::Chroma_Layout::yuv420;
}

class Layout_Test : public Scratch_Dir, public testing::WithParamInterface<swell::Chroma_Layout> {
protected:
    swell::Chroma_Layout layout() const { return GetParam(); }
    const char* encoder() const { return programs_for(GetParam()).encoder; }
    const char* decoder() const { return programs_for(GetParam()).decoder; }
};

// Runs every TEST_P of the fixture for 4:2:0 and 4:2:2, named yuv420 and yuv422.
#define INSTANTIATE_FOR_BOTH_LAYOUTS(fixture)                                                      \
    INSTANTIATE_TEST_SUITE_P(Layouts, fixture, testing::ValuesIn(BOTH_LAYOUTS),                     \
                             [](const testing::TestParamInfo<swell::Chroma_Layout>& info) {         \
                                 return layout_name(info.param);                                    \
                             })
