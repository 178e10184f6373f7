// The extension module under the swell package: the library's public API seen from
// Python, with as little of its own as it can have. Checking arguments, shapes and
// defaults is the package's work (swell/__init__.py); this file moves bytes between
// numpy buffers and the library, releases the GIL while the library codes, and turns
// the library's errors into swell.Error.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <swell/swell.h>
#include <swell/swell.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// ---------------------------------------------------------------------------------
// Errors

// swell.Error, made once at import.
PyObject* error_type = nullptr;

// The C interface's status for an error of the C++ one: the code whose message it has.
int status_of(const swell::Codec_Error& e)
{
    for (int status = -1; status >= SWELL_ERROR_LAST; --status) {
        if (std::strcmp(swell_error_message(status), e.what()) == 0) return status;
    }
    return SWELL_ERROR_INTERNAL;
}

[[noreturn]] void raise_status(int status)
{
    const std::string message = swell_error_message(status);
    py::object error = py::reinterpret_borrow<py::object>(error_type)(message);
    error.attr("code") = status;
    error.attr("message") = message;
    PyErr_SetObject(error_type, error.ptr());
    throw py::error_already_set();
}

[[noreturn]] void raise_codec_error(const swell::Codec_Error& e)
{
    raise_status(status_of(e));
}

// Raises swell.Error for a failed status; passes 0 and the statuses in `allowed`.
int check(int status, std::initializer_list<int> allowed = {})
{
    if (status >= 0 || std::find(allowed.begin(), allowed.end(), status) != allowed.end()) return status;
    raise_status(status);
}

// Runs C calls with the GIL released; the status of the first that fails, or 0.
template <typename Work>
int released_status(Work work)
{
    py::gil_scoped_release released;
    return work();
}

// Runs the library with the GIL released; its errors come back as swell.Error.
template <typename Work>
void run_released(Work work)
{
    std::optional<swell::Codec_Error> failed;
    {
        py::gil_scoped_release released;
        try {
            work();
        } catch (const swell::Codec_Error& e) {
            failed = e;
        }
    }
    if (failed) raise_codec_error(*failed);
}

swell::Chroma_Layout layout_of(int layout)
{
    return layout == 422 ? swell::Chroma_Layout::yuv422 : swell::Chroma_Layout::yuv420;
}

int32_t c_layout(int layout)
{
    return layout == 422 ? SWELL_LAYOUT_422 : SWELL_LAYOUT_420;
}

// ---------------------------------------------------------------------------------
// Planes in numpy buffers, any strides

// A 2-D plane: rows of `width` samples, `row_stride` bytes apart, samples `step` apart.
struct Plane_View {
    uint8_t* data = nullptr;
    int64_t height = 0, width = 0;
    int64_t row_stride = 0, step = 1;
};

Plane_View view_of(const py::buffer_info& info)
{
    if (info.ndim != 2 || info.itemsize != 1) throw py::value_error("a plane is a 2-D array of uint8");
    return {static_cast<uint8_t*>(info.ptr), info.shape[0], info.shape[1], info.strides[0], info.strides[1]};
}

// Copies a plane into packed rows at `out`; returns the end.
uint8_t* gather(const Plane_View& plane, uint8_t* out)
{
    for (int64_t row = 0; row < plane.height; ++row) {
        const uint8_t* in = plane.data + row * plane.row_stride;
        if (plane.step == 1) {
            std::memcpy(out, in, static_cast<size_t>(plane.width));
        } else {
            for (int64_t col = 0; col < plane.width; ++col) out[col] = in[col * plane.step];
        }
        out += plane.width;
    }
    return out;
}

// A 3-D array of frames (frames x rows x columns), written in place.
struct Frames_View {
    uint8_t* data = nullptr;
    int64_t frames = 0, height = 0, width = 0;
    int64_t frame_stride = 0, row_stride = 0, step = 1;

    Plane_View frame(int64_t index) const { return {data + index * frame_stride, height, width, row_stride, step}; }
};

