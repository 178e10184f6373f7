#include "tools/sample_generator.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <stdexcept>

using swell::Chroma_Layout;
using swell::Plane_Size;

// Everything below is integer arithmetic on purpose: floating-point library functions
// (sin, exp, ...) and std::random distributions differ between platforms, and the
// samples must be byte-identical everywhere so that results can be compared.
//
// Intensities are carried in Q4 (1/16 of a code value) until the final rounding;
// positions in Q4 pixels for objects and Q8 pixels for textures.

constexpr int SINE_PERIOD = 4096;     // table steps per full turn
constexpr int SINE_ONE_SHIFT = 14;    // table values are Q14

// One period of sin in Q14, from a Taylor series evaluated in Q30 integers.
static std::array<int32_t, SINE_PERIOD> build_sine_table()
{
    constexpr int64_t ONE = int64_t{1} << 30;
    constexpr int64_t HALF_PI = 1686629713;  // pi/2 in Q30
    constexpr int QUARTER = SINE_PERIOD / 4;
    auto mul = [](int64_t a, int64_t b) { return (a * b + (ONE >> 1)) >> 30; };

    std::array<int32_t, QUARTER + 1> quarter{};
    for (int i = 0; i <= QUARTER; ++i) {
        const int64_t z = HALF_PI * i / QUARTER;
        const int64_t z2 = mul(z, z);
        int64_t term = z;
        int64_t sum = z;
        for (int k = 1; k <= 8; ++k) {
            term = -mul(term, z2) / ((2 * k) * (2 * k + 1));
            sum += term;
        }
        quarter[i] = static_cast<int32_t>((sum + (int64_t{1} << 15)) >> 16);
    }
    std::array<int32_t, SINE_PERIOD> table{};
    for (int i = 0; i < SINE_PERIOD; ++i) {
        const int q = i / QUARTER;
        const int r = i % QUARTER;
        const int32_t s = (q % 2 == 0) ? quarter[r] : quarter[QUARTER - r];
        table[i] = q < 2 ? s : -s;
    }
    return table;
}

static const std::array<int32_t, SINE_PERIOD>& sine_table()
{
    static const std::array<int32_t, SINE_PERIOD> table = build_sine_table();
    return table;
}

