#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <list>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/gop_volume.h"
#include "core/model_bank.h"
#include "core/set_partitioning.h"
#include "core/stream_format.h"
#include "decoder/arithmetic_decoder.h"
#include "decoder/set_partition_decoder.h"
#include "encoder/arithmetic_encoder.h"
#include "encoder/gop_loader.h"
#include "encoder/set_partition_encoder.h"
#include "encoder/significance_magnitudes.h"
#include "tests/test_support.h"
#include "tools/sample_generator.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr Chroma_Layout LAYOUT = CHROMA_FORMAT == 420 ? Chroma_Layout::yuv420 : Chroma_Layout::yuv422;
constexpr int64_t UNLIMITED = int64_t{1} << 40;

// ---------------------------------------------------------------------------
// Recording side records: the real encoder and decoder side operations, with every
// decision they make written to a log in the order the plane loop asks for it.

enum class Kind : uint8_t { member, sign, descendant, refinement };

struct Decision {
    Kind kind = Kind::member;
    int32_t plane = 0;                              // plane index
    int32_t component = 0, frame = 0, row = 0, col = 0;  // node origin, or the coefficient
    int32_t depth = 0;                              // node decisions only
    uint32_t pairs = 0;                             // node decisions: the pairs before the step
    uint32_t result = 0;                            // mask, sign bit or refinement bit
    int32_t pattern = -1;
    bool flag_coded = false;    // the family-0 model (slot c0) adapted
    bool symbol_coded = false;  // the family-1 or family-2 model (slot pattern) adapted
    bool operator==(const Decision&) const = default;
};

std::string describe(const Decision& d)
{
    static const char* const names[] = {"member", "sign", "descendant", "refinement"};
    return testing::PrintToString(std::vector<int64_t>{d.plane, d.component, d.frame, d.row, d.col, d.depth,
                                                       d.pairs, d.result, d.pattern, d.flag_coded, d.symbol_coded})
        .insert(0, names[static_cast<int>(d.kind)]);
}

struct Position {
    int32_t component, frame, row, col;
};

Position locate(const Gop_Volume& volume, const float* coefficient)
{
    for (int32_t c = 0; c < COMPONENT_COUNT; ++c) {
        const Image_BW& image = volume.components[c];
        const float* data = image.samples.data();
        if (coefficient < data || coefficient >= data + image.samples.size()) continue;
        const int64_t offset = coefficient - data;
        const int64_t in_frame = offset % image.frame_stride();
        return {c, static_cast<int32_t>(offset / image.frame_stride()), static_cast<int32_t>(in_frame / image.padded_cols),
                static_cast<int32_t>(in_frame % image.padded_cols)};
    }
    ADD_FAILURE() << "coefficient outside the volume";
    return {-1, -1, -1, -1};
}

int32_t model_total(const Adaptive_Model& model)
{
    return model.symbol_count == 0 ? -1 : model.cumulative_frequency[0];
}

struct Recording_Encoder {
    Set_Partition_Encoder inner;
    std::vector<Decision>* log = nullptr;
};

struct Recording_Decoder {
    Set_Partition_Decoder inner;
    std::vector<Decision>* log = nullptr;
};

Decision node_decision(Kind kind, const Partition_Coder& partition, uint32_t pairs, const Node_Context& context,
                       const Set_Node& node)
{
    Decision d;
    d.kind = kind;
    d.plane = partition.plane_index;
    d.component = node.component;
    d.frame = node.frame;
    d.row = node.row;
    d.col = node.col;
    d.depth = static_cast<int32_t>(node.state >> DEPTH_SHIFT);
    d.pairs = pairs;
    d.pattern = context.pattern;
    return d;
}

Decision coefficient_decision(Kind kind, const Partition_Coder& partition, const float* coefficient, uint32_t bit)
{
    const Position p = locate(*partition.volume, coefficient);
    Decision d;
    d.kind = kind;
    // The refinement pass of plane i has already counted plane i as started.
    d.plane = kind == Kind::refinement ? partition.plane_index - 1 : partition.plane_index;
    d.component = p.component;
    d.frame = p.frame;
    d.row = p.row;
    d.col = p.col;
    d.result = bit;
    return d;
}

template <class Side>
uint32_t record_member(Side& side, Partition_Coder& partition, uint32_t pairs, const Node_Context& context,
                       const Set_Node& node)
{
    Decision d = node_decision(Kind::member, partition, pairs, context, node);
    const Adaptive_Model& model = partition.models.models[MEMBER_FAMILY][std::max(context.pattern, 0)];
    const int32_t before = model_total(model);
    d.result = ::code_member_significance(side.inner, partition, pairs, context, node);
    d.symbol_coded = model_total(model) != before;
    side.log->push_back(d);
    return d.result;
}