Frames_View frames_view_of(py::array& array)
{
    const py::buffer_info info = array.request(true);
    if (info.ndim != 3 || info.itemsize != 1) throw py::value_error("frames are a 3-D array of uint8");
    return {static_cast<uint8_t*>(info.ptr), info.shape[0], info.shape[1], info.shape[2],
            info.strides[0],                 info.strides[1], info.strides[2]};
}

// The three planes of frames the decoder writes into.
struct Output_Planes {
    Frames_View planes[3];
};

Output_Planes output_planes(py::array& y, py::array& u, py::array& v)
{
    return {{frames_view_of(y), frames_view_of(u), frames_view_of(v)}};
}

py::bytes bytes_of(const std::vector<uint8_t>& data)
{
    return py::bytes(reinterpret_cast<const char*>(data.data()), data.size());
}

std::span<const uint8_t> span_of(const py::buffer_info& info)
{
    return {static_cast<const uint8_t*>(info.ptr), static_cast<size_t>(info.size * info.itemsize)};
}

// A stream in memory as the library's read function sees it.
struct Memory_Reader {
    std::span<const uint8_t> data;
    size_t position = 0;

    size_t read(uint8_t* out, size_t size)
    {
        const size_t part = std::min(size, data.size() - position);
        std::memcpy(out, data.data() + position, part);
        position += part;
        return part;
    }
};

// ---------------------------------------------------------------------------------
// Encoding

// A frame's planes as the C interface takes them. A plane whose samples are not side
// by side, or whose rows run backwards, is gathered into `scratch` first.
void picture_of(const std::array<Plane_View, 3>& planes, swell_picture& picture, std::vector<uint8_t>& scratch)
{
    size_t gathered = 0;
    for (const Plane_View& plane : planes) {
        if (plane.step != 1 || plane.row_stride < plane.width) gathered += static_cast<size_t>(plane.height * plane.width);
    }
    scratch.resize(gathered);
    uint8_t* at = scratch.data();
    for (int p = 0; p < 3; ++p) {
        const Plane_View& plane = planes[static_cast<size_t>(p)];
        if (plane.step == 1 && plane.row_stride >= plane.width) {
            picture.data[p] = plane.data;
            picture.stride[p] = plane.row_stride;
        } else {
            picture.data[p] = at;
            picture.stride[p] = plane.width;
            at = gather(plane, at);
        }
    }
}

std::array<Plane_View, 3> frame_views(const py::handle frame, std::vector<py::buffer_info>& held)
{
    const py::tuple planes = frame.cast<py::tuple>();
    std::array<Plane_View, 3> view;
    for (size_t p = 0; p < 3; ++p) {
        held.push_back(planes[p].cast<py::buffer>().request());
        view[p] = view_of(held.back());
    }
    return view;
}

// The push encoder. What it hands over is passed on in stream order: with the GOP
// count unknown, block 0 comes out last but goes first, so the blocks after it wait.
class Push_Encoder {
public:
    Push_Encoder(int32_t width, int32_t height, float rate, int layout, int32_t gop_count, int32_t threads,
                 bool trailer, int32_t fps_numerator, int32_t fps_denominator)
        : count_known_(gop_count > 0)
    {
        swell_encoder_settings settings;
        swell_encoder_default_settings(&settings);
        settings.width = width;
        settings.height = height;
        settings.layout = c_layout(layout);
        settings.rate = rate;
        settings.gop_count = gop_count;
        settings.threads = threads;
        settings.fill = SWELL_FILL_REPEAT;
        settings.trailer = trailer ? 1 : 0;
        settings.frame_rate_num = fps_numerator;
        settings.frame_rate_den = fps_denominator;
        check(released_status([&] { return swell_encoder_open(&encoder_, &settings); }));
    }
    ~Push_Encoder() { swell_encoder_close(encoder_); }
    Push_Encoder(const Push_Encoder&) = delete;
    Push_Encoder& operator=(const Push_Encoder&) = delete;

    int64_t gop_budget() const { return swell_encoder_gop_budget(encoder_); }
    // Every block's length by GOP, for the trailer's index.
    const std::vector<int64_t>& lengths() const { return lengths_; }

