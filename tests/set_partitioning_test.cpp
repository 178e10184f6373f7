/*
 * Checks that the encoder and decoder of a GOP block take the same decisions in the same order.
 * The shared plane loop runs with wrappers that log each decision of the real side operations. The
 * two logs are compared, the encoder's log is replayed against an independent model of the pass
 * order, and the decoded volume is held against the original coefficients. Later tests drive
 * single steps on hand-made nodes and check symbols, adapted models and exact values. Encoding
 * overwrites the coefficients with residuals, so a GOP must be restored before it is coded again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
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
#include "decoder/stream_reader.h"
#include "encoder/arithmetic_encoder.h"
#include "encoder/gop_loader.h"
#include "encoder/set_partition_encoder.h"
#include "encoder/significance_magnitudes.h"
#include "tests/gop_helpers.h"
#include "tests/test_support.h"
#include "tools/sample_generator.h"

using namespace swell;

namespace {

// Far above the size of a block coded here, so the plane loop ends by running out of planes and
// not by its budget.
constexpr int64_t UNLIMITED = int64_t{1} << 40;

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Recording side records: the real encoder and decoder side operations, with every
// decision they make written to a log in the order the plane loop asks for it.

enum class Kind : uint8_t { member, sign, descendant, refinement };

// One logged decision. The defaulted comparison covers all fields, so two logs agree only if the
// outcome, the place, the context and the set of adapted models agree. Fields that do not apply to
// a kind keep their defaults on both sides.
struct Decision {
    Kind kind = Kind::member;
    int32_t plane = 0;                                   // plane index
    int32_t component = 0, frame = 0, row = 0, col = 0;  // node origin, or the coefficient
    int32_t depth = 0;                                   // node decisions only
    uint32_t pairs = 0;                                  // node decisions: the pairs before the step
    uint32_t result = 0;                                 // mask, sign bit or refinement bit
    int32_t pattern = -1;
    bool flag_coded = false;    // the family-0 model (slot c0) adapted
    bool symbol_coded = false;  // the family-1 or family-2 model (slot pattern) adapted
    bool operator==(const Decision&) const = default;
};

std::string describe(const Decision& d)
{
    // The names are indexed by Kind and must stay in its order. The numbers after the name follow
    // the order of the fields in Decision.
    static const char* const names[] = {"member", "sign", "descendant", "refinement"};
    return testing::PrintToString(std::vector<int64_t>{d.plane, d.component, d.frame, d.row, d.col, d.depth,
                                                       d.pairs, d.result, d.pattern, d.flag_coded, d.symbol_coded})
        .insert(0, names[static_cast<int>(d.kind)]);
}

struct Position {
    int32_t component, frame, row, col;
};

// Where a refinement entry points, from the coder's own geometry.
Position locate(const Partition_Coder& partition, uint32_t entry)
{
    // An entry packs the component into its high bits and the sample offset into the rest. With a
    // frame stride of 1024 and 32 padded columns, offset 9790 is frame 9 with 574 left over, hence
    // row 17 and column 30.
    const int32_t c = static_cast<int32_t>(entry >> ENTRY_COMPONENT_SHIFT);
    const Component_Tree& tree = partition.trees[c];
    const int64_t offset = entry & ENTRY_OFFSET_MASK;
    const int64_t in_frame = offset % tree.frame_stride;
    return {c, static_cast<int32_t>(offset / tree.frame_stride), static_cast<int32_t>(in_frame / tree.padded_cols),
            static_cast<int32_t>(in_frame % tree.padded_cols)};
}

// The total count of a model, or -1 for a slot without one. Coding a symbol changes the total, so
// comparing it before and after a call shows whether that model was used.
int32_t model_total(const Adaptive_Model& model)
{
    return model.symbol_count == 0 ? -1 : model.cumulative_frequency[0];
}

// Wraps the real encoder side for the plane loop. The loop calls its side operations on whatever
// side type it is given, so it finds the overloads below through the type of this argument. The
// log is not owned and has to be set before the loop starts, as the overloads use it unchecked.
struct Recording_Encoder {
    Set_Partition_Encoder inner;
    std::vector<Decision>* log = nullptr;
};

struct Recording_Decoder {
    Set_Partition_Decoder inner;
    std::vector<Decision>* log = nullptr;
};

// Captures a node as it stands before its step; the caller adds the outcome and which models
// adapted. Calling it after the step would log the new state instead of the context the coder
// worked from.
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
    d.depth = node_depth(node.state);
    d.pairs = pairs;
    d.pattern = context.pattern;
    return d;
}

// Describes a sign or refinement decision by the coefficient's position rather than its packed
// entry, so that the replay can compare it with positions it derives itself.
Decision coefficient_decision(Kind kind, const Partition_Coder& partition, uint32_t entry, uint32_t bit)
{
    const Position p = locate(partition, entry);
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

// Shared by both sides, so that the encoder and decoder logs are built by the same code. The log
// entry is added after the real call, but before the signs, which the plane loop asks for once
// this returns.
template <class Side>
uint32_t record_member(Side& side, Partition_Coder& partition, uint32_t pairs, const Node_Context& context,
                       const Set_Node& node)
{
    Decision d = node_decision(Kind::member, partition, pairs, context, node);
    // Pass A chooses its model by the pattern alone. The clamp keeps the index in range if the
    // pattern is negative.
    const Adaptive_Model& model = partition.models.models[MEMBER_FAMILY][std::max(context.pattern, 0)];
    const int32_t before = model_total(model);
    d.result = swell::code_member_significance(side.inner, partition, pairs, context, node);
    d.symbol_coded = model_total(model) != before;
    side.log->push_back(d);
    return d.result;
}

// As for members, but two models may adapt: the flag model, chosen by the number of members in
// pair state 0, and the symbol model, chosen by the pattern. Both are watched separately, because
// a step may code a flag, a symbol or both.
template <class Side>
uint32_t record_descendants(Side& side, Partition_Coder& partition, uint32_t pairs, const Node_Context& context,
                            const Set_Node& node)
{
    Decision d = node_decision(Kind::descendant, partition, pairs, context, node);
    const Adaptive_Model& flag_model = partition.models.models[ALL_INSIGNIFICANT_FAMILY][context.counts[0]];
    const Adaptive_Model& model = partition.models.models[DESCENDANT_FAMILY][std::max(context.pattern, 0)];
    const int32_t flag_before = model_total(flag_model);
    const int32_t before = model_total(model);
    d.result = swell::code_descendant_significance(side.inner, partition, pairs, context, node);
    d.flag_coded = model_total(flag_model) != flag_before;
    d.symbol_coded = model_total(model) != before;
    side.log->push_back(d);
    return d.result;
}

// The operations that decide nothing are passed on without a log entry. They are still needed, as
// the plane loop calls them for each side type.
void prepare_plane(Recording_Encoder& side, Partition_Coder& partition)
{
    swell::prepare_plane(side.inner, partition);
}

void prepare_plane(Recording_Decoder& side, Partition_Coder& partition)
{
    swell::prepare_plane(side.inner, partition);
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

void code_new_significant(Recording_Encoder& side, Partition_Coder& partition, uint32_t entry)
{
    // The sign has to be read first: coding replaces the coefficient by its residual |x| - T,
    // which no longer carries it.
    const uint32_t negative = *entry_coefficient(side.inner.planes, entry) < 0.0f;
    swell::code_new_significant(side.inner, partition, entry);
    side.log->push_back(coefficient_decision(Kind::sign, partition, entry, negative));
}

void code_new_significant(Recording_Decoder& side, Partition_Coder& partition, uint32_t entry)
{
    swell::code_new_significant(side.inner, partition, entry);
    // Noted with its value, written when the next plane starts.
    const uint64_t noted = side.inner.new_significant.back();
    EXPECT_EQ(static_cast<uint32_t>(noted), entry);
    // The low 32 bits of a note are the entry, and its top bit is 1 for a negative coefficient.
    // The volume cannot be asked yet, as it is still zero at this point.
    const uint32_t negative = static_cast<uint32_t>(noted >> 63);
    side.log->push_back(coefficient_decision(Kind::sign, partition, entry, negative));
}

void begin_refinement_group(Recording_Encoder& side, Partition_Coder& partition, int32_t plane, int32_t current)
{
    swell::begin_refinement_group(side.inner, partition, plane, current);
}

void begin_refinement_group(Recording_Decoder& side, Partition_Coder& partition, int32_t plane, int32_t current)
{
    swell::begin_refinement_group(side.inner, partition, plane, current);
}

void refine_coefficient(Recording_Encoder& side, Partition_Coder& partition, uint32_t entry)
{
    // Must be computed before the call, because a 1 bit subtracts the threshold from the stored
    // residual. At the threshold exactly the bit is 1.
    const uint32_t bit = *entry_coefficient(side.inner.planes, entry) >= partition.threshold;
    swell::refine_coefficient(side.inner, partition, entry);
    side.log->push_back(coefficient_decision(Kind::refinement, partition, entry, bit));
}

void refine_coefficient(Recording_Decoder& side, Partition_Coder& partition, uint32_t entry)
{
    const float* coefficient = entry_coefficient(side.inner.planes, entry);
    // The decoded bit is not returned, so it is recovered from how far the magnitude moves. At T =
    // 4, a value of 11.04 goes to 9.75 after a 0 and to 13.75 after a 1. The moves are -1.29 and
    // 2.71, and the middle of 0.71 separates them.
    const float before = std::fabs(*coefficient);
    swell::refine_coefficient(side.inner, partition, entry);
    // The magnitude moves by delta after a 0 and by delta + T after a 1.
    const float middle = (side.inner.refinement_steps[0] + side.inner.refinement_steps[1]) / 2.0f;
    const uint32_t bit = std::fabs(*coefficient) - before > middle;
    side.log->push_back(coefficient_decision(Kind::refinement, partition, entry, bit));
}

// The plane loop asks this between steps; the answer comes from the real side, so recording does
// not shift the point where coding stops.
bool budget_reached(const Recording_Encoder& side)
{
    return swell::budget_reached(side.inner);
}

bool budget_reached(const Recording_Decoder& side)
{
    return swell::budget_reached(side.inner);
}

// ---------------------------------------------------------------------------
// GOP fixtures and the two ends of one GOP block.

struct Source_Gop {
    // A GOP ready for encoding, together with what a test needs afterwards: the maxima that steer
    // the descendant decisions, the first plane, the means for the block header and a copy of the
    // untouched coefficients.
    Picture_Geometry geometry;
    Gop_Volume volume;
    Descendant_Max_Volume maxima;
    int32_t top_plane = 0;
    int32_t means[COMPONENT_COUNT] = {};
    std::array<Sample_Array, COMPONENT_COUNT> original;  // the coefficients before coding

    // Call this once the coefficients are in place. The maxima and the top plane are derived from
    // them, and the copy serves both restore() and the check of the decoded values.
    void finish()
    {
        top_plane = compute_descendant_maxima(maxima, volume);
        for (int32_t c = 0; c < COMPONENT_COUNT; ++c) original[c] = volume.components[c].samples;
    }
    // Puts back the coefficients that encoding turned into residuals. The maxima and the top plane
    // stay as finish() computed them, so only the samples are copied.
    void restore()
    {
        for (int32_t c = 0; c < COMPONENT_COUNT; ++c) volume.components[c].samples = original[c];
    }
};

// Sets up the volume for hand-made coefficients, including the level count. The caller writes the
// samples next and then calls finish().
void allocate(Source_Gop& gop, int32_t rows, int32_t cols, Chroma_Layout layout = Chroma_Layout::yuv420)
{
    gop.geometry = picture_geometry(layout, rows, cols);
    setup_gop_volume(gop.volume, gop.geometry, FRAMES_PER_GOP);
    gop.volume.levels = LEVELS;
}

// Sparse coefficients of widely spread magnitudes, with exact powers of two among them.
std::unique_ptr<Source_Gop> random_gop(uint32_t seed, double density, Chroma_Layout layout = Chroma_Layout::yuv420)
{
    auto gop = std::make_unique<Source_Gop>();
    allocate(*gop, 32, 32, layout);
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (Image_BW& image : gop->volume.components) {
        for (float& x : image.samples) {
            // Skipped samples stay zero, so the density is the share of nonzero coefficients.
            if (unit(random) >= density) continue;
            // One nonzero value in ten is an exact power of two from 2^-2 to 2^9, which meets a
            // threshold with equality. The others are spread evenly on a logarithmic scale from
            // about 0.05 to 403, so that many planes find something.
            const double magnitude = unit(random) < 0.1 ? std::ldexp(1.0, static_cast<int>(random() % 12) - 2)
                                                        : std::exp(unit(random) * 9.0 - 3.0);
            x = static_cast<float>(random() % 2 ? magnitude : -magnitude);
        }
    }
    gop->finish();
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
    // The last threshold 2^-31 is about 4.7e-10. The value 1.0e-9 still reaches 2^-30, while
    // 1.0e-10 stays below all thresholds.
    gop->finish();
    return gop;
}

// Loads the GOP that starts at `first_frame` of a clip through the encoder's own loader.
void load_natural(Source_Gop& gop, const Bytes& clip, Chroma_Layout layout, int32_t rows, int32_t cols,
                  int32_t first_frame)
{
    gop.geometry = picture_geometry(layout, rows, cols);
    const size_t frame = static_cast<size_t>(frame_bytes(layout, rows, cols));
    // The clip must hold a whole GOP from the first frame on, as the span is built without a
    // check. The loader fills both the volume and the means.
    const std::span<const uint8_t> frames(clip.data() + first_frame * frame, frame * FRAMES_PER_GOP);
    load_gop_bytes(gop.volume, gop.geometry, frames, gop.means);
    gop.finish();
}

std::unique_ptr<Source_Gop> natural_gop(Chroma_Layout layout, int32_t rows, int32_t cols, uint32_t seed)
{
    auto gop = std::make_unique<Source_Gop>();
    load_natural(*gop, generate_sample(Sample_Request{rows, cols, FRAMES_PER_GOP, layout, seed}), layout, rows, cols,
                 0);
    return gop;
}

// What one encoder run produced: the bytes for the decoder, the decisions behind them, and the
// byte counts needed to judge where the budget took effect.
struct Encoded_Block {
    Bytes bytes;
    std::vector<Decision> log;
    int64_t header_bytes = 0;  // byte_count before the first node step
    int64_t byte_count = 0;    // when the plane loop returned
    int32_t planes = 0;      // planes started
};

// One GOP block as the encoder writes it: the leading byte, the GOP header, the
// planes up to the budget, the flush.
Encoded_Block encode_block(Partition_Coder& partition, Source_Gop& gop, int64_t budget)
{
    Encoded_Block block;
    Arithmetic_Encoder coder;
    start_encoder(coder);
    // The leading byte goes out raw, ahead of the arithmetic code. The top plane and the means
    // follow in the order decode_planes reads them, each mean as its low and then its high byte.
    write_raw_byte(coder, PATCH_BIAS);
    encode_bits(coder, TOP_PLANE_BITS, gop.top_plane);
    for (int32_t mean : gop.means) {
        encode_bits(coder, MEAN_BYTE_BITS, mean_low_byte(mean));
        encode_bits(coder, MEAN_BYTE_BITS, mean_high_byte(mean));
    }
    // Kept to recognise budgets that the header alone uses up; with those the loop ends after its
    // first node step.
    block.header_bytes = coder.byte_count;
    Recording_Encoder side;
    side.inner.coder = &coder;
    side.inner.planes = coefficient_planes(gop.volume);
    side.inner.maxima = &gop.maxima;
    side.inner.budget = budget;
    side.log = &block.log;
    run_plane_loop(side, partition, gop.geometry, gop.top_plane);
    // Read before the flush, so the bytes that only close the arithmetic code are not counted. The
    // plane index then equals the number of planes started.
    block.byte_count = coder.byte_count;
    block.planes = partition.plane_index;
    flush_encoder(coder);
    block.bytes = coder.block;
    return block;
}

// What one decoder run read and decided. The coefficients are left in the volume that the caller
// passed in.
struct Decoded_Block {
    std::vector<Decision> log;
    int32_t top_plane = 0;
    int64_t bytes_read = 0;
};

// A decoder on the block alone, the stream ending with it; the volume is set up for
// the geometry as the decoder sets it up for every GOP.
void start_block_decoder(Arithmetic_Decoder& decoder, const Bytes& bytes)
{
    EXPECT_EQ(bytes.at(0), PATCH_BIAS);
    // The window begins at offset 1, past the raw leading byte, and has to be in place before
    // start_decoder fetches the first code bytes.
    start_window(decoder, bytes.data(), static_cast<int64_t>(bytes.size()), true, 1);
    start_decoder(decoder);
}

// Decodes a block as far as the budget allows, in the order encode_block wrote it. The coder and
// the volume come from the caller, so that a test can reuse them for a second GOP and see whether
// anything of the first remains.
Decoded_Block decode_planes(Partition_Coder& partition, Gop_Volume& volume, const Bytes& bytes,
                            const Picture_Geometry& geometry, int64_t budget)
{
    Decoded_Block block;
    Arithmetic_Decoder decoder;
    start_block_decoder(decoder, bytes);
    block.top_plane = decode_bits(decoder, TOP_PLANE_BITS);
    // The means are not needed here, but they have to be decoded to bring the arithmetic decoder
    // to the first node step.
    for (int32_t i = 0; i < 2 * COMPONENT_COUNT; ++i) decode_bits(decoder, MEAN_BYTE_BITS);
    // If setup did not provide a new volume, the old coefficients are cleared by hand. Decoding
    // writes significant coefficients only, so a leftover value would survive as a wrong sample.
    if (!setup_gop_volume(volume, geometry, FRAMES_PER_GOP)) clear_gop_volume(volume);
    Recording_Decoder side;
    side.inner.decoder = &decoder;
    side.inner.planes = coefficient_planes(volume);
    side.inner.budget = budget;
    side.log = &block.log;
    run_plane_loop(side, partition, geometry, block.top_plane);
    // The values found in a plane are written when the next plane starts. After the last plane
    // nothing does that, so the final batch has to be placed here.
    place_new_significant(side.inner);
    block.bytes_read = decoder.bytes_read;
    return block;
}

// What the decision counter fetches of the block at the budget, without a volume.
int64_t counted_bytes(const Bytes& bytes, const Picture_Geometry& geometry, int64_t budget)
{
    Arithmetic_Decoder decoder;
    start_block_decoder(decoder, bytes);
    const int32_t top_plane = decode_bits(decoder, TOP_PLANE_BITS);
    for (int32_t i = 0; i < 2 * COMPONENT_COUNT; ++i) decode_bits(decoder, MEAN_BYTE_BITS);
    auto partition = std::make_unique<Partition_Coder>();
    // The counter follows the same decisions without writing coefficients. It needs a partition
    // coder of its own, since its models and node list advance as it decodes.
    count_gop_decisions(*partition, geometry, decoder, top_plane, budget);
    return decoder.bytes_read;
}

void expect_prefix(const std::vector<Decision>& decoded, const std::vector<Decision>& encoded)
{
    // A shorter decoder log is fine, because the decoder may stop earlier. The assertions leave
    // only this function, so a caller goes on with its other checks.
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
    // Keeps a reference to the log, which must outlive the replay. The volume is needed only here,
    // for the size of the lowest band of each component: its padded dimensions shifted down by the
    // number of levels.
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
        // The roots cover the lowest band in 2x2x2 blocks, ordered by component, frame, row and
        // column. The order matters, as both passes follow the list.
        for (int32_t c = 0; c < COMPONENT_COUNT; ++c)
            for (int32_t f = 0; f < band_[c][0]; f += 2)
                for (int32_t r = 0; r < band_[c][1]; r += 2)
                    for (int32_t col = 0; col < band_[c][2]; col += 2) nodes_.push_back({c, f, r, col, ROOT_STATE});

        for (int32_t plane = 0; plane < MAX_PLANES; ++plane) {
            // Pass A: members whose significance is still open. It adds no nodes, and a node with
            // all eight significance bits set is skipped without a decision. Running out of log
            // between two steps is the normal end of a budgeted block.
            for (Node& node : nodes_) {
                if ((node.state & SIGNIFICANCE_BITS) == SIGNIFICANCE_BITS) continue;
                if (ended() || !member_step(node, plane)) return;
            }
            // Pass B: descendants. Children go to the end of the list while it is being walked, so
            // they get their own descendant step in the same plane, down to the finest level.
            for (auto it = nodes_.begin(); it != nodes_.end();) {
                if ((it->state & DESCENDANTS_BITS) != DESCENDANTS_BITS) {
                    if (ended() || !descendant_step(*it, plane)) return;
                }
                // The successor is taken after the step, so that children appended behind the last
                // node are still reached. A node leaves the list once all sixteen pair bits are
                // set, because nothing about it is left to decide.
                it = (it->state & COMPLETE_PAIRS) == COMPLETE_PAIRS ? nodes_.erase(it) : std::next(it);
            }
            // Only coefficients found in earlier planes are refined. Those of this plane are
            // already in the list, so the old end bounds the loop and the mark becomes the end for
            // the next plane.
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

    // Consumes the next decision if it has the expected kind and plane. Otherwise it records a
    // failure and returns null, which makes the replay stop instead of reporting a chain of
    // mismatches.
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

    // Compares a logged node with the one the replay expects, including its depth and its pair
    // bits before the step. It runs after take(), so the decision in question is number at_ - 1.
    // The pattern is recomputed from the pair states, independently of the coder's own context.
    bool same_node(const Decision& d, const Node& node)
    {
        const bool same = d.component == node.component && d.frame == node.frame && d.row == node.row &&
                          d.col == node.col && d.depth == node_depth(node.state) &&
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
        // A member's significance is bit 2m of the state and its descendants' bit is 2m + 1. A
        // step may only set bits that were still clear; a result outside them is reported and then
        // masked off, so that the replay can go on.
        const uint32_t undecided = ~node.state & SIGNIFICANCE_BITS;
        EXPECT_EQ(d->result & ~undecided, 0u) << "decision " << at_ - 1;
        const uint32_t mask = d->result & undecided;
        node.state |= mask;
        // The signs follow the symbol at once, in member order. Each one also adds a position to
        // the refinement order, which the later planes must repeat.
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
        const int32_t depth = node_depth(node.state);
        EXPECT_GE(depth, 2) << "level-1 nodes have no descendants to decide";
        // The flag says whether all descendants are insignificant, and it is coded only while no
        // descendants bit is set. Without a flag the symbol is due even if it is zero; after a
        // flag it is due only if something became significant.
        const bool flag_due = (node.state & DESCENDANTS_BITS) == 0;
        EXPECT_EQ(d->flag_coded, flag_due) << "decision " << at_ - 1;
        EXPECT_EQ(d->symbol_coded, !flag_due || d->result != 0) << "decision " << at_ - 1;
        const uint32_t undecided = ~node.state & DESCENDANTS_BITS;
        EXPECT_EQ(d->result & ~undecided, 0u) << "decision " << at_ - 1;
        const uint32_t mask = d->result & undecided;
        node.state |= mask;
        const Node parent = node;  // `node` is not touched while children are appended
        const int32_t child_depth = depth - 1;
        // A child at depth 1 has no descendants of its own, so its descendants bits start out set
        // and pass B passes over it.
        const uint32_t child_state =
            static_cast<uint32_t>(child_depth) << DEPTH_SHIFT | (child_depth == 1 ? DESCENDANTS_BITS : 0u);
        for (int32_t m = 0; m < 8; ++m) {
            if ((mask >> (2 * m + 1) & 1) == 0) continue;
            const int32_t fo = member_frame_offset(m), ro = member_row_offset(m), co = member_col_offset(m);
            const auto& band = band_[parent.component];
            // Children of a root lie one band size away on each axis where the member's offset is
            // 1. Further down, coordinates double: member 1 of the node at (0, 2, 4) leads to the
            // child at (0, 4, 10).
            const Node child = depth == ROOT_DEPTH
                                   ? Node{parent.component, parent.frame + fo * band[0], parent.row + ro * band[1],
                                          parent.col + co * band[2], child_state}
                                   : Node{parent.component, 2 * (parent.frame + fo), 2 * (parent.row + ro),
                                          2 * (parent.col + co), child_state};
            // Each child gets its member step right after it is appended, before the next child.
            // The log therefore shows it directly behind the parent's decision.
            nodes_.push_back(child);
            if (!member_step(nodes_.back(), plane)) return false;
        }
        return true;
    }

    const std::vector<Decision>& log_;
    // The next decision to consume; between steps, reaching the end of the log is a valid stop.
    size_t at_ = 0;
    Pattern_Table patterns_;
    std::array<std::array<int32_t, 3>, COMPONENT_COUNT> band_{};
    // A linked list, because nodes are appended and erased while it is walked and iterators to the
    // others have to stay valid.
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
    // For each coefficient, the plane in which its sign was logged, or -1 if none was, and the
    // number of refinement bits that followed.
    std::array<std::vector<int16_t>, COMPONENT_COUNT> plane_of, refinements;
    for (int32_t c = 0; c < COMPONENT_COUNT; ++c) {
        plane_of[c].assign(source.original[c].size(), -1);
        refinements[c].assign(source.original[c].size(), 0);
    }
    // The inverse of locate(): turns a logged position back into an index into the component's
    // samples.
    auto index = [&](const Decision& d) {
        const Image_BW& image = decoded.components[d.component];
        return static_cast<size_t>(d.frame * image.frame_stride() + static_cast<int64_t>(d.row) * image.padded_cols +
                                   d.col);
    };
    for (const Decision& d : log) {
        if (d.kind == Kind::sign) plane_of[d.component][index(d)] = static_cast<int16_t>(d.plane);
        if (d.kind == Kind::refinement) ++refinements[d.component][index(d)];
    }
    // Stops after a few failures; a decoder that has lost step would otherwise report thousands of
    // samples.
    int64_t failures = 0;
    for (int32_t c = 0; c < COMPONENT_COUNT && failures < 5; ++c) {
        const Sample_Array& values = decoded.components[c].samples;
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
            // The plane of significance fixes the threshold T = 2^(top plane - plane). Original
            // and decoded magnitudes both lie between T and 2T, so they differ by less than T
            // however many refinement bits arrived.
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
// half of it; the decision counter fetches what the decoder fetches, within the bound
// a block window holds.
void expect_agreement(Source_Gop& gop, const std::vector<int64_t>& budgets)
{
    for (int64_t budget : budgets) {
        SCOPED_TRACE(testing::Message() << "budget " << budget);
        // Each budget needs the original coefficients, because the previous encoding left
        // residuals in the volume.
        gop.restore();
        auto encoder = new_partition_coder();
        const Encoded_Block block = encode_block(*encoder, gop, budget);
        ASSERT_FALSE(block.log.empty());
        Pass_Replay(block.log, gop.volume).run();
        if (budget <= block.header_bytes) {
            // Below the header's size the first node step still finishes, and ends the GOP.
            const size_t signs = static_cast<size_t>(std::popcount(block.log[0].result));
            EXPECT_EQ(block.log.size(), 1 + signs);
        }

        size_t decoded_at_budget = 0;
        // Half the budget stands for a decoder that is asked for a lower rate than was encoded. It
        // is kept at 1 or more, so a budget of 1 is simply decoded twice.
        for (int64_t requested : {budget, std::max<int64_t>(1, budget / 2)}) {
            SCOPED_TRACE(testing::Message() << "decoded at " << requested);
            auto decoder = new_partition_coder();
            auto volume = std::make_unique<Gop_Volume>();
            const Decoded_Block decoded = decode_planes(*decoder, *volume, block.bytes, gop.geometry, requested);
            EXPECT_EQ(decoded.top_plane, gop.top_plane);
            // The counter has to fetch exactly as many bytes as the full decoder, and the bound
            // must cover them, because a block window is sized by it.
            EXPECT_EQ(counted_bytes(block.bytes, gop.geometry, requested), decoded.bytes_read);
            EXPECT_LE(decoded.bytes_read, fetch_bound(requested));
            expect_prefix(decoded.log, block.log);
            expect_reconstruction(*volume, gop, decoded.log, decoded.top_plane);
            // The full budget runs first, so its number of decisions is known when the half budget
            // has to stay within it.
            if (requested == budget) {
                decoded_at_budget = decoded.log.size();
            } else {
                EXPECT_LE(decoded.log.size(), decoded_at_budget);
            }
        }
    }
}


}  // namespace

TEST(PlaneCoderAgreement, DecoderDecodesAPrefixOfTheEncoderOnRandomGops)
{
    struct Case {
        uint32_t seed;
        double density;
        std::vector<int64_t> budgets;
    };
    // The dense GOP completes whole groups, so that nodes are unlinked at the tail too.
    const Case cases[] = {{7, 0.08, {1, 6, 30, 200, 1500, 6000}}, {8, 0.08, {100, 3000}}, {9, 1.0, {20000}}};
    for (const Case& c : cases) {
        for (const Chroma_Layout layout : BOTH_LAYOUTS) {
            SCOPED_TRACE(testing::Message() << "seed " << c.seed << ", density " << c.density << " "
                                            << testing::PrintToString(layout));
            auto gop = random_gop(c.seed, c.density, layout);
            expect_agreement(*gop, c.budgets);
        }
    }
}

TEST(PlaneCoderAgreement, DecoderDecodesAPrefixOfTheEncoderOnNaturalGops)
{
    struct Case {
        int32_t rows, cols;
        uint32_t seed;
    };
    const Case cases[] = {{40, 48, 3}, {32, 64, 11}};
    for (const Case& c : cases) {
        for (const Chroma_Layout layout : BOTH_LAYOUTS) {
            SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols << " seed " << c.seed << " "
                                            << testing::PrintToString(layout));
            auto gop = natural_gop(layout, c.rows, c.cols, c.seed);
            expect_agreement(*gop, {1, 8, 25, 150, 900, 5000});
        }
    }
}

TEST(PlaneCoderAgreement, ChildrenAppendedAfterTheTailWasUnlinkedAreStillVisited)
{
    // Chroma is all significant in the first plane, so the list's last node completes
    // and is unlinked there; luma follows one plane later and appends its children.
    auto gop = std::make_unique<Source_Gop>();
    allocate(*gop, 32, 32);
    for (int32_t c = 0; c < COMPONENT_COUNT; ++c) {
        Sample_Array& samples = gop->volume.components[c].samples;
        // With a first threshold of 1, chroma at 1.5 is significant at once, and luma at 0.75
        // waits for the threshold 0.5 in the next plane. One sample in three is negative, so both
        // signs occur.
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = (c == 0 ? 0.75f : 1.5f) * (i % 3 == 0 ? -1.0f : 1.0f);
    }
    gop->finish();
    ASSERT_EQ(gop->top_plane, 0);
    expect_agreement(*gop, {9000});
}

TEST(PlaneCoderAgreement, BothSidesRunThePlanesOutBelowABudgetTheyCannotUse)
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
        const Encoded_Block block = encode_block(*encoder, gop, UNLIMITED);
        // The planes run from the top exponent down to the last one, both included: from 0 to -31
        // they are 32.
        EXPECT_EQ(block.planes, gop.top_plane - LAST_PLANE_EXPONENT + 1);
        Pass_Replay(block.log, gop.volume).run();
        // The nearly empty GOP has four nonzero coefficients, and the smallest stays below the
        // last threshold, which leaves three signs.
        if (&c == &cases[0]) {
            EXPECT_EQ(count_of(block.log, Kind::sign), 3);
        }

        auto decoder = new_partition_coder();
        auto volume = std::make_unique<Gop_Volume>();
        const Decoded_Block decoded = decode_planes(*decoder, *volume, block.bytes, gop.geometry, UNLIMITED);
        EXPECT_EQ(decoder->plane_index, block.planes);
        EXPECT_EQ(counted_bytes(block.bytes, gop.geometry, UNLIMITED), decoded.bytes_read);
        // With an unlimited budget on both sides a prefix is not enough: the decoder must make all
        // of the encoder's decisions.
        ASSERT_EQ(decoded.log.size(), block.log.size());
        expect_prefix(decoded.log, block.log);
        expect_reconstruction(*volume, gop, decoded.log, decoded.top_plane);
    }
    // The nearly empty GOP: its largest value (0.3) starts the planes at 2^0, and the
    // one below 2^-31 never becomes significant.
    EXPECT_EQ(cases[0].gop->top_plane, 0);
}

// Models, node lists, refinement entries and volumes are reused from GOP to GOP. What is left of
// one GOP must not affect the next, or a GOP decoded on its own would differ from the same GOP
// decoded in sequence.
TEST(PlaneCoderAgreement, CodingAGopAfterAnotherGivesTheSameResult)
{
    constexpr int32_t rows = 40, cols = 48;
    for (const Chroma_Layout layout : BOTH_LAYOUTS) {
        SCOPED_TRACE(testing::PrintToString(layout));
        const Bytes clip = generate_sample(Sample_Request{rows, cols, 2 * FRAMES_PER_GOP, layout, 5});
        const Picture_Geometry geometry = picture_geometry(layout, rows, cols);

        // Encoder: GOP 0 at a high budget, then GOP 1, all through the same structures...
        auto shared_coder = new_partition_coder();
        auto shared_gop = std::make_unique<Source_Gop>();
        load_natural(*shared_gop, clip, layout, rows, cols, 0);
        const Encoded_Block first = encode_block(*shared_coder, *shared_gop, 6000);
        load_natural(*shared_gop, clip, layout, rows, cols, FRAMES_PER_GOP);
        const Encoded_Block second = encode_block(*shared_coder, *shared_gop, 700);
        // ...and GOP 1 alone with fresh ones.
        auto fresh_coder = new_partition_coder();
        auto fresh_gop = std::make_unique<Source_Gop>();
        load_natural(*fresh_gop, clip, layout, rows, cols, FRAMES_PER_GOP);
        const Encoded_Block alone = encode_block(*fresh_coder, *fresh_gop, 700);

        EXPECT_EQ(second.bytes, alone.bytes);
        // Compared inside a truth test, so that a failure does not print both logs in full.
        EXPECT_TRUE(second.log == alone.log);

        // The decoder likewise, with GOP 0 cut short at a lower budget.
        auto shared_decoder = new_partition_coder();
        auto shared_volume = std::make_unique<Gop_Volume>();
        // Stopping early leaves noted values, partly used models and a filled node list behind, a
        // harder start for the next GOP than a completed one.
        decode_planes(*shared_decoder, *shared_volume, first.bytes, geometry, 2500);
        const Decoded_Block after = decode_planes(*shared_decoder, *shared_volume, second.bytes, geometry, 700);
        auto fresh_decoder = new_partition_coder();
        auto fresh_volume = std::make_unique<Gop_Volume>();
        const Decoded_Block own = decode_planes(*fresh_decoder, *fresh_volume, alone.bytes, geometry, 700);
        EXPECT_TRUE(after.log == own.log);
        for (int32_t c = 0; c < COMPONENT_COUNT; ++c)
            EXPECT_TRUE(shared_volume->components[c].samples == fresh_volume->components[c].samples)
                << "component " << c;
    }
}

TEST(PlaneCoderAgreement, ADecoderJobMovesToAnotherGeometryCleanly)
{
    // One partition coder and volume decode a 40x48 4:2:2 GOP, then a 32x32 4:2:0 one:
    // the same as a fresh decoder gets.
    auto big = natural_gop(Chroma_Layout::yuv422, 40, 48, 3);
    auto small = natural_gop(Chroma_Layout::yuv420, 32, 32, 4);
    auto coder = new_partition_coder();
    const Encoded_Block big_block = encode_block(*coder, *big, 3000);
    const Encoded_Block small_block = encode_block(*coder, *small, 900);

    auto shared_decoder = new_partition_coder();
    auto shared_volume = std::make_unique<Gop_Volume>();
    decode_planes(*shared_decoder, *shared_volume, big_block.bytes, big->geometry, 3000);
    const Decoded_Block after = decode_planes(*shared_decoder, *shared_volume, small_block.bytes, small->geometry, 900);
    auto fresh_decoder = new_partition_coder();
    auto fresh_volume = std::make_unique<Gop_Volume>();
    const Decoded_Block own = decode_planes(*fresh_decoder, *fresh_volume, small_block.bytes, small->geometry, 900);
    // Checked against the encoder as well, since two decoders could agree with each other and both
    // be wrong.
    expect_prefix(after.log, small_block.log);
    EXPECT_TRUE(after.log == own.log);
    for (int32_t c = 0; c < COMPONENT_COUNT; ++c)
        EXPECT_TRUE(shared_volume->components[c].samples == fresh_volume->components[c].samples) << "component " << c;
}

TEST(PassOrder, FirstPlaneGivesEveryRootAFamilyOneSymbolAndRootsNeverAFlag)
{
    auto gop = natural_gop(Chroma_Layout::yuv422, 40, 48, 3);
    auto encoder = new_partition_coder();
    const Encoded_Block block = encode_block(*encoder, *gop, 5000);

    // The expected roots are listed from the volume's dimensions, not from the coder's node list,
    // so the list itself is under test too.
    std::vector<std::array<int32_t, 4>> roots;
    for (int32_t c = 0; c < COMPONENT_COUNT; ++c) {
        const Image_BW& image = gop->volume.components[c];
        for (int32_t f = 0; f < image.padded_frames >> LEVELS; f += 2)
            for (int32_t r = 0; r < image.padded_rows >> LEVELS; r += 2)
                for (int32_t col = 0; col < image.padded_cols >> LEVELS; col += 2) roots.push_back({c, f, r, col});
    }
    std::vector<std::array<int32_t, 4>> first_plane_members;
    size_t first_descendant = block.log.size(), last_root_member = 0;
    // Looks only at the first plane. Root member decisions are collected in log order, together
    // with the last of them and the first descendant decision, to show that pass A is finished
    // before pass B starts.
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

    // A root's member 0 has its descendants bit set from the start, so the condition for a flag,
    // no such bit set, cannot hold. The symbol is coded directly, even when it is zero.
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

TEST(PassOrder, OnePlaneDescendsFromARootToTheFinestLevel)
{
    // One large coefficient at the finest level of the luma tree, nothing else.
    auto gop = std::make_unique<Source_Gop>();
    // The magnitude 1000 lies between 512 and 1024, so it is significant in the first plane. The
    // path there starts at the root (0, 0, 2) and leads through the nodes (2, 4, 6), (4, 8, 14)
    // and (8, 16, 30), whose member 6 is the coefficient.
    allocate(*gop, 32, 32);
    *gop->volume.components[0].at(9, 17, 30) = -1000.0f;
    gop->finish();
    auto encoder = new_partition_coder();
    const Encoded_Block block = encode_block(*encoder, *gop, UNLIMITED);
    Pass_Replay(block.log, gop->volume).run();

    std::vector<int32_t> spawning_depths;
    for (size_t i = 0; i < block.log.size(); ++i) {
        const Decision& d = block.log[i];
        // Level-1 nodes start with every descendants bit set: no descendant step ever.
        if (d.kind == Kind::descendant) {
            EXPECT_GE(d.depth, 2) << describe(d);
        }
        // Only descendant steps that found something are followed. Each of them has a single child
        // here, so the next log entry must be that child's member step.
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
    // Three levels are opened within one plane: root, level 3, level 2. The child of the last one
    // holds the coefficient itself.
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

// ---------------------------------------------------------------------------
// Single steps on hand-made nodes, through the real side operations.

namespace {

using Model_Set = std::set<std::pair<int32_t, int32_t>>;

// The (family, slot) of every model that has left its uniform state.
Model_Set adapted_models(const Model_Bank& bank)
{
    Model_Set adapted;
    for (int32_t f = 0; f < MODEL_FAMILIES; ++f)
        for (int32_t slot = 0; slot < PATTERN_COUNT; ++slot) {
            const Adaptive_Model& model = bank.models[f][slot];
            // In its uniform state each symbol of a model counts once, so the total equals the
            // number of symbols. Slots without symbols have no model and are skipped.
            if (model.symbol_count != 0 && model.cumulative_frequency[0] != model.symbol_count)
                adapted.insert({f, slot});
        }
    return adapted;
}

int32_t pattern_of(int32_t c0, int32_t c1, int32_t c2, int32_t c3)
{
    Pattern_Table table;
    build_pattern_table(table);
    const int32_t counts[4] = {c0, c1, c2, c3};
    return pattern_index(table, counts);
}

uint32_t pairs_of(const std::array<uint32_t, 8>& states)
{
    uint32_t pairs = 0;
    // Each member takes two bits, the lowest for its significance and the next for its
    // descendants. State 2 for member 0 alone gives the word 2.
    for (int32_t m = 0; m < 8; ++m) pairs |= states[m] << (2 * m);
    return pairs;
}

// A 32x32 GOP of zeros with an empty node list, coded from a chosen top plane.
struct Hand_Coder {
    std::unique_ptr<Gop_Volume> volume = std::make_unique<Gop_Volume>();
    std::unique_ptr<Partition_Coder> partition = std::make_unique<Partition_Coder>();
    Descendant_Max_Volume maxima;

    explicit Hand_Coder(int32_t top_plane, Chroma_Layout layout = Chroma_Layout::yuv420)
    {
        setup_gop_volume(*volume, picture_geometry(layout, 32, 32), FRAMES_PER_GOP);
        volume->levels = LEVELS;
        prepare_partition_coder(*partition, volume->geometry, top_plane);
        // Computed on the zero volume to give the maxima their shape; tests then write single
        // values into them.
        compute_descendant_maxima(maxima, *volume);
        // Preparing the coder fills the list with the roots. They are removed so that only the
        // nodes a test adds are coded, and slots count from zero.
        partition->set_list.nodes.clear();
    }

    // Appends a node and returns its slot, by which the other helpers find its members and maxima.
    int32_t add_node(int32_t component, int32_t frame, int32_t row, int32_t col, uint32_t state)
    {
        Set_Node node;
        node.component = static_cast<uint8_t>(component);
        node.frame = frame;
        node.row = row;
        node.col = col;
        node.state = state;
        return append_node(partition->set_list, node);
    }

    const Set_Node& node(int32_t slot) const { return partition->set_list.nodes[slot]; }
    Coefficient_Planes planes() const { return coefficient_planes(*volume); }
    uint32_t entry(int32_t slot, int32_t m) const { return member_entry(*partition, node(slot), m); }
    // Refers to the float in the volume itself, so the same call sets a coefficient before a step
    // and reads the residual or decoded value after it.
    float& member(int32_t slot, int32_t m) { return *entry_coefficient(planes(), entry(slot, m)); }
    // The maximum of a member's descendants as the encoder sees it. A test can set it without
    // coefficients to match, because a descendant step decides from the maxima alone.
    float& maximum(int32_t slot, int32_t m)
    {
        const Set_Node& n = node(slot);
        return maxima.at(n.component, n.frame + member_frame_offset(m), n.row + member_row_offset(m),
                         n.col + member_col_offset(m));
    }

    // The list in pass order, as (component, frame, row, col, state).
    std::vector<std::array<int64_t, 5>> listed() const
    {
        std::vector<std::array<int64_t, 5>> nodes;
        for (const Set_Node& n : partition->set_list.nodes)
            nodes.push_back({n.component, n.frame, n.row, n.col, n.state});
        return nodes;
    }
};

// Writes a short code with the real encoder and hands out decoders that read it back. The fixture
// owns the bytes and the decoders until the test ends, because a decoder's window points into the
// bytes and the tests hold references to the decoders.
class Hand_Coding : public testing::Test {
protected:
    void start(Arithmetic_Encoder& coder) { start_encoder(coder); }
    void finish(Arithmetic_Encoder& coder)
    {
        flush_encoder(coder);
        written_.push_back(std::make_unique<Bytes>(coder.block));
    }

    // A decoder at the start of what the encoder wrote last.
    Arithmetic_Decoder& reader()
    {
        readers_.push_back(std::make_unique<Arithmetic_Decoder>());
        Arithmetic_Decoder& decoder = *readers_.back();
        const Bytes& bytes = *written_.back();
        // Starts at offset 0, as these codes have no raw leading byte in front. Each call gives a
        // fresh decoder, so the same code can be read raw first and then through the decoder's own
        // step.
        start_window(decoder, bytes.data(), static_cast<int64_t>(bytes.size()), true, 0);
        start_decoder(decoder);
        return decoder;
    }

private:
    std::vector<std::unique_ptr<Bytes>> written_;
    std::vector<std::unique_ptr<Arithmetic_Decoder>> readers_;
};

}  // namespace

using EncoderDecisions = Hand_Coding;
using Reconstruction = Hand_Coding;

TEST_F(EncoderDecisions, MemberSymbolPutsStateZeroMembersFirstAndSignsFollowInMemberOrder)
{
    // Pair states of members 0..7; T = 8.
    const uint32_t pairs = pairs_of({0, 2, 1, 0, 3, 2, 0, 1});
    const uint32_t state = node_state(2, pairs);
    const float values[8] = {8.0f, -7.99f, 100.0f, -8.0f, 100.0f, 15.9f, 0.0f, -100.0f};
    // Top plane 3 makes the threshold 8.
    Hand_Coder encoder(3);
    const int32_t slot = encoder.add_node(0, 2, 4, 6, state);
    for (int32_t m = 0; m < 8; ++m) encoder.member(slot, m) = values[m];

    Arithmetic_Encoder coder;
    start(coder);
    Set_Partition_Encoder side{&coder, encoder.planes(), &encoder.maxima, UNLIMITED};
    member_step(side, *encoder.partition, slot);
    finish(coder);

    // Decided: members 0, 3, 6 (state 0) and 1, 5 (state 2); at T exactly is significant.
    const uint32_t mask = 1u << 0 | 1u << 6 | 1u << 10;
    EXPECT_EQ(encoder.node(slot).state, with_pairs(state, mask));
    // The counts of members in pair states 0 to 3: members 0, 3 and 6, then 2 and 7, then 1 and 5,
    // then 4 alone.
    const int32_t pattern = pattern_of(3, 2, 2, 1);
    EXPECT_EQ(adapted_models(encoder.partition->models), (Model_Set{{MEMBER_FAMILY, pattern}}));
    const std::vector<uint32_t> entries = {encoder.entry(slot, 0), encoder.entry(slot, 3), encoder.entry(slot, 5)};
    EXPECT_EQ(encoder.partition->refinement_list.entries, entries);
    // An entry names the member's own float: component 0 at (2 + 1, 4 + 1, 6 + 1) for member 7.
    EXPECT_EQ(entry_coefficient(encoder.planes(), encoder.entry(slot, 7)), coefficient_at(*encoder.volume, 0, 3, 5, 7));
    // Residuals |x| - T, exact; undecided and insignificant members keep their values.
    const float residuals[8] = {0.0f, -7.99f, 100.0f, 0.0f, 100.0f, 15.9f - 8.0f, 0.0f, -100.0f};
    for (int32_t m = 0; m < 8; ++m) EXPECT_EQ(encoder.member(slot, m), residuals[m]) << "member " << m;

    // On the wire: one 32-symbol symbol, bit j for the j-th state-0 member, then bit
    // c0 + j for the j-th state-2 member; then the signs of members 0, 3, 5.
    auto bank = std::make_unique<Model_Bank>();
    set_up_bank(*bank);
    Arithmetic_Decoder& raw = reader();
    ASSERT_EQ(bank->models[MEMBER_FAMILY][pattern].symbol_count, 32);
    // Bits 0 to 2 belong to members 0, 3 and 6, of which the first two are significant. Bits 3 and
    // 4 belong to members 1 and 5: -7.99 misses the threshold and 15.9 reaches it.
    EXPECT_EQ(decode_symbol(raw, bank->models[MEMBER_FAMILY][pattern]), 0b10011);
    EXPECT_EQ(decode_bit(raw), 0);
    EXPECT_EQ(decode_bit(raw), 1);
    EXPECT_EQ(decode_bit(raw), 0);

    // The decoder's own step reads the same and places ±1.38 T.
    Hand_Coder decoder(3);
    const int32_t decoder_slot = decoder.add_node(0, 2, 4, 6, state);
    Set_Partition_Decoder decoder_side{&reader(), decoder.planes(), UNLIMITED};
    // Has to come before the step, since the decoder prepares the values of a plane from its
    // threshold here. Placing the noted coefficients afterwards makes them visible in the volume.
    prepare_plane(decoder_side, *decoder.partition);
    member_step(decoder_side, *decoder.partition, decoder_slot);
    place_new_significant(decoder_side);
    EXPECT_EQ(decoder.node(decoder_slot).state, with_pairs(state, mask));
    const float placed = static_cast<float>(1.38 * 8);
    const float decoded[8] = {placed, 0.0f, 0.0f, -placed, 0.0f, placed, 0.0f, 0.0f};
    for (int32_t m = 0; m < 8; ++m) EXPECT_EQ(decoder.member(decoder_slot, m), decoded[m]) << "member " << m;
    EXPECT_EQ(adapted_models(decoder.partition->models), (Model_Set{{MEMBER_FAMILY, pattern}}));
}

TEST_F(EncoderDecisions, DescendantSymbolFollowsAFlagOnlyWhileNoDescendantsBitIsSet)
{
    using Origin = std::array<int32_t, 3>;  // frame, row, col
    // A node with chosen pair states and descendant maxima, and the flag, symbol and children that
    // must come of it at T = 8. Symbol bits are given in coding order, not in member order.
    struct Case {
        const char* name;
        int32_t component, depth;
        Origin origin;
        std::array<uint32_t, 8> states;
        std::array<float, 8> maxima;
        int32_t flag;    // -1: none coded
        int32_t symbol;  // -1: none coded
        int32_t symbol_pattern;
        std::vector<Origin> children;
        int32_t child_pattern;
    };
    for (const Chroma_Layout layout : BOTH_LAYOUTS) {
        SCOPED_TRACE(testing::PrintToString(layout));
        // Lowest-band rows of a 16- or 32-row chroma plane.
        const int32_t v_rows = layout == Chroma_Layout::yuv420 ? 2 : 4;
        const Case cases[] = {
            {"root, nothing at T: no flag, symbol 0", 0, 4, {0, 0, 2}, {2, 0, 0, 0, 0, 0, 0, 0},
             {99, 7.99f, 7.99f, 7.99f, 7.99f, 7.99f, 7.99f, 7.99f}, -1, 0, 161, {}, -1},
            {"root, member 7 at T: child one band size away on every axis", 2, 4, {0, 0, 0}, {2, 0, 0, 0, 0, 0, 0, 0},
             {99, 0, 0, 0, 0, 0, 0, 8}, -1, 1 << 6, 161, {{2, v_rows, 2}}, 163},
            {"level 3, nothing at T: flag 1 alone", 0, 3, {0, 2, 4}, {0, 0, 0, 0, 0, 0, 0, 0},
             {7.99f, 7.99f, 7.99f, 7.99f, 7.99f, 7.99f, 7.99f, 7.99f}, 1, -1, 163, {}, -1},
            {"level 3, members 1 and 4 at T: flag 0, then the symbol", 0, 3, {0, 2, 4}, {0, 0, 0, 0, 0, 0, 0, 0},
             {0, 1000, 0, 0, 8, 0, 0, 0}, 0, 0b10010, 163, {{0, 4, 10}, {2, 4, 8}}, 163},
            {"level 2, mixed pairs: state-0 members first, then state-1", 1, 2, {2, 4, 6}, {1, 2, 1, 1, 3, 3, 0, 1},
             {8, 100, 7.99f, 100, 100, 100, 8, 0}, -1, 0b01011, pattern_of(1, 4, 1, 2),
             {{4, 8, 12}, {4, 10, 14}, {6, 10, 12}}, 7},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const uint32_t state = node_state(c.depth, pairs_of(c.states));
            // The number of members in pair state 0, which selects the flag model and is also the
            // first symbol bit of the other members.
            const int32_t c0 = static_cast<int32_t>(std::count(c.states.begin(), c.states.end(), 0u));
            Hand_Coder encoder(3, layout);
            const int32_t slot = encoder.add_node(c.component, c.origin[0], c.origin[1], c.origin[2], state);
            for (int32_t m = 0; m < 8; ++m) {
                // Member 0 of a root has no descendants, so no maximum is written for it; the 99
                // in the table only marks the value as unused.
                if (c.depth != ROOT_DEPTH || m != 0) encoder.maximum(slot, m) = c.maxima[m];
            }

            Arithmetic_Encoder coder;
            start(coder);
            Set_Partition_Encoder side{&coder, encoder.planes(), &encoder.maxima, UNLIMITED};
            descendant_step(side, *encoder.partition, slot);
            finish(coder);

            // The node and its children, each child member-stepped once (all zero: symbol 0).
            uint32_t mask = 0;
            // Turns the symbol back into state bits. State-0 members own the first bits and
            // state-1 members those from c0 on; members whose descendants bit is set have none. In
            // the level 2 case, 0b01011 selects member 6 by bit 0 and members 0 and 3 by bits 1
            // and 3.
            for (int32_t m = 0, bit = 0, later = c0; m < 8; ++m) {
                if (c.states[m] & 2) continue;
                const int32_t own = c.states[m] == 0 ? bit++ : later++;
                if (c.symbol > 0 && (c.symbol >> own & 1)) mask |= 2u << (2 * m);
            }
            const int32_t child_depth = c.depth - 1;
            const uint32_t child_state = node_state(child_depth, child_depth == 1 ? DESCENDANTS_BITS : 0u);
            // The parent keeps its place with the new bits, and the children follow in member
            // order, whatever the order of their bits in the symbol.
            std::vector<std::array<int64_t, 5>> expected = {
                {c.component, c.origin[0], c.origin[1], c.origin[2], with_pairs(state, mask)}};
            for (const Origin& child : c.children)
                expected.push_back({c.component, child[0], child[1], child[2], child_state});
            EXPECT_EQ(encoder.listed(), expected);

            // Exactly these models may have left their uniform state; a symbol coded with a wrong
            // model would show up here even if both sides agreed on it.
            Model_Set models;
            if (c.flag >= 0) models.insert({ALL_INSIGNIFICANT_FAMILY, c0});
            if (c.symbol >= 0) models.insert({DESCENDANT_FAMILY, c.symbol_pattern});
            if (!c.children.empty()) models.insert({MEMBER_FAMILY, c.child_pattern});
            EXPECT_EQ(adapted_models(encoder.partition->models), models);

            auto bank = std::make_unique<Model_Bank>();
            set_up_bank(*bank);
            Arithmetic_Decoder& raw = reader();
            if (c.flag >= 0) {
                EXPECT_EQ(decode_symbol(raw, bank->models[ALL_INSIGNIFICANT_FAMILY][c0]), c.flag);
            }
            if (c.symbol >= 0) {
                EXPECT_EQ(decode_symbol(raw, bank->models[DESCENDANT_FAMILY][c.symbol_pattern]), c.symbol);
            }
            // The children's symbols come last. Their coefficients are all zero, so each symbol is
            // zero, and no signs follow.
            for (size_t i = 0; i < c.children.size(); ++i)
                EXPECT_EQ(decode_symbol(raw, bank->models[MEMBER_FAMILY][c.child_pattern]), 0) << "child " << i;

            Hand_Coder decoder(3, layout);
            const int32_t decoder_slot = decoder.add_node(c.component, c.origin[0], c.origin[1], c.origin[2], state);
            Set_Partition_Decoder decoder_side{&reader(), decoder.planes(), UNLIMITED};
            prepare_plane(decoder_side, *decoder.partition);
            descendant_step(decoder_side, *decoder.partition, decoder_slot);
            EXPECT_EQ(decoder.listed(), expected);
            EXPECT_EQ(adapted_models(decoder.partition->models), models);
        }
    }
}

TEST_F(EncoderDecisions, RefinementBitIsOneWhenTheResidualReachesT)
{
    struct Case {
        float residual;
        int32_t bit;
        float after;
    };
    // A residual at or above T = 4 gives a 1 and loses T, so 7.5 leaves 3.5. Below it the residual
    // stays untouched, down to the tiny last one.
    const Case cases[] = {{0.0f, 0, 0.0f}, {3.99f, 0, 3.99f}, {4.0f, 1, 0.0f}, {7.5f, 1, 3.5f}, {1e-30f, 0, 1e-30f}};
    Hand_Coder encoder(2);  // T = 4
    Arithmetic_Encoder coder;
    start(coder);
    // The residuals in V, one row apart.
    Image_BW& v = encoder.volume->components[2];
    std::vector<uint32_t> entries;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const int32_t row = static_cast<int32_t>(i);
        *v.at(1, row, 3) = cases[i].residual;
        const int64_t offset = v.frame_stride() + row * v.padded_cols + 3;
        // Packs the entry by hand: component 2 in the high bits, then the offset of frame 1, the
        // row and column 3. This checks the layout without help from the coder.
        entries.push_back(2u << ENTRY_COMPONENT_SHIFT | static_cast<uint32_t>(offset));
    }
    Set_Partition_Encoder side{&coder, encoder.planes(), &encoder.maxima, UNLIMITED};
    for (uint32_t entry : entries) refine_coefficient(side, *encoder.partition, entry);
    finish(coder);
    Arithmetic_Decoder& raw = reader();
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(testing::Message() << "residual " << cases[i].residual);
        EXPECT_EQ(*v.at(1, static_cast<int32_t>(i), 3), cases[i].after);
        EXPECT_EQ(decode_bit(raw), cases[i].bit);
    }
}

TEST(NodeContext, CountsPatternAndSymbolLayoutOfEveryPairsWord)
{
    // Every pairs word, and in each pass every symbol of its alphabet, against the
    // layout member by member: decided members in pair state 0 own bits 0..c0-1, the
    // other decided ones the next bits, each group in member order.
    const auto partition = std::make_unique<Partition_Coder>();
    // The pattern table is all that the context functions need, so the rest of the coder stays
    // unprepared.
    partition->patterns = &shared_pattern_table();
    for (uint32_t pairs = 0; pairs < 0x10000; ++pairs) {
        const Node_Context context = node_context(*partition, pairs);
        int32_t counts[4] = {};
        uint32_t members[4] = {};
        for (int32_t m = 0; m < 8; ++m) {
            ++counts[pair_state(pairs, m)];
            members[pair_state(pairs, m)] |= 1u << m;
        }
        for (int32_t state = 0; state < 4; ++state) {
            ASSERT_EQ(context.counts[state], counts[state]) << "pairs " << pairs;
            ASSERT_EQ(context.members[state], members[state]) << "pairs " << pairs;
        }
        ASSERT_EQ(context.pattern, pattern_index(shared_pattern_table(), counts)) << "pairs " << pairs;
        // The state word carries the same pattern and c0 beside the pairs and the depth.
        const uint32_t state = node_state(3, pairs);
        ASSERT_EQ(node_depth(state), 3) << "pairs " << pairs;
        ASSERT_EQ(state & COMPLETE_PAIRS, pairs);
        // A node with all pairs complete has left the list, so no step asks for its context.
        if (pairs != COMPLETE_PAIRS) {
            const Node_Context stepped = step_context(*partition, state);
            ASSERT_EQ(stepped.pattern, context.pattern) << "pairs " << pairs;
            ASSERT_EQ(stepped.counts[0], counts[0]) << "pairs " << pairs;
        }
        // The pair state beside 0 that still takes part: in pass A members whose descendants are
        // decided but which are not significant themselves, in pass B significant members whose
        // descendants are open.
        for (const uint32_t later_state : {2u, 1u}) {  // pass A, then pass B
            const uint32_t later = members[later_state];
            const int32_t decided = counts[0] + counts[later_state];
            // With all eight members undecided there are 256 symbols. Both directions are checked,
            // so each symbol must select one set of members and that set must give the symbol
            // back.
            for (int32_t symbol = 0; symbol < 1 << decided; ++symbol) {
                uint32_t chosen = 0;
                for (int32_t m = 0, first = 0, next = counts[0]; m < 8; ++m) {
                    const uint32_t state = pair_state(pairs, m);
                    if (state == 0) chosen |= static_cast<uint32_t>(symbol >> first++ & 1) << m;
                    if (state == later_state) chosen |= static_cast<uint32_t>(symbol >> next++ & 1) << m;
                }
                ASSERT_EQ(members_of_symbol(context, later, symbol), chosen) << "pairs " << pairs;
                ASSERT_EQ(symbol_of_members(context, later, chosen), symbol) << "pairs " << pairs;
            }
        }
    }
}

TEST(MemberComparison, AllEightAtOnceMatchOneByOne)
{
    // Values at, just below and just above each threshold, of both signs, and the
    // values a comparison could treat differently: zeros, infinities, NaN, subnormals.
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float thresholds[] = {std::ldexp(1.0f, -31), 0.5f, 1.0f, 8.0f, std::ldexp(1.0f, 30)};
    std::vector<float> values = {0.0f, -0.0f, inf, -inf, nan, -nan, std::numeric_limits<float>::denorm_min(),
                                 -std::numeric_limits<float>::min()};
    for (const float t : thresholds)
        for (const float v : {t, std::nextafter(t, 0.0f), std::nextafter(t, inf)}) {
            values.push_back(v);
            values.push_back(-v);
        }
    std::mt19937 random(11);
    std::uniform_int_distribution<size_t> pick(0, values.size() - 1);
    // Eight values as four rows of two, the form in which both comparisons receive a node's
    // members.
    float group[4][2];
    const float* const rows[4] = {group[0], group[1], group[2], group[3]};
    for (int32_t trial = 0; trial < 20000; ++trial) {
        for (auto& row : group)
            for (float& value : row) value = values[pick(random)];
        // Takes the thresholds in turn; the divisor is their number. The plain version, one member
        // at a time, is the reference for both variants.
        const float t = thresholds[trial % 5];
        ASSERT_EQ(members_reaching<true>(rows, t), members_reaching_plain<true>(rows, t)) << "trial " << trial;
        ASSERT_EQ(members_reaching<false>(rows, t), members_reaching_plain<false>(rows, t)) << "trial " << trial;
    }
}

TEST(FirstThreshold, IsTwoToTheTopPlane)
{
    // Includes 31, where the threshold of 2^31 is exact as a float but would not fit a signed
    // 32-bit integer.
    for (int32_t top_plane : {0, 1, 17, 30, 31}) {
        SCOPED_TRACE(testing::Message() << "top plane " << top_plane);
        Hand_Coder coder(top_plane);
        EXPECT_EQ(coder.partition->threshold, std::ldexp(1.0f, top_plane));
        EXPECT_EQ(coder.partition->plane_index, 0);
        EXPECT_EQ(coder.partition->patterns, &shared_pattern_table());
    }
}

TEST_F(Reconstruction, FollowsTheWorkedExample)
{
    struct Case {
        int32_t sign;
        int32_t bits[2];
        float values[3];  // after significance at T = 8, refinement at T = 4, refinement at T = 2
    };
    // After significance the value is 1.38 x 8 = 11.04. A 1 bit at T = 4 leaves the interval from
    // 12 to 16, with the value 7/16 of T above its lower end: 12 + 1.75 = 13.75. A 0 bit at T = 2
    // then keeps 12 to 14 and gives 12 + 17/18.
    const Case cases[] = {
        {1, {1, 0}, {-11.04f, -13.75f, static_cast<float>(-(12.0 + 17.0 / 18.0))}},
        {0, {0, 1}, {11.04f, 9.75f, static_cast<float>(10.0 + 17.0 / 18.0)}},
        {0, {1, 1}, {11.04f, 13.75f, static_cast<float>(14.0 + 17.0 / 18.0)}},
        {1, {0, 0}, {-11.04f, -9.75f, static_cast<float>(-(8.0 + 17.0 / 18.0))}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "sign " << c.sign << ", bits " << c.bits[0] << c.bits[1]);
        Arithmetic_Encoder coder;
        start(coder);
        encode_bit(coder, c.sign);
        for (int32_t bit : c.bits) encode_bit(coder, bit);
        finish(coder);

        auto partition = std::make_unique<Partition_Coder>();
        float x = 0.0f;
        Coefficient_Planes planes;
        // A single float stands in for the whole volume: entry 0 is component 0, offset 0.
        planes.samples[0] = &x;  // entry 0 names it
        Set_Partition_Decoder side{&reader(), planes, UNLIMITED};
        partition->threshold = 8.0f;
        partition->plane_index = 0;
        prepare_plane(side, *partition);
        code_new_significant(side, *partition, 0);
        place_new_significant(side);
        EXPECT_EQ(x, c.values[0]);
        for (int32_t plane = 1; plane <= 2; ++plane) {
            // The threshold and the plane index must both be updated before prepare_plane, which
            // works out the plane's values from them. The group found in plane 0 is then opened
            // for refinement in the current plane.
            partition->threshold /= 2.0f;
            partition->plane_index = plane;
            prepare_plane(side, *partition);
            begin_refinement_group(side, *partition, 0, plane);
            refine_coefficient(side, *partition, 0);
            EXPECT_EQ(x, c.values[plane]) << "plane " << plane;
        }
    }
}

TEST_F(Reconstruction, NewlySignificantCoefficientIsOnePointThreeEightT)
{
    const int32_t exponents[] = {-31, -7, -1, 0, 3, 20, 31};
    Arithmetic_Encoder coder;
    start(coder);
    for (size_t i = 0; i < std::size(exponents); ++i) {
        // Two bits for each threshold: a positive sign and then a negative one.
        encode_bit(coder, 0);
        encode_bit(coder, 1);
    }
    finish(coder);
    float values[2] = {};  // entries 0 and 1 of component 0
    Coefficient_Planes planes;
    planes.samples[0] = values;
    Set_Partition_Decoder side{&reader(), planes, UNLIMITED};
    auto partition = std::make_unique<Partition_Coder>();
    for (size_t i = 0; i < std::size(exponents); ++i) {
        const double threshold = std::ldexp(1.0, exponents[i]);
        SCOPED_TRACE(testing::Message() << "T = " << threshold);
        partition->threshold = static_cast<float>(threshold);
        partition->plane_index = static_cast<int32_t>(i);
        prepare_plane(side, *partition);
        // Cleared for each threshold, so that a value left from the previous round cannot pass for
        // a newly placed one.
        values[0] = values[1] = 0.0f;
        code_new_significant(side, *partition, 0);
        code_new_significant(side, *partition, 1);
        place_new_significant(side);
        // The product is formed in double and rounded once; the decoder has to match that float
        // exactly, over the whole range of thresholds.
        EXPECT_EQ(values[0], static_cast<float>(1.38 * threshold));
        EXPECT_EQ(values[1], -static_cast<float>(1.38 * threshold));
    }
}

TEST_F(Reconstruction, RefinementCutByTheBudgetLeavesTheRestAtTheOldOffset)
{
    // Plane 0 (T = 8) finds nothing; plane 1 (T = 4) finds 40 coefficients; plane 2
    // (T = 2) refines them until bytes_read reaches 5.
    constexpr int32_t entries = 40;
    std::mt19937 random(3);
    std::vector<int32_t> bits(entries);
    for (int32_t& bit : bits) bit = static_cast<int32_t>(random() % 2);
    Arithmetic_Encoder coder;
    start(coder);
    for (int32_t bit : bits) encode_bit(coder, bit);
    finish(coder);

    Arithmetic_Decoder& decoder = reader();
    // The start of decoding has already fetched two bytes, so the budget of 5 leaves room for
    // three more.
    ASSERT_EQ(decoder.bytes_read, 2);
    Gop_Volume volume;  // the 40 coefficients, in the U component
    Sample_Array& values = volume.components[1].samples;
    values.assign(entries, 0.0f);
    Set_Partition_Decoder side{&decoder, coefficient_planes(volume), 5};
    auto partition = std::make_unique<Partition_Coder>();
    partition->threshold = 8.0f;
    prepare_plane(side, *partition);
    // A plane mark is the number of refinement entries at the end of that plane. Plane 0 found
    // nothing, so its group is empty and the group of plane 1 holds all 40 entries.
    partition->plane_marks[0] = 0;
    partition->threshold = 4.0f;
    partition->plane_index = 1;
    prepare_plane(side, *partition);
    const float found = static_cast<float>(1.38 * 4);
    for (int32_t i = 0; i < entries; ++i) {
        // Set by hand to what plane 1 would have left: 1.38 x 4 = 5.52, with every third value
        // negative, so that refinement has to keep the sign.
        values[i] = i % 3 == 0 ? -found : found;
        partition->refinement_list.entries.push_back(1u << ENTRY_COMPONENT_SHIFT | static_cast<uint32_t>(i));
    }
    partition->plane_marks[1] = entries;
    partition->threshold = 2.0f;
    partition->plane_index = 2;
    prepare_plane(side, *partition);

    // True tells the caller that the budget ended the pass. Bit 17 fetches the fifth byte, so the
    // pass stops before entry 17 counted from zero, and the 23 entries after the cut must not be
    // touched.
    EXPECT_TRUE(refinement_pass(side, *partition));
    // Bytes 3, 4 and 5 are fetched by the renormalisations of bits 1, 9 and 17.
    constexpr int32_t refined = 17;
    EXPECT_EQ(decoder.bytes_read, 5);
    for (int32_t i = 0; i < entries; ++i) {
        SCOPED_TRACE(testing::Message() << "entry " << i);
        // New offset 7/16 of T = 2 above the lower end 4 or 6; the rest keep 4 + 0.38 * 4.
        const float magnitude = i < refined ? (bits[i] ? 6.875f : 4.875f) : found;
        EXPECT_EQ(values[i], i % 3 == 0 ? -magnitude : magnitude);
    }
    // The offset of the group moves to 7/16 x 2 = 0.875 although the pass did not reach its end.
    EXPECT_EQ(side.plane_offsets[1], 0.875f);
    EXPECT_EQ(side.plane_offsets[0], static_cast<float>(0.38 * 8));  // an empty group is never refined
    // Plane 2 found nothing new, so its mark repeats the number of entries. It is set even though
    // the pass was cut short.
    EXPECT_EQ(partition->plane_marks[2], entries);
}