static uint32_t mix32(uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

static uint32_t hash3(uint32_t seed, int64_t a, int64_t b, int64_t c)
{
    uint32_t h = mix32(seed ^ 0x9e3779b9U);
    h = mix32(h ^ static_cast<uint32_t>(a));
    h = mix32(h ^ static_cast<uint32_t>(b) * 0x85ebca6bU);
    h = mix32(h ^ static_cast<uint32_t>(c) * 0xc2b2ae35U);
    return h;
}

namespace {

// Scene parameters are drawn from this, never from std::random distributions.
struct Split_Mix {
    uint64_t state;
    uint64_t next()
    {
        uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // Uniform enough in [lo, hi] for scene parameters.
    int32_t in(int32_t lo, int32_t hi)
    {
        return lo + static_cast<int32_t>(next() % static_cast<uint64_t>(int64_t{hi} - lo + 1));
    }
};

}  // namespace

// Lattice noise at a Q8 position, cell size 2^cell_shift pixels, smoothstep-interpolated;
// result in about +-amplitude code values, in Q4.
static int32_t value_noise(uint32_t seed, int64_t u, int64_t v, int cell_shift, int32_t amplitude)
{
    const int shift = 8 + cell_shift;
    const int64_t iu = u >> shift;
    const int64_t iv = v >> shift;
    const int64_t fu = (u >> cell_shift) & 255;
    const int64_t fv = (v >> cell_shift) & 255;
    const int64_t su = fu * fu * (3 * 256 - 2 * fu) >> 16;
    const int64_t sv = fv * fv * (3 * 256 - 2 * fv) >> 16;
    // Two mixing rounds per corner suffice for a lattice that is smoothed anyway; this
    // is the generator's inner loop, run for five noise fields per sample.
    const uint32_t row0 = static_cast<uint32_t>(iv) * 0x85ebca6bU;
    const uint32_t row1 = static_cast<uint32_t>(iv + 1) * 0x85ebca6bU;
    const uint32_t column0 = mix32(static_cast<uint32_t>(iu) * 0x9e3779b1U + seed);
    const uint32_t column1 = mix32(static_cast<uint32_t>(iu + 1) * 0x9e3779b1U + seed);
    auto corner = [](uint32_t column, uint32_t row) { return static_cast<int64_t>(mix32(column ^ row) >> 24) - 128; };
    const int64_t top = corner(column0, row0) * (256 - su) + corner(column1, row0) * su;
    const int64_t bottom = corner(column0, row1) * (256 - su) + corner(column1, row1) * su;
    const int64_t mixed = top * (256 - sv) + bottom * sv;  // about +-2^23
    return static_cast<int32_t>(mixed * amplitude >> 19);
}

namespace {

// A plane wave; wave numbers are in table steps per 2^20 of a Q8 pixel.
struct Grating {
    int64_t ku = 0, kv = 0;
    int32_t amplitude = 0;  // code values
    int32_t at(int64_t u, int64_t v) const
    {
        const int64_t phase = ((ku * u + kv * v) >> 20) & (SINE_PERIOD - 1);
        return sine_table()[static_cast<size_t>(phase)] * amplitude >> (SINE_ONE_SHIFT - 4);
    }
};

}  // namespace

static Grating make_grating(Split_Mix& random, int32_t milli_cycles_lo, int32_t milli_cycles_hi, int32_t amplitude)
{
    // cycles per pixel f gives f * 2^24 wave-number units; orientation from the table.
    const int64_t magnitude = int64_t{random.in(milli_cycles_lo, milli_cycles_hi)} * (int64_t{1} << 24) / 1000;
    const int32_t angle = random.in(0, SINE_PERIOD - 1);
    const auto& sine = sine_table();
    Grating g;
    g.ku = magnitude * sine[static_cast<size_t>((angle + SINE_PERIOD / 4) % SINE_PERIOD)] >> SINE_ONE_SHIFT;
    g.kv = magnitude * sine[static_cast<size_t>(angle)] >> SINE_ONE_SHIFT;
    g.amplitude = amplitude;
    return g;
}

// Position bouncing between 0 and limit (all Q4), without per-frame state.
static int64_t bounce(int64_t start, int64_t velocity, int64_t frame, int64_t limit)
{
    if (limit <= 0)
        return 0;
    const int64_t period = 2 * limit;
    int64_t p = (start + velocity * frame) % period;
    if (p < 0)
        p += period;
    return p <= limit ? p : period - p;
}

namespace {

struct Scene_Object {
    bool disc = false;
    int64_t half_w = 0, half_h = 0;  // Q4; the radius is half_w for a disc
    int64_t start_x = 0, start_y = 0, velocity_x = 0, velocity_y = 0;
    int32_t luma = 0, u = 0, v = 0;  // code values
    int32_t shade = 0;               // luma swing across the object, code values
    Grating texture;
};

class Sample_Scene {
public:
    explicit Sample_Scene(const Sample_Request& request);
    // Renders frame t of the clip into out (frame_bytes bytes).
    void render_frame(int32_t t, uint8_t* out);

private:
    struct Placed_Object {
        const Scene_Object* object;
        int64_t cx, cy;                    // Q4 centre
        int64_t shade_x, shade_y;          // Q4 luma per Q4 pixel, Q8
    };

    int32_t height_, width_;
    Chroma_Layout layout_;
    uint32_t seed_;
    int64_t pan_vx_, pan_vy_, pan_u0_, pan_v0_;  // Q8 pixels (per frame)
    int32_t gradient_x_, gradient_y_, gradient_ux_, gradient_vy_;
    std::array<Grating, 3> gratings_;
    std::vector<Scene_Object> objects_;
    std::vector<Placed_Object> placed_, on_row_;
    std::vector<int32_t> full_u_, full_v_;  // chroma at luma resolution, Q4, before subsampling
};

}  // namespace

Sample_Scene::Sample_Scene(const Sample_Request& request)
    : height_(request.height), width_(request.width), layout_(request.layout), seed_(request.seed)
{
    Split_Mix random{0x5851f42d4c957f2dULL ^ request.seed};

    // Camera pan: texture slides by up to about 1.5 px per frame, never standing still.
    pan_vx_ = random.in(64, 400) * (random.in(0, 1) ? 1 : -1);
    pan_vy_ = random.in(-250, 250);
    pan_u0_ = random.in(0, 1 << 20);
    pan_v0_ = random.in(0, 1 << 20);

    // Lighting across the frame, in code values from centre to border.
    gradient_x_ = random.in(-45, 45);
    gradient_y_ = random.in(-30, 30);
    gradient_ux_ = random.in(-28, 28);
    gradient_vy_ = random.in(-28, 28);

    gratings_[0] = make_grating(random, 8, 25, 12);
    gratings_[1] = make_grating(random, 40, 90, 7);
    gratings_[2] = make_grating(random, 150, 330, 5);

    const int64_t w16 = int64_t{width_} * 16;
    const int64_t h16 = int64_t{height_} * 16;
    const int64_t small_side = std::min(w16, h16);
    const int count = random.in(5, 7);
    for (int i = 0; i < count; ++i) {
        Scene_Object o;
        o.disc = random.in(0, 2) == 0;
        if (o.disc) {
            o.half_w = o.half_h = std::max<int64_t>(32, small_side * random.in(70, 200) / 1000);
        } else {
            o.half_w = std::max<int64_t>(32, w16 * random.in(50, 200) / 1000);
            o.half_h = std::max<int64_t>(32, h16 * random.in(50, 200) / 1000);
        }
        o.start_x = random.in(0, static_cast<int32_t>(w16));
        o.start_y = random.in(0, static_cast<int32_t>(h16));
        o.velocity_x = random.in(-48, 48);
        o.velocity_y = random.in(-32, 32);
        // Alternate dark and bright objects so both ends of the range are used.
        o.luma = (i % 2 == 0) ? random.in(14, 90) : random.in(165, 240);
        o.u = random.in(50, 206);
        o.v = random.in(50, 206);
        o.shade = random.in(-18, 18);
        o.texture = make_grating(random, 60, 250, random.in(2, 9));
        objects_.push_back(o);
    }
    full_u_.resize(static_cast<size_t>(int64_t{height_} * width_));
    full_v_.resize(full_u_.size());
    placed_.reserve(objects_.size());
    on_row_.reserve(objects_.size());
}

void Sample_Scene::render_frame(int32_t t, uint8_t* out)
{
    const int64_t w16 = int64_t{width_} * 16;
    const int64_t h16 = int64_t{height_} * 16;
    placed_.clear();
    for (const Scene_Object& o : objects_) {
        Placed_Object p{&o, bounce(o.start_x, o.velocity_x, t, w16), bounce(o.start_y, o.velocity_y, t, h16), 0, 0};
        p.shade_x = int64_t{o.shade} * 16 * 256 / o.half_w;
        p.shade_y = int64_t{o.shade} * 8 * 256 / o.half_h;
        placed_.push_back(p);
    }

    const int64_t pan_u = pan_u0_ + pan_vx_ * t;
    const int64_t pan_v = pan_v0_ + pan_vy_ * t;
    const uint32_t seed_u = seed_ ^ 0x68e31da4U;
    const uint32_t seed_v = seed_ ^ 0xb5297a4dU;
    const uint32_t seed_texture = seed_ ^ 0x1b56c4e9U;

    for (int32_t y = 0; y < height_; ++y) {
        const int64_t py = int64_t{y} * 16 + 8;
        on_row_.clear();
        for (const Placed_Object& p : placed_)
            if (py >= p.cy - p.object->half_h && py <= p.cy + p.object->half_h)
                on_row_.push_back(p);

        const int64_t v = int64_t{y} * 256 + 128 - pan_v;
        const int32_t light_y = static_cast<int32_t>((int64_t{2 * y + 1 - height_} * gradient_y_ * 16) / height_);
        const int32_t light_vy = static_cast<int32_t>((int64_t{2 * y + 1 - height_} * gradient_vy_ * 16) / height_);
        uint8_t* luma_row = out + int64_t{y} * width_;
        int32_t* u_row = full_u_.data() + int64_t{y} * width_;
        int32_t* v_row = full_v_.data() + int64_t{y} * width_;

        for (int32_t x = 0; x < width_; ++x) {
            const int64_t px = int64_t{x} * 16 + 8;
            const int64_t u = int64_t{x} * 256 + 128 - pan_u;
            const int32_t light_x = static_cast<int32_t>((int64_t{2 * x + 1 - width_} * gradient_x_ * 16) / width_);
            const int32_t light_ux = static_cast<int32_t>((int64_t{2 * x + 1 - width_} * gradient_ux_ * 16) / width_);

            // Background: lit textured surface moving with the camera pan.
            int32_t texture = gratings_[0].at(u, v) + gratings_[1].at(u, v) + gratings_[2].at(u, v) +
                              value_noise(seed_texture, u, v, 5, 14) + value_noise(seed_texture + 1, u, v, 3, 9) +
                              value_noise(seed_texture + 2, u, v, 1, 7);
            int32_t luma = 128 * 16 + light_x + light_y + texture;
            int32_t cu = 128 * 16 + light_ux + value_noise(seed_u, u, v, 6, 18) - texture / 5;
            int32_t cv = 128 * 16 + light_vy + value_noise(seed_v, u, v, 6, 18) + texture / 7;

            // Objects in order, later ones in front, with hard borders.
            for (const Placed_Object& p : on_row_) {
                const Scene_Object& o = *p.object;
                const int64_t dx = px - p.cx;
                const int64_t dy = py - p.cy;
                const bool inside = o.disc ? dx * dx + dy * dy <= o.half_w * o.half_w
                                           : dx >= -o.half_w && dx <= o.half_w;
                if (!inside)
                    continue;
                const int32_t shade = static_cast<int32_t>((dx * p.shade_x + dy * p.shade_y) >> 8);
                const int32_t own = o.texture.at(dx * 16, dy * 16);
                luma = o.luma * 16 + shade + own;
                cu = o.u * 16 + shade / 4 - own / 4;
                cv = o.v * 16 - shade / 4 + own / 5;
            }

            // Sensor noise, fresh every frame: triangular, about +-4 in luma, +-2 in chroma.
            const uint32_t n = hash3(seed_, x, y, t);
            luma += static_cast<int32_t>((n & 63) + ((n >> 6) & 63)) - 63;
            cu += static_cast<int32_t>(((n >> 12) & 31) + ((n >> 17) & 31)) - 31;
            cv += static_cast<int32_t>(((n >> 22) & 31) + ((n >> 27) & 31)) - 31;

            luma_row[x] = static_cast<uint8_t>(std::clamp((luma + 8) >> 4, 0, 255));
            u_row[x] = cu;
            v_row[x] = cv;
        }
    }

    // Chroma: average each 2x1 (4:2:2) or 2x2 (4:2:0) block, as a camera's filter would.
    const bool both = layout_ == Chroma_Layout::yuv420;
    const Plane_Size chroma = swell::plane_size(layout_, height_, width_, 1);
    uint8_t* planes[2] = {out + int64_t{height_} * width_, out + int64_t{height_} * width_ + chroma.samples()};
    const std::vector<int32_t>* sources[2] = {&full_u_, &full_v_};
    const int shift = both ? 6 : 5;  // Q4 and 4 or 2 samples summed
    for (int c = 0; c < 2; ++c) {
        const int32_t* src = sources[c]->data();
        for (int32_t y = 0; y < chroma.height; ++y) {
            const int32_t* row0 = src + int64_t{both ? 2 * y : y} * width_;
            const int32_t* row1 = row0 + width_;
            uint8_t* dst = planes[c] + int64_t{y} * chroma.width;
            for (int32_t x = 0; x < chroma.width; ++x) {
                int32_t sum = row0[2 * x] + row0[2 * x + 1];
                if (both)
                    sum += row1[2 * x] + row1[2 * x + 1];
                dst[x] = static_cast<uint8_t>(std::clamp((sum + (1 << (shift - 1))) >> shift, 0, 255));
            }
        }
    }
}

static void require_valid(const Sample_Request& request)
{
    if (!is_valid_request(request))
        throw std::invalid_argument("sample request needs height and width multiples of 8 and at least one frame");
}


bool is_valid_request(const Sample_Request& request)
{
    auto side_ok = [](int32_t side) { return side >= 8 && side <= MAX_SAMPLE_SIDE && side % 8 == 0; };
    return side_ok(request.height) && side_ok(request.width) && request.frames >= 1;
}

std::vector<uint8_t> generate_sample(const Sample_Request& request)
{
    require_valid(request);
    const int64_t bytes = swell::frame_bytes(request.layout, request.height, request.width);
    std::vector<uint8_t> out(static_cast<size_t>(bytes * request.frames));
    Sample_Scene scene(request);
    for (int32_t t = 0; t < request.frames; ++t)
        scene.render_frame(t, out.data() + bytes * t);
    return out;
}

bool write_sample_file(const Sample_Request& request, const char* path)
{
    require_valid(request);
    std::FILE* file = std::fopen(path, "wb");
    if (!file)
        return false;
    const size_t bytes = static_cast<size_t>(swell::frame_bytes(request.layout, request.height, request.width));
    std::vector<uint8_t> frame(bytes);
    Sample_Scene scene(request);
    bool ok = true;
    for (int32_t t = 0; t < request.frames && ok; ++t) {
        scene.render_frame(t, frame.data());
        ok = std::fwrite(frame.data(), 1, bytes, file) == bytes;
    }
    // fclose flushes, so a full disk may only show here.
    const bool closed = std::fclose(file) == 0;
    return ok && closed;
}