    // Sends frames, each (y, u, v); returns the stream bytes they finished.
    py::bytes send(const py::list& frames)
    {
        std::vector<std::array<Plane_View, 3>> views;
        std::vector<py::buffer_info> held;
        views.reserve(frames.size());
        held.reserve(frames.size() * 3);
        for (const py::handle frame : frames) views.push_back(frame_views(frame, held));
        std::vector<uint8_t> out;
        check(released_status([&] {
            std::vector<uint8_t> scratch;
            for (const auto& planes : views) {
                swell_picture picture;
                picture_of(planes, picture, scratch);
                int status = swell_encoder_send_frame(encoder_, &picture);
                if (status >= 0) status = drain(out);
                if (status < 0) return status;
            }
            return 0;
        }));
        return bytes_of(out);
    }

    // Ends the stream; returns the rest of it.
    py::bytes flush()
    {
        std::vector<uint8_t> out;
        check(released_status([&] {
            const int status = swell_encoder_flush(encoder_);
            return status < 0 ? status : drain(out);
        }));
        return bytes_of(out);
    }

private:
    int drain(std::vector<uint8_t>& out)
    {
        for (;;) {
            swell_block block;
            const int status = swell_encoder_receive_block(encoder_, &block);
            if (status == SWELL_ERROR_NEED_MORE_DATA || status == SWELL_ERROR_END_OF_STREAM) return 0;
            if (status < 0) return status;
            if (block.kind == SWELL_BLOCK_GOP) {
                if (lengths_.size() <= static_cast<size_t>(block.gop_index))
                    lengths_.resize(static_cast<size_t>(block.gop_index) + 1);
                lengths_[static_cast<size_t>(block.gop_index)] = static_cast<int64_t>(block.size);
            }
            if (!count_known_ && !first_out_ && block.kind == SWELL_BLOCK_GOP && block.gop_index > 0) {
                held_.insert(held_.end(), block.data, block.data + block.size);
                continue;
            }
            out.insert(out.end(), block.data, block.data + block.size);
            if (block.kind == SWELL_BLOCK_GOP && block.gop_index == 0) {
                first_out_ = true;
                out.insert(out.end(), held_.begin(), held_.end());
                held_.clear();
            }
        }
    }

    swell_encoder* encoder_ = nullptr;
    bool count_known_;
    bool first_out_ = false;
    std::vector<uint8_t> held_;
    std::vector<int64_t> lengths_;
};

// One GOP from packed frames (gop_bytes of them, or fewer: the rest codes as -1), for
// jobs that code the GOPs of a stream apart.
py::bytes encode_gop(int32_t width, int32_t height, float rate, int layout, int32_t gop_count, int32_t threads,
                     int32_t index, const py::buffer& frames)
{
    const py::buffer_info info = frames.request();
    const std::span<const uint8_t> data = span_of(info);
    std::vector<uint8_t> block;
    run_released([&] {
        swell::Encoder_Settings settings;
        settings.width = width;
        settings.height = height;
        settings.rate = rate;
        settings.layout = layout_of(layout);
        settings.gop_count = gop_count;
        settings.threads = threads;
        settings.pad_to_coded_size = true;
        const swell::Encoder encoder(settings);
        const size_t gop_bytes = static_cast<size_t>(encoder.gop_bytes());
        if (data.size() >= gop_bytes) {
            block = encoder.encode_gop(index, data.first(gop_bytes), gop_bytes);
        } else {
            std::vector<uint8_t> gop(gop_bytes);
            std::memcpy(gop.data(), data.data(), data.size());
            block = encoder.encode_gop(index, gop, data.size());
        }
    });
    return bytes_of(block);
}

// Checks the settings of GOPs coded apart, as encode_gop() codes them.
void check_gop_settings(int32_t width, int32_t height, float rate, int layout, int32_t gop_count)
{
    run_released([&] {
        swell::Encoder_Settings settings;
        settings.width = width;
        settings.height = height;
        settings.rate = rate;
        settings.layout = layout_of(layout);
        settings.gop_count = gop_count;
        settings.pad_to_coded_size = true;
        const swell::Encoder encoder(settings);
    });
}