template <class Side>
uint32_t record_descendants(Side& side, Partition_Coder& partition, uint32_t pairs, const Node_Context& context,
                            const Set_Node& node)
{
    Decision d = node_decision(Kind::descendant, partition, pairs, context, node);
    const Adaptive_Model& flag_model = partition.models.models[ALL_INSIGNIFICANT_FAMILY][context.counts[0]];
    const Adaptive_Model& model = partition.models.models[DESCENDANT_FAMILY][std::max(context.pattern, 0)];
    const int32_t flag_before = model_total(flag_model);
    const int32_t before = model_total(model);
    d.result = ::code_descendant_significance(side.inner, partition, pairs, context, node);
    d.flag_coded = model_total(flag_model) != flag_before;
    d.symbol_coded = model_total(model) != before;
    side.log->push_back(d);
    return d.result;
}

void prepare_plane(Recording_Encoder& side, Partition_Coder& partition)
{
    ::prepare_plane(side.inner, partition);
}

void prepare_plane(Recording_Decoder& side, Partition_Coder& partition)
{
    ::prepare_plane(side.inner, partition);
}

uint32_t code_member_significance(Recording_Encoder& side, Partition_Coder& partition, uint32_t pairs,
                                  const Node_Context& context, const Set_Node& node)
{
    return record_member(side, partition, pairs, context, node);
}

uint32_t code_member_significance(Recording_Decoder& side, Partition_Coder& partition, uint32_t pairs,
                                  const Node_Context& context, const Set_Node& node)
{
    return record_member(side, partition, pairs, context, node);
}

uint32_t code_descendant_significance(Recording_Encoder& side, Partition_Coder& partition, uint32_t pairs,
                                      const Node_Context& context, const Set_Node& node)
{
    return record_descendants(side, partition, pairs, context, node);
}

uint32_t code_descendant_significance(Recording_Decoder& side, Partition_Coder& partition, uint32_t pairs,
                                      const Node_Context& context, const Set_Node& node)
{
    return record_descendants(side, partition, pairs, context, node);
}

void code_new_significant(Recording_Encoder& side, Partition_Coder& partition, float* coefficient)
{
    const uint32_t negative = *coefficient < 0.0f;
    ::code_new_significant(side.inner, partition, coefficient);
    side.log->push_back(coefficient_decision(Kind::sign, partition, coefficient, negative));
}

void code_new_significant(Recording_Decoder& side, Partition_Coder& partition, float* coefficient)
{
    ::code_new_significant(side.inner, partition, coefficient);
    side.log->push_back(coefficient_decision(Kind::sign, partition, coefficient, *coefficient < 0.0f));
}

void begin_refinement_group(Recording_Encoder& side, Partition_Coder& partition, int32_t plane, int32_t current)
{
    ::begin_refinement_group(side.inner, partition, plane, current);
}

void begin_refinement_group(Recording_Decoder& side, Partition_Coder& partition, int32_t plane, int32_t current)
{
    ::begin_refinement_group(side.inner, partition, plane, current);
}

void refine_coefficient(Recording_Encoder& side, Partition_Coder& partition, float* residual)
{
    const uint32_t bit = *residual >= partition.threshold;
    ::refine_coefficient(side.inner, partition, residual);
    side.log->push_back(coefficient_decision(Kind::refinement, partition, residual, bit));
}

void refine_coefficient(Recording_Decoder& side, Partition_Coder& partition, float* coefficient)
{
    const float before = std::fabs(*coefficient);
    ::refine_coefficient(side.inner, partition, coefficient);
    // The magnitude moves by delta after a 0 and by delta + T after a 1.
    const float middle = (side.inner.refinement_delta + side.inner.refinement_up) / 2.0f;
    const uint32_t bit = std::fabs(*coefficient) - before > middle;
    side.log->push_back(coefficient_decision(Kind::refinement, partition, coefficient, bit));
}

bool budget_reached(const Recording_Encoder& side)
{
    return ::budget_reached(side.inner);
}

bool budget_reached(const Recording_Decoder& side)
{
    return ::budget_reached(side.inner);
}

// ---------------------------------------------------------------------------
// GOP fixtures and the two ends of one GOP block.

struct Source_Gop {
    int32_t rows = 0, cols = 0;
    Gop_Volume volume;
    Descendant_Max_Volume maxima;
    int32_t top_plane = 0;
    int32_t means[COMPONENT_COUNT] = {};
    std::array<std::vector<float>, COMPONENT_COUNT> original;  // the coefficients before coding

    void finish(int32_t gop_index)
    {
        top_plane = compute_descendant_maxima(maxima, volume, gop_index);
        for (int32_t c = 0; c < COMPONENT_COUNT; ++c) original[c] = volume.components[c].samples;
    }
    void restore()
    {
        for (int32_t c = 0; c < COMPONENT_COUNT; ++c) volume.components[c].samples = original[c];
    }
};

void allocate(Source_Gop& gop, int32_t rows, int32_t cols)
{
    gop.rows = rows;
    gop.cols = cols;
    setup_gop_volume(gop.volume, rows, cols, FRAMES_PER_GOP, 1, 0, Program_Side::encoder);
    gop.volume.levels = LEVELS;
}

// Sparse coefficients of widely spread magnitudes, with exact powers of two among them.
std::unique_ptr<Source_Gop> random_gop(uint32_t seed, double density)
{
    auto gop = std::make_unique<Source_Gop>();
    allocate(*gop, 32, 32);
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (Image_BW& image : gop->volume.components) {
        for (float& x : image.samples) {
            if (unit(random) >= density) continue;
            const double magnitude = unit(random) < 0.1 ? std::ldexp(1.0, static_cast<int>(random() % 12) - 2)
                                                        : std::exp(unit(random) * 9.0 - 3.0);
            x = static_cast<float>(random() % 2 ? magnitude : -magnitude);
        }
    }
    gop->finish(0);
    return gop;
}

// A handful of coefficients, the smallest below the last threshold 2^-31.
std::unique_ptr<Source_Gop> nearly_empty_gop()
{
    auto gop = std::make_unique<Source_Gop>();
    allocate(*gop, 32, 32);
    *gop->volume.components[0].at(1, 1, 0) = 0.3f;
    *gop->volume.components[0].at(9, 17, 30) = -1.0e-9f;
    *gop->volume.components[1].at(15, 2, 3) = 2.5e-5f;
    *gop->volume.components[2].at(0, 0, 0) = -1.0e-10f;
    gop->finish(0);
    return gop;
}

class Gop_Files : public Scratch_Dir {
protected:
    // Writes a generated clip and returns its path.
    std::string sample_file(int32_t rows, int32_t cols, int32_t frames, uint32_t seed)
    {
        const std::string file = path("sample" + std::to_string(seed) + ".yuv");
        write_file(file, generate_sample(Sample_Request{rows, cols, frames, LAYOUT, seed}));
        return file;
    }

    // Loads the GOP that starts at `first_frame` of a clip through the encoder's own loader.
    void load_natural(Source_Gop& gop, const std::string& file, int32_t rows, int32_t cols, int32_t first_frame,
                      int32_t gop_index)
    {
        gop.rows = rows;
        gop.cols = cols;
        Raw_Input input;
        input.stream = std::fopen(file.c_str(), "rb");
        ASSERT_NE(input.stream, nullptr);
        ASSERT_EQ(std::fseek(input.stream, static_cast<long>(first_frame * frame_bytes(rows, cols, LAYOUT)), SEEK_SET), 0);
        load_gop(gop.volume, input, rows, cols, FRAMES_PER_GOP, 1, gop_index, gop.means);
        std::fclose(input.stream);
        gop.finish(gop_index);
    }

    std::unique_ptr<Source_Gop> natural_gop(int32_t rows, int32_t cols, uint32_t seed)
    {
        auto gop = std::make_unique<Source_Gop>();
        load_natural(*gop, sample_file(rows, cols, FRAMES_PER_GOP, seed), rows, cols, 0, 0);
        return gop;
    }

    std::string next_path() { return path("block" + std::to_string(blocks_++) + ".bin"); }

private:
    int blocks_ = 0;
};

struct Encoded_Block {
    std::string file;
    std::vector<Decision> log;
    int64_t header_bytes = 0;  // byte_count before the first node step
    int64_t byte_count = 0;    // when the plane loop returned
    int32_t planes = 0;      // planes started
};

// One GOP block as the encoder driver writes it: the leading byte, the GOP header,
// the planes up to the budget, the flush.
Encoded_Block encode_block(Partition_Coder& partition, Source_Gop& gop, int64_t budget, const std::string& file)
{
    Encoded_Block block;
    block.file = file;
    Arithmetic_Encoder coder;
    start_encoder(coder, file.c_str());
    write_raw_byte(coder, PATCH_BIAS);
    encode_bits(coder, TOP_PLANE_BITS, gop.top_plane);
    for (int32_t mean : gop.means) {
        encode_bits(coder, MEAN_BYTE_BITS, mean_low_byte(mean));
        encode_bits(coder, MEAN_BYTE_BITS, mean_high_byte(mean));
    }
    block.header_bytes = coder.byte_count;
    Recording_Encoder side;
    side.inner.coder = &coder;
    side.inner.maxima = &gop.maxima;
    side.inner.budget = budget;
    side.log = &block.log;
    run_plane_loop(side, partition, gop.volume, gop.top_plane, Program_Side::encoder);
    block.byte_count = coder.byte_count;
    block.planes = partition.plane_index;
    flush_encoder(coder);
    std::fclose(coder.stream);
    return block;
}