// The trailer that follows the tail of a stream of blocks of these lengths: the
// fields given (layout 420/422, frame_rate and sample_aspect (n, d), frame_count,
// picture_size (width, height), colour_range "limited"/"full"), then the blocks' index.
py::bytes trailer_bytes(const py::dict& given, const std::vector<int64_t>& lengths)
{
    swell::Trailer_Fields fields;
    const auto ratio = [&](const char* key) {
        const auto pair = given[key].cast<std::pair<uint32_t, uint32_t>>();
        return swell::Ratio{pair.first, pair.second};
    };
    if (given.contains("layout")) fields.layout = layout_of(given["layout"].cast<int>());
    if (given.contains("frame_rate")) fields.frame_rate = ratio("frame_rate");
    if (given.contains("frame_count")) fields.frame_count = given["frame_count"].cast<uint32_t>();
    if (given.contains("picture_size")) {
        const auto size = given["picture_size"].cast<std::pair<int32_t, int32_t>>();
        fields.picture_size = swell::Plane_Size{size.second, size.first};
    }
    if (given.contains("sample_aspect")) fields.sample_aspect = ratio("sample_aspect");
    if (given.contains("colour_range"))
        fields.colour_range = given["colour_range"].cast<std::string>() == "full" ? swell::Colour_Range::full
                                                                                   : swell::Colour_Range::limited;
    std::vector<swell::Gop_Block> blocks;
    int64_t offset = 0;
    for (size_t g = 0; g < lengths.size(); ++g) {
        blocks.push_back({static_cast<int32_t>(g), offset, lengths[g], 0});
        offset += lengths[g];
    }
    std::vector<uint8_t> bytes;
    run_released([&] { bytes = swell::trailer_bytes(fields, blocks); });
    return bytes_of(bytes);
}

py::bytes stream_tail()
{
    const std::span<const uint8_t> tail = swell::Encoder::stream_tail();
    return py::bytes(reinterpret_cast<const char*>(tail.data()), tail.size());
}

// ---------------------------------------------------------------------------------
// Walking and extracting

swell_stream_info stream_info_of(const py::buffer_info& input)
{
    swell_stream_info info;
    check(swell_read_stream_info(static_cast<const uint8_t*>(input.ptr), static_cast<size_t>(input.size), &info));
    return info;
}

py::dict info_dict(const swell_stream_info& info)
{
    py::dict d;
    d["width"] = info.width;
    d["height"] = info.height;
    d["gop_count"] = info.gop_count;
    d["rate"] = static_cast<double>(info.rate);
    d["gop_budget"] = info.gop_budget;
    return d;
}

// The header and every block of the stream in `data`. A stream that is not `complete`
// may end anywhere: the blocks whose headers have arrived are returned.
py::dict walk(const py::buffer& data, bool complete)
{
    const py::buffer_info input = data.request();
    const std::span<const uint8_t> bytes = span_of(input);
    std::vector<swell_block_info> blocks;
    swell_stream_info info{};
    bool have_info = false;
    const int status = released_status([&] {
        swell_walker* walker = nullptr;
        int status = swell_walker_open(&walker);
        constexpr size_t CHUNK = size_t{1} << 16;
        size_t position = 0;
        while (status >= 0) {
            if (!have_info && swell_walker_info(walker, &info) == SWELL_OK) have_info = true;
            swell_block_info block;
            status = swell_walker_next_block(walker, &block);
            if (status == SWELL_OK) {
                blocks.push_back(block);
            } else if (status == SWELL_ERROR_END_OF_STREAM) {
                status = SWELL_OK;
                break;
            } else if (status == SWELL_ERROR_NEED_MORE_DATA) {
                // What the walk passes over is not sent at all.
                const int64_t skippable = std::min<int64_t>(swell_walker_skippable(walker),
                                                            static_cast<int64_t>(bytes.size() - position));
                if (skippable > 0) {
                    status = swell_walker_skip(walker, skippable);
                    position += static_cast<size_t>(skippable);
                } else if (position < bytes.size()) {
                    const size_t part = std::min(CHUNK, bytes.size() - position);
                    status = swell_walker_send(walker, bytes.data() + position, part);
                    position += part;
                } else if (complete) {
                    status = swell_walker_finish(walker);
                    complete = false;  // finished: the next need for data is an error of the walk
                } else {
                    status = SWELL_OK;
                    break;
                }
            }
        }
        swell_walker_close(walker);
        return status;
    });
    check(status);
    py::dict result;
    if (have_info) result = info_dict(info);
    py::list gops;
    for (const swell_block_info& block : blocks) {
        py::dict gop;
        gop["index"] = block.gop_index;
        gop["offset"] = block.offset;
        gop["length"] = block.length;
        gop["overshoot"] = block.overshoot;
        gop["top_plane"] = block.top_plane;
        gop["means"] = py::make_tuple(block.means[0], block.means[1], block.means[2]);
        gops.append(gop);
    }
    result["gops"] = gops;
    return result;
}