struct Decoded_Block {
    std::vector<Decision> log;
    int32_t top_plane = 0;
    int64_t bytes_read = 0;
};

Decoded_Block decode_block(Partition_Coder& partition, Gop_Volume& volume, const std::string& file, int32_t rows,
                           int32_t cols, int32_t gop_index, int64_t budget)
{
    Decoded_Block block;
    Arithmetic_Decoder decoder;
    decoder.stream = std::fopen(file.c_str(), "rb");
    EXPECT_NE(decoder.stream, nullptr);
    if (decoder.stream == nullptr) return block;
    EXPECT_EQ(std::fgetc(decoder.stream), PATCH_BIAS);
    decoder.bytes_read = 1;
    start_decoder(decoder);
    block.top_plane = decode_bits(decoder, TOP_PLANE_BITS);
    for (int32_t i = 0; i < 2 * COMPONENT_COUNT; ++i) decode_bits(decoder, MEAN_BYTE_BITS);
    setup_gop_volume(volume, rows, cols, FRAMES_PER_GOP, 1, gop_index, Program_Side::decoder);
    Recording_Decoder side;
    side.inner.decoder = &decoder;
    side.inner.budget = budget;
    side.log = &block.log;
    run_plane_loop(side, partition, volume, block.top_plane, Program_Side::decoder);
    block.bytes_read = decoder.bytes_read;
    std::fclose(decoder.stream);
    return block;
}

void expect_prefix(const std::vector<Decision>& decoded, const std::vector<Decision>& encoded)
{
    ASSERT_LE(decoded.size(), encoded.size()) << "the decoder went past the encoder's last decision";
    for (size_t i = 0; i < decoded.size(); ++i) {
        ASSERT_EQ(decoded[i], encoded[i]) << "first difference at decision " << i << ":\n  decoder "
                                          << describe(decoded[i]) << "\n  encoder " << describe(encoded[i]);
    }
}

// ---------------------------------------------------------------------------
// The pass order, replayed from a log: a node list kept by the rules of the coder,
// driven by the logged outcomes, must ask for exactly the logged decisions in order.

class Pass_Replay {
public:
    Pass_Replay(const std::vector<Decision>& log, const Gop_Volume& volume) : log_(log)
    {
        build_pattern_table(patterns_);
        for (int32_t c = 0; c < COMPONENT_COUNT; ++c) {
            const Image_BW& image = volume.components[c];
            band_[c] = {image.padded_frames >> LEVELS, image.padded_rows >> LEVELS, image.padded_cols >> LEVELS};
        }
    }

    // Every logged decision is accounted for, and the log ends between two steps.
    void run()
    {
        for (int32_t c = 0; c < COMPONENT_COUNT; ++c)
            for (int32_t f = 0; f < band_[c][0]; f += 2)
                for (int32_t r = 0; r < band_[c][1]; r += 2)
                    for (int32_t col = 0; col < band_[c][2]; col += 2) nodes_.push_back({c, f, r, col, ROOT_STATE});

        for (int32_t plane = 0; plane < MAX_PLANES; ++plane) {
            for (Node& node : nodes_) {
                if ((node.state & SIGNIFICANCE_BITS) == SIGNIFICANCE_BITS) continue;
                if (ended() || !member_step(node, plane)) return;
            }
            for (auto it = nodes_.begin(); it != nodes_.end();) {
                if ((it->state & DESCENDANTS_BITS) != DESCENDANTS_BITS) {
                    if (ended() || !descendant_step(*it, plane)) return;
                }
                it = (it->state & COMPLETE_PAIRS) == COMPLETE_PAIRS ? nodes_.erase(it) : std::next(it);
            }
            const size_t mark = significant_.size();
            for (size_t e = 0; e < groups_end_; ++e) {
                if (ended()) return;
                const Decision* d = take(Kind::refinement, plane);
                if (d == nullptr) return;
                EXPECT_TRUE(same_place(*d, significant_[e])) << "refinement " << e << " of plane " << plane;
            }
            groups_end_ = mark;  // entries of this plane are refined from the next plane on
        }
        EXPECT_TRUE(ended()) << "decisions left after the last plane";
    }

private:
    struct Node {
        int32_t component, frame, row, col;
        uint32_t state;
    };

    bool ended() const { return at_ == log_.size(); }

    const Decision* take(Kind kind, int32_t plane)
    {
        if (ended()) {
            ADD_FAILURE() << "the log ends inside a step";
            return nullptr;
        }
        const Decision& d = log_[at_];
        if (d.kind != kind || d.plane != plane) {
            ADD_FAILURE() << "decision " << at_ << " is " << describe(d) << ", expected kind "
                          << static_cast<int>(kind) << " in plane " << plane;
            return nullptr;
        }
        ++at_;
        return &d;
    }

    static bool same_place(const Decision& d, const Position& p)
    {
        return d.component == p.component && d.frame == p.frame && d.row == p.row && d.col == p.col;
    }

    bool same_node(const Decision& d, const Node& node)
    {
        const bool same = d.component == node.component && d.frame == node.frame && d.row == node.row &&
                          d.col == node.col && d.depth == static_cast<int32_t>(node.state >> DEPTH_SHIFT) &&
                          d.pairs == (node.state & COMPLETE_PAIRS);
        EXPECT_TRUE(same) << "decision " << at_ - 1 << " is " << describe(d) << ", expected node ("
                          << node.component << ", " << node.frame << ", " << node.row << ", " << node.col
                          << ") state " << node.state;
        int32_t counts[4] = {};
        for (int32_t m = 0; m < 8; ++m) ++counts[pair_state(node.state, m)];
        EXPECT_EQ(d.pattern, pattern_index(patterns_, counts)) << "decision " << at_ - 1;
        return same;
    }

    bool member_step(Node& node, int32_t plane)
    {
        const Decision* d = take(Kind::member, plane);
        if (d == nullptr || !same_node(*d, node)) return false;
        EXPECT_TRUE(d->symbol_coded) << "decision " << at_ - 1;
        const uint32_t undecided = ~node.state & SIGNIFICANCE_BITS;
        EXPECT_EQ(d->result & ~undecided, 0u) << "decision " << at_ - 1;
        const uint32_t mask = d->result & undecided;
        node.state |= mask;
        for (int32_t m = 0; m < 8; ++m) {
            if ((mask >> (2 * m) & 1) == 0) continue;
            const Position member{node.component, node.frame + member_frame_offset(m), node.row + member_row_offset(m),
                                  node.col + member_col_offset(m)};
            const Decision* sign = take(Kind::sign, plane);
            if (sign == nullptr) return false;
            EXPECT_TRUE(same_place(*sign, member)) << "sign of member " << m << ", decision " << at_ - 1;
            significant_.push_back(member);
        }
        return true;
    }

    bool descendant_step(Node& node, int32_t plane)
    {
        const Decision* d = take(Kind::descendant, plane);
        if (d == nullptr || !same_node(*d, node)) return false;
        const int32_t depth = static_cast<int32_t>(node.state >> DEPTH_SHIFT);
        EXPECT_GE(depth, 2) << "level-1 nodes have no descendants to decide";
        const bool flag_due = (node.state & DESCENDANTS_BITS) == 0;
        EXPECT_EQ(d->flag_coded, flag_due) << "decision " << at_ - 1;
        EXPECT_EQ(d->symbol_coded, !flag_due || d->result != 0) << "decision " << at_ - 1;
        const uint32_t undecided = ~node.state & DESCENDANTS_BITS;
        EXPECT_EQ(d->result & ~undecided, 0u) << "decision " << at_ - 1;
        const uint32_t mask = d->result & undecided;
        node.state |= mask;
        const Node parent = node;  // `node` is not touched while children are appended
        const int32_t child_depth = depth - 1;
        const uint32_t child_state =
            static_cast<uint32_t>(child_depth) << DEPTH_SHIFT | (child_depth == 1 ? DESCENDANTS_BITS : 0u);
        for (int32_t m = 0; m < 8; ++m) {
            if ((mask >> (2 * m + 1) & 1) == 0) continue;
            const int32_t fo = member_frame_offset(m), ro = member_row_offset(m), co = member_col_offset(m);
            const auto& band = band_[parent.component];
            const Node child = depth == ROOT_DEPTH
                                   ? Node{parent.component, parent.frame + fo * band[0], parent.row + ro * band[1],
                                          parent.col + co * band[2], child_state}
                                   : Node{parent.component, 2 * (parent.frame + fo), 2 * (parent.row + ro),
                                          2 * (parent.col + co), child_state};
            nodes_.push_back(child);
            if (!member_step(nodes_.back(), plane)) return false;
        }
        return true;
    }