py::bytes extract(const py::buffer& data, float rate, int layout)
{
    const py::buffer_info input = data.request();
    Memory_Reader memory{span_of(input)};
    std::vector<uint8_t> out;
    const swell_read_function read = [](void* user, uint8_t* to, size_t size) -> int64_t {
        return static_cast<int64_t>(static_cast<Memory_Reader*>(user)->read(to, size));
    };
    const swell_write_function write = [](void* user, const uint8_t* from, size_t size) {
        static_cast<std::vector<uint8_t>*>(user)->insert(static_cast<std::vector<uint8_t>*>(user)->end(), from,
                                                         from + size);
        return 0;
    };
    check(released_status([&] {
        return swell_extract(read, &memory, write, &out, rate, c_layout(layout),
                             nullptr);
    }));
    return bytes_of(out);
}

// GOP `index` alone, from its block's bytes (patch byte first), at `budget`, into the
// first 16 frames of three arrays whose rows are contiguous.
void decode_gop(const py::buffer& header, int32_t index, const py::buffer& block, int64_t budget, int layout,
                int32_t threads, py::array& y, py::array& u, py::array& v)
{
    const swell_stream_info info = stream_info_of(header.request());
    const py::buffer_info input = block.request();
    const Output_Planes out = output_planes(y, u, v);
    swell_picture frames[SWELL_FRAMES_PER_GOP];
    for (int32_t f = 0; f < SWELL_FRAMES_PER_GOP; ++f) {
        for (int p = 0; p < 3; ++p) {
            const Frames_View& plane = out.planes[p];
            if (plane.step != 1 || plane.frames < SWELL_FRAMES_PER_GOP)
                throw py::value_error("decode_gop needs 16 frames with contiguous rows");
            frames[f].data[p] = plane.data + f * plane.frame_stride;
            frames[f].stride[p] = plane.row_stride;
        }
    }
    check(released_status([&] {
        swell_decoder_settings settings;
        swell_decoder_default_settings(&settings);
        settings.layout = c_layout(layout);
        settings.threads = threads;
        swell_decoder* decoder = nullptr;
        int status = swell_decoder_open(&decoder, &settings);
        if (status >= 0)
            status = swell_decode_gop(decoder, &info, index, static_cast<const uint8_t*>(input.ptr),
                                      static_cast<size_t>(input.size), budget, frames);
        swell_decoder_close(decoder);
        return status;
    }));
}

// The push decoder, frames received straight into arrays with contiguous rows.
class Push_Decoder {
public:
    Push_Decoder(int layout, int32_t threads)
    {
        swell_decoder_settings settings;
        swell_decoder_default_settings(&settings);
        settings.layout = c_layout(layout);
        settings.threads = threads;
        check(released_status([&] { return swell_decoder_open(&decoder_, &settings); }));
    }
    ~Push_Decoder() { swell_decoder_close(decoder_); }
    Push_Decoder(const Push_Decoder&) = delete;
    Push_Decoder& operator=(const Push_Decoder&) = delete;