    const std::vector<Decision>& log_;
    size_t at_ = 0;
    Pattern_Table patterns_;
    std::array<std::array<int32_t, 3>, COMPONENT_COUNT> band_{};
    std::list<Node> nodes_;
    std::vector<Position> significant_;  // in the order the coefficients became significant
    size_t groups_end_ = 0;              // entries found before the current plane
};

// The decoder's volume against the coefficients the encoder started from, given the
// decoder's own log: never-significant coefficients are exactly 0; the others carry
// their sign and lie within the interval of their plane of significance, exactly at
// 1.38 T there if no refinement bit reached them.
void expect_reconstruction(const Gop_Volume& decoded, const Source_Gop& source, const std::vector<Decision>& log,
                           int32_t top_plane)
{
    std::array<std::vector<int16_t>, COMPONENT_COUNT> plane_of, refinements;
    for (int32_t c = 0; c < COMPONENT_COUNT; ++c) {
        plane_of[c].assign(source.original[c].size(), -1);
        refinements[c].assign(source.original[c].size(), 0);
    }
    auto index = [&](const Decision& d) {
        const Image_BW& image = decoded.components[d.component];
        return static_cast<size_t>(d.frame * image.frame_stride() + static_cast<int64_t>(d.row) * image.padded_cols + d.col);
    };
    for (const Decision& d : log) {
        if (d.kind == Kind::sign) plane_of[d.component][index(d)] = static_cast<int16_t>(d.plane);
        if (d.kind == Kind::refinement) ++refinements[d.component][index(d)];
    }
    int64_t failures = 0;
    for (int32_t c = 0; c < COMPONENT_COUNT && failures < 5; ++c) {
        const std::vector<float>& values = decoded.components[c].samples;
        for (size_t i = 0; i < values.size() && failures < 5; ++i) {
            const float x = source.original[c][i];
            const float y = values[i];
            if (plane_of[c][i] < 0) {
                if (y != 0.0f) {
                    ADD_FAILURE() << "component " << c << " offset " << i << ": never significant but " << y;
                    ++failures;
                }
                continue;
            }
            const double threshold = std::ldexp(1.0, top_plane - plane_of[c][i]);
            const bool in_place = (x < 0.0f) == (y < 0.0f) && std::fabs(static_cast<double>(y) - x) < threshold &&
                                  (refinements[c][i] > 0 || std::fabs(y) == static_cast<float>(1.38 * threshold));
            if (!in_place) {
                ADD_FAILURE() << "component " << c << " offset " << i << ": " << x << " decoded as " << y
                              << ", significant at " << threshold << ", refined " << refinements[c][i] << " times";
                ++failures;
            }
        }
    }
}

int64_t count_of(const std::vector<Decision>& log, Kind kind)
{
    return std::count_if(log.begin(), log.end(), [kind](const Decision& d) { return d.kind == kind; });
}

std::unique_ptr<Partition_Coder> new_partition_coder()
{
    return std::make_unique<Partition_Coder>();
}

// Encodes at each budget, replays the pass order, and decodes at that budget and at
// half of it.
void expect_agreement(Source_Gop& gop, const std::vector<int64_t>& budgets,
                      const std::function<std::string()>& next_path)
{
    for (int64_t budget : budgets) {
        SCOPED_TRACE(testing::Message() << "budget " << budget);
        gop.restore();
        auto encoder = new_partition_coder();
        const Encoded_Block block = encode_block(*encoder, gop, budget, next_path());
        ASSERT_FALSE(block.log.empty());
        Pass_Replay(block.log, gop.volume).run();
        if (budget <= block.header_bytes) {
            // Below the header's size the first node step still finishes, and ends the GOP.
            const size_t signs = static_cast<size_t>(std::popcount(block.log[0].result));
            EXPECT_EQ(block.log.size(), 1 + signs);
        }

        size_t decoded_at_budget = 0;
        for (int64_t requested : {budget, std::max<int64_t>(1, budget / 2)}) {
            SCOPED_TRACE(testing::Message() << "decoded at " << requested);
            auto decoder = new_partition_coder();
            auto volume = std::make_unique<Gop_Volume>();
            const Decoded_Block decoded = decode_block(*decoder, *volume, block.file, gop.rows, gop.cols, 0, requested);
            EXPECT_EQ(decoded.top_plane, gop.top_plane);
            expect_prefix(decoded.log, block.log);
            expect_reconstruction(*volume, gop, decoded.log, decoded.top_plane);
            if (requested == budget) {
                decoded_at_budget = decoded.log.size();
            } else {
                EXPECT_LE(decoded.log.size(), decoded_at_budget);
            }
        }
    }
}


}  // namespace