    void send(const py::buffer& data)
    {
        const py::buffer_info info = data.request();
        check(released_status([&] {
            return swell_decoder_send(decoder_, static_cast<const uint8_t*>(info.ptr), static_cast<size_t>(info.size));
        }));
    }
    void finish()
    {
        check(released_status([&] { return swell_decoder_finish(decoder_); }));
    }
    // The header once it has arrived, else None.
    py::object info()
    {
        swell_stream_info info;
        if (check(swell_decoder_info(decoder_, &info), {SWELL_ERROR_NEED_MORE_DATA}) < 0) return py::none();
        return info_dict(info);
    }
    void set_budget(int32_t gop_index, int64_t budget)
    {
        check(released_status([&] { return swell_decoder_set_budget(decoder_, gop_index, budget); }));
    }
    void seek(int32_t gop_index, int64_t offset)
    {
        check(released_status([&] { return swell_decoder_seek(decoder_, gop_index, offset); }));
    }

    // Frames into frame `first` onwards of the arrays, as many as have arrived and fit;
    // returns how many, and whether the stream has ended.
    py::tuple receive(py::array& y, py::array& u, py::array& v, int64_t first)
    {
        const Output_Planes out = output_planes(y, u, v);
        for (const Frames_View& plane : out.planes) {
            if (plane.step != 1 || plane.row_stride < plane.width) throw py::value_error("frames need contiguous rows");
        }
        int64_t received = 0;
        bool ended = false;
        check(released_status([&] {
            for (int64_t f = first; f < out.planes[0].frames; ++f) {
                swell_picture picture;
                for (int p = 0; p < 3; ++p) {
                    picture.data[p] = out.planes[p].data + f * out.planes[p].frame_stride;
                    picture.stride[p] = out.planes[p].row_stride;
                }
                const int status = swell_decoder_receive_frame(decoder_, &picture, nullptr);
                if (status == SWELL_ERROR_NEED_MORE_DATA) break;
                if (status == SWELL_ERROR_END_OF_STREAM) {
                    ended = true;
                    break;
                }
                if (status < 0) return status;
                ++received;
            }
            return 0;
        }));
        return py::make_tuple(received, ended);
    }

    // Takes the next frame into the decoder's own buffer: true at the end of the stream,
    // and the stream's error where it has one.
    bool end()
    {
        const int status = check(released_status([&] { return swell_decoder_receive_frame(decoder_, nullptr, nullptr); }),
                                 {SWELL_ERROR_END_OF_STREAM, SWELL_ERROR_NEED_MORE_DATA});
        return status == SWELL_ERROR_END_OF_STREAM;
    }

private:
    swell_decoder* decoder_ = nullptr;
};

// What follows the stream in `data`: status "found" with the trailer's fields (as
// `swell info --json` names them) and size, "none", or the reason it is ignored.
py::dict read_trailer(const py::buffer& data)
{
    const py::buffer_info input = data.request();
    const std::span<const uint8_t> bytes = span_of(input);
    Memory_Reader memory{bytes};
    swell::Stream_Info info;
    std::vector<swell::Gop_Block> blocks;
    swell::Trailer_Read read;
    swell::Trailer_Status status = swell::Trailer_Status::none;
    run_released([&] {
        info = swell::walk_stream([&](uint8_t* out, size_t size) { return memory.read(out, size); }, {},
                                  [&](const swell::Gop_Block& block, const swell::Gop_Header&) { blocks.push_back(block); });
        read = swell::parse_trailer(bytes, static_cast<int64_t>(bytes.size()));
        status = swell::check_trailer(read, info, blocks, static_cast<int64_t>(bytes.size()));
    });
    py::dict result;
    result["stream_bytes"] = swell::stream_length(blocks);
    if (status == swell::Trailer_Status::none) {
        result["status"] = "none";
        return result;
    }
    if (status != swell::Trailer_Status::found) {
        result["status"] = swell::trailer_status_text(status);
        return result;
    }
    result["status"] = "found";
    result["size"] = read.trailer.size;
    const swell::Trailer_Fields& fields = read.trailer.fields;
    py::dict out;
    if (fields.layout) out["layout"] = *fields.layout == swell::Chroma_Layout::yuv420 ? "420" : "422";
    if (fields.frame_rate) out["frame_rate"] = py::make_tuple(fields.frame_rate->numerator, fields.frame_rate->denominator);
    if (fields.frame_count) out["frame_count"] = *fields.frame_count;
    if (fields.picture_size) {
        out["picture_width"] = fields.picture_size->width;
        out["picture_height"] = fields.picture_size->height;
    }
    if (fields.sample_aspect)
        out["sample_aspect"] = py::make_tuple(fields.sample_aspect->numerator, fields.sample_aspect->denominator);
    if (fields.colour_range) out["colour_range"] = *fields.colour_range == swell::Colour_Range::full ? "full" : "limited";
    out["indexed"] = !read.trailer.index.empty();
    result["trailer"] = out;
    return result;
}

py::dict error_codes()
{
    py::dict codes;
    for (int status = -1; status >= SWELL_ERROR_LAST; --status) codes[py::int_(status)] = swell_error_message(status);
    return codes;
}

}  // namespace

PYBIND11_MODULE(_swell, m)
{
    m.doc() = "The swell library's API, under the swell package (import swell, not this).";
    error_type = PyErr_NewExceptionWithDoc("swell.Error",
                                           "An error of the swell library: .code is its code, .message its text.",
                                           PyExc_ValueError, nullptr);
    m.attr("Error") = py::handle(error_type);
    m.def("version", [] { return std::string(swell_version()); });
    m.def("error_codes", &error_codes);
    m.def("encode_gop", &encode_gop, py::arg("width"), py::arg("height"), py::arg("rate"), py::arg("layout"),
          py::arg("gop_count"), py::arg("threads"), py::arg("index"), py::arg("frames"));
    m.def("check_gop_settings", &check_gop_settings, py::arg("width"), py::arg("height"), py::arg("rate"),
          py::arg("layout"), py::arg("gop_count"));
    m.def("stream_tail", &stream_tail);
    m.def("trailer_bytes", &trailer_bytes, py::arg("fields"), py::arg("lengths"));
    m.def("read_trailer", &read_trailer, py::arg("data"));
    m.def("walk", &walk, py::arg("data"), py::arg("complete"));
    m.def("stream_info", [](const py::buffer& data) { return info_dict(stream_info_of(data.request())); });
    m.def("gop_budget", &swell_gop_budget, py::arg("width"), py::arg("height"), py::arg("rate"));
    m.def("bytes_for_budget", &swell_bytes_for_budget, py::arg("block_length"), py::arg("budget"));
    m.def("decode_gop", &decode_gop, py::arg("header"), py::arg("index"), py::arg("block"), py::arg("budget"),
          py::arg("layout"), py::arg("threads"), py::arg("y"), py::arg("u"), py::arg("v"));
    m.def("extract", &extract, py::arg("data"), py::arg("rate"), py::arg("layout"));

    py::class_<Push_Encoder>(m, "Encoder")
        .def(py::init<int32_t, int32_t, float, int, int32_t, int32_t, bool, int32_t, int32_t>(), py::arg("width"),
             py::arg("height"), py::arg("rate"), py::arg("layout"), py::arg("gop_count"), py::arg("threads"),
             py::arg("trailer"), py::arg("fps_numerator"), py::arg("fps_denominator"))
        .def("send", &Push_Encoder::send)
        .def("flush", &Push_Encoder::flush)
        .def_property_readonly("gop_budget", &Push_Encoder::gop_budget)
        .def_property_readonly("lengths", &Push_Encoder::lengths);

    py::class_<Push_Decoder>(m, "Decoder")
        .def(py::init<int, int32_t>(), py::arg("layout"), py::arg("threads"))
        .def("send", &Push_Decoder::send)
        .def("finish", &Push_Decoder::finish)
        .def("info", &Push_Decoder::info)
        .def("set_budget", &Push_Decoder::set_budget)
        .def("seek", &Push_Decoder::seek)
        .def("receive", &Push_Decoder::receive)
        .def("end", &Push_Decoder::end);
}