using PlaneCoderAgreement = Gop_Files;
using PassOrder = Gop_Files;

TEST_F(PlaneCoderAgreement, DecoderDecodesAPrefixOfTheEncoderOnRandomGops)
{
    for (uint32_t seed : {7u, 8u}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        auto gop = random_gop(seed, 0.08);
        expect_agreement(*gop, {1, 6, 30, 200, 1500, 6000}, [this] { return next_path(); });
    }
}

TEST_F(PlaneCoderAgreement, DecoderDecodesAPrefixOfTheEncoderOnNaturalGops)
{
    struct Case {
        int32_t rows, cols;
        uint32_t seed;
    };
    const Case cases[] = {{40, 48, 3}, {32, 64, 11}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols << " seed " << c.seed);
        auto gop = natural_gop(c.rows, c.cols, c.seed);
        expect_agreement(*gop, {1, 8, 25, 150, 900, 5000}, [this] { return next_path(); });
    }
}

TEST_F(PlaneCoderAgreement, BothSidesRunThePlanesOutBelowABudgetTheyCannotUse)
{
    struct Case {
        const char* name;
        std::unique_ptr<Source_Gop> gop;
    };
    Case cases[] = {{"nearly empty", nearly_empty_gop()}, {"sparse random", random_gop(21, 0.004)}};
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Source_Gop& gop = *c.gop;
        auto encoder = new_partition_coder();
        const Encoded_Block block = encode_block(*encoder, gop, UNLIMITED, next_path());
        EXPECT_EQ(block.planes, gop.top_plane - LAST_PLANE_EXPONENT + 1);
        EXPECT_LT(block.byte_count, 100000);
        Pass_Replay(block.log, gop.volume).run();
        if (&c == &cases[0]) {
            EXPECT_EQ(count_of(block.log, Kind::sign), 3);
        }

        auto decoder = new_partition_coder();
        auto volume = std::make_unique<Gop_Volume>();
        const Decoded_Block decoded = decode_block(*decoder, *volume, block.file, gop.rows, gop.cols, 0, UNLIMITED);
        EXPECT_EQ(decoder->plane_index, block.planes);
        ASSERT_EQ(decoded.log.size(), block.log.size());
        expect_prefix(decoded.log, block.log);
        expect_reconstruction(*volume, gop, decoded.log, decoded.top_plane);
    }
    // The nearly empty GOP: its largest value (0.3) starts the planes at 2^0, and the
    // one below 2^-31 never becomes significant.
    EXPECT_EQ(cases[0].gop->top_plane, 0);
}

TEST_F(PlaneCoderAgreement, CodingAGopAfterAnotherGivesTheSameResult)
{
    constexpr int32_t rows = 40, cols = 48;
    const std::string clip = sample_file(rows, cols, 2 * FRAMES_PER_GOP, 5);

    // Encoder: GOP 0 at a high budget, then GOP 1, all through the same structures...
    auto shared_coder = new_partition_coder();
    auto shared_gop = std::make_unique<Source_Gop>();
    load_natural(*shared_gop, clip, rows, cols, 0, 0);
    const Encoded_Block first = encode_block(*shared_coder, *shared_gop, 6000, next_path());
    load_natural(*shared_gop, clip, rows, cols, FRAMES_PER_GOP, 1);
    const Encoded_Block second = encode_block(*shared_coder, *shared_gop, 700, next_path());
    // ...and GOP 1 alone with fresh ones.
    auto fresh_coder = new_partition_coder();
    auto fresh_gop = std::make_unique<Source_Gop>();
    load_natural(*fresh_gop, clip, rows, cols, FRAMES_PER_GOP, 0);
    const Encoded_Block alone = encode_block(*fresh_coder, *fresh_gop, 700, next_path());

    EXPECT_EQ(read_file(second.file), read_file(alone.file));
    EXPECT_TRUE(second.log == alone.log);

    // The decoder likewise, with GOP 0 cut short at a lower budget.
    auto shared_decoder = new_partition_coder();
    auto shared_volume = std::make_unique<Gop_Volume>();
    decode_block(*shared_decoder, *shared_volume, first.file, rows, cols, 0, 2500);
    const Decoded_Block after = decode_block(*shared_decoder, *shared_volume, second.file, rows, cols, 1, 700);
    auto fresh_decoder = new_partition_coder();
    auto fresh_volume = std::make_unique<Gop_Volume>();
    const Decoded_Block own = decode_block(*fresh_decoder, *fresh_volume, alone.file, rows, cols, 0, 700);
    EXPECT_TRUE(after.log == own.log);
    for (int32_t c = 0; c < COMPONENT_COUNT; ++c)
        EXPECT_TRUE(shared_volume->components[c].samples == fresh_volume->components[c].samples) << "component " << c;
}

TEST_F(PassOrder, FirstPlaneGivesEveryRootAFamilyOneSymbolAndRootsNeverAFlag)
{
    auto gop = natural_gop(40, 48, 3);
    auto encoder = new_partition_coder();
    const Encoded_Block block = encode_block(*encoder, *gop, 5000, next_path());

    std::vector<std::array<int32_t, 4>> roots;
    for (int32_t c = 0; c < COMPONENT_COUNT; ++c) {
        const Image_BW& image = gop->volume.components[c];
        for (int32_t f = 0; f < image.padded_frames >> LEVELS; f += 2)
            for (int32_t r = 0; r < image.padded_rows >> LEVELS; r += 2)
                for (int32_t col = 0; col < image.padded_cols >> LEVELS; col += 2) roots.push_back({c, f, r, col});
    }
    std::vector<std::array<int32_t, 4>> first_plane_members;
    size_t first_descendant = block.log.size(), last_root_member = 0;
    for (size_t i = 0; i < block.log.size() && block.log[i].plane == 0; ++i) {
        const Decision& d = block.log[i];
        if (d.kind == Kind::descendant) first_descendant = std::min(first_descendant, i);
        if (d.kind != Kind::member || d.depth != ROOT_DEPTH) continue;
        first_plane_members.push_back({d.component, d.frame, d.row, d.col});
        last_root_member = i;
        EXPECT_EQ(d.pairs, 2u);        // member 0 has no descendants
        EXPECT_EQ(d.pattern, 161);     // (7, 0, 1, 0): 256 symbols
        EXPECT_TRUE(d.symbol_coded);
    }
    EXPECT_EQ(first_plane_members, roots);
    EXPECT_LT(last_root_member, first_descendant);  // pass A before pass B

    int64_t root_descendant_steps = 0;
    for (const Decision& d : block.log) {
        if (d.kind != Kind::descendant || d.depth != ROOT_DEPTH) continue;
        ++root_descendant_steps;
        EXPECT_FALSE(d.flag_coded) << describe(d);
        EXPECT_TRUE(d.symbol_coded) << describe(d);
    }
    EXPECT_GT(root_descendant_steps, 0);
    EXPECT_GT(count_of(block.log, Kind::refinement), 0);
    for (const Decision& d : block.log) {
        if (d.plane == 0) {
            EXPECT_NE(d.kind, Kind::refinement);  // nothing to refine in the first plane
        }
    }
}

TEST_F(PassOrder, OnePlaneDescendsFromARootToTheFinestLevel)
{
    // One large coefficient at the finest level of the luma tree, nothing else.
    auto gop = std::make_unique<Source_Gop>();
    allocate(*gop, 32, 32);
    *gop->volume.components[0].at(9, 17, 30) = -1000.0f;
    gop->finish(0);
    auto encoder = new_partition_coder();
    const Encoded_Block block = encode_block(*encoder, *gop, UNLIMITED, next_path());
    Pass_Replay(block.log, gop->volume).run();

    std::vector<int32_t> spawning_depths;
    for (size_t i = 0; i < block.log.size(); ++i) {
        const Decision& d = block.log[i];
        // Level-1 nodes start with every descendants bit set: no descendant step ever.
        if (d.kind == Kind::descendant) {
            EXPECT_GE(d.depth, 2) << describe(d);
        }
        if (d.kind != Kind::descendant || d.result == 0) continue;
        spawning_depths.push_back(d.depth);
        EXPECT_EQ(d.plane, 0);
        // The child is member-stepped at once, at the same threshold.
        ASSERT_LT(i + 1, block.log.size());
        const Decision& child = block.log[i + 1];
        EXPECT_EQ(child.kind, Kind::member);
        EXPECT_EQ(child.plane, 0);
        EXPECT_EQ(child.depth, d.depth - 1);
        EXPECT_EQ(child.pairs, child.depth == 1 ? DESCENDANTS_BITS : 0u);
    }
    EXPECT_EQ(spawning_depths, (std::vector<int32_t>{4, 3, 2}));
    const auto sign = std::find_if(block.log.begin(), block.log.end(),
                                   [](const Decision& d) { return d.kind == Kind::sign; });
    ASSERT_NE(sign, block.log.end());
    EXPECT_EQ(sign->plane, 0);
    EXPECT_EQ(sign->result, 1u);
    EXPECT_EQ(std::vector<int32_t>({sign->component, sign->frame, sign->row, sign->col}),
              (std::vector<int32_t>{0, 9, 17, 30}));
    EXPECT_EQ(count_of(block.log, Kind::sign), 1);
}
