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

// Copies packed rows at `in` into a plane; returns the end.
const uint8_t* scatter(const uint8_t* in, const Plane_View& plane)
{
    for (int64_t row = 0; row < plane.height; ++row) {
        uint8_t* out = plane.data + row * plane.row_stride;
        if (plane.step == 1) {
            std::memcpy(out, in, static_cast<size_t>(plane.width));
        } else {
            for (int64_t col = 0; col < plane.width; ++col) out[col * plane.step] = in[col];
        }
        in += plane.width;
    }
    return in;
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

// The three planes of frames [first, ...) of a GOP, as the decoder hands them over.
struct Output_Planes {
    Frames_View planes[3];

    void write_frame(int64_t index, std::span<const uint8_t> data) const
    {
        const uint8_t* in = data.data();
        for (const Frames_View& plane : planes) {
            if (index < plane.frames) in = scatter(in, plane.frame(index));
        }
    }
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

// A stream in memory as the library's read and skip functions see it.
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
    swell::Read_Function reader()
    {
        return [this](uint8_t* out, size_t size) { return read(out, size); };
    }
    swell::Skip_Function skipper()
    {
        return [this](int64_t count) {
            const int64_t part = std::min<int64_t>(count, static_cast<int64_t>(data.size() - position));
            position += static_cast<size_t>(part);
            return part;
        };
    }
};

py::dict header_dict(const swell::Stream_Info& info)
{
    py::dict d;
    d["width"] = info.width;
    d["height"] = info.height;
    d["gop_count"] = info.gop_count;
    d["rate"] = static_cast<double>(info.rate);
    d["gop_budget"] = info.gop_budget;
    return d;
}

// ---------------------------------------------------------------------------------
// Encoding

// Encodes whole frames given as per-frame plane triples, the last frame repeated to
// fill the last GOP.
py::bytes encode_frames(const py::list& frames, int32_t width, int32_t height, float rate, int layout,
                        int32_t threads)
{
    std::vector<std::array<Plane_View, 3>> views;
    std::vector<py::buffer_info> held;  // keeps the buffers alive while the GIL is released
    views.reserve(frames.size());
    held.reserve(frames.size() * 3);
    for (const py::handle frame : frames) {
        const py::tuple planes = frame.cast<py::tuple>();
        std::array<Plane_View, 3> view;
        for (size_t p = 0; p < 3; ++p) {
            held.push_back(planes[p].cast<py::buffer>().request());
            view[p] = view_of(held.back());
        }
        views.push_back(view);
    }
    const int64_t frame_count = static_cast<int64_t>(views.size());
    swell::Encoder_Settings settings;
    settings.width = width;
    settings.height = height;
    settings.rate = rate;
    settings.layout = layout_of(layout);
    settings.gop_count = static_cast<int32_t>((frame_count + swell::FRAMES_PER_GOP - 1) / swell::FRAMES_PER_GOP);
    settings.threads = threads;

    std::vector<uint8_t> stream;
    run_released([&] {
        const swell::Encoder encoder(settings);
        const int64_t total_frames = int64_t{settings.gop_count} * swell::FRAMES_PER_GOP;
        const size_t frame_bytes = static_cast<size_t>(swell::frame_bytes(settings.layout, height, width));
        std::vector<uint8_t> frame(frame_bytes);
        int64_t next = 0;
        size_t offset = frame_bytes;  // of the read position within `frame`
        const swell::Read_Function read = [&](uint8_t* out, size_t size) {
            size_t done = 0;
            while (done < size) {
                if (offset == frame_bytes) {
                    if (next == total_frames) break;
                    const auto& planes = views[static_cast<size_t>(std::min(next, frame_count - 1))];
                    uint8_t* end = frame.data();
                    for (const Plane_View& plane : planes) end = gather(plane, end);
                    ++next;
                    offset = 0;
                }
                const size_t part = std::min(size - done, frame_bytes - offset);
                std::memcpy(out + done, frame.data() + offset, part);
                offset += part;
                done += part;
            }
            return done;
        };
        encoder.encode_stream(read, [&](int32_t, std::span<const uint8_t> block) {
            stream.insert(stream.end(), block.begin(), block.end());
        });
        const std::span<const uint8_t> tail = swell::Encoder::stream_tail();
        stream.insert(stream.end(), tail.begin(), tail.end());
    });
    return bytes_of(stream);
}

// One GOP at a time, for frames that arrive one by one.
class Gop_Encoder {
public:
    Gop_Encoder(int32_t width, int32_t height, float rate, int layout, int32_t gop_count, int32_t threads)
    {
        settings_.width = width;
        settings_.height = height;
        settings_.rate = rate;
        settings_.layout = layout_of(layout);
        settings_.gop_count = gop_count > 0 ? gop_count : 1;
        settings_.gop_count_later = gop_count == 0;
        settings_.threads = threads;
        run_released([&] { encoder_ = std::make_unique<swell::Encoder>(settings_); });
        gop_.resize(static_cast<size_t>(encoder_->gop_bytes()));
    }

    int64_t frame_bytes() const { return swell::frame_bytes(settings_.layout, settings_.height, settings_.width); }

    // Copies one frame into the GOP buffer at its place.
    void put_frame(int32_t index, const py::tuple& planes)
    {
        uint8_t* out = gop_.data() + index * frame_bytes();
        for (size_t p = 0; p < 3; ++p) {
            const py::buffer_info info = planes[p].cast<py::buffer>().request();
            out = gather(view_of(info), out);
        }
    }

    // Repeats frame `from` into the frames after it.
    void repeat_frame(int32_t from)
    {
        const size_t bytes = static_cast<size_t>(frame_bytes());
        for (int32_t f = from + 1; f < swell::FRAMES_PER_GOP; ++f)
            std::memcpy(gop_.data() + f * bytes, gop_.data() + from * bytes, bytes);
    }

    void set_gop_count(int32_t count)
    {
        run_released([&] { encoder_->set_gop_count(count); });
    }

    py::bytes encode_gop(int32_t index)
    {
        std::vector<uint8_t> block;
        run_released([&] { block = encoder_->encode_gop(index, gop_, gop_.size()); });
        return bytes_of(block);
    }

    // GOP 0 carries the GOP count: with the count unknown, its frames wait for flush.
    void hold_first() { first_ = gop_; }
    py::bytes encode_first()
    {
        std::vector<uint8_t> block;
        run_released([&] { block = encoder_->encode_gop(0, first_, first_.size()); });
        return bytes_of(block);
    }

    int64_t gop_budget() const { return encoder_->gop_budget(); }

private:
    swell::Encoder_Settings settings_;
    std::unique_ptr<swell::Encoder> encoder_;
    std::vector<uint8_t> gop_;
    std::vector<uint8_t> first_;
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

py::bytes stream_tail()
{
    const std::span<const uint8_t> tail = swell::Encoder::stream_tail();
    return py::bytes(reinterpret_cast<const char*>(tail.data()), tail.size());
}

// ---------------------------------------------------------------------------------
// Decoding

// Decodes a whole stream in memory into new arrays, one copy from the library's frame.
py::tuple decode_stream(const py::buffer& data, std::optional<float> rate, int layout, int32_t threads)
{
    const py::buffer_info input = data.request();
    Memory_Reader memory{span_of(input)};
    swell::Decoder_Settings settings;
    settings.layout = layout_of(layout);
    settings.threads = threads;
    std::unique_ptr<swell::Decoder> decoder;
    swell::Stream_Info info;
    const swell::Read_Function read = memory.reader();
    run_released([&] {
        // The walk checks every block against the data before the frames are allocated.
        Memory_Reader walker{memory.data};
        swell::walk_stream(walker.reader(), walker.skipper(), {});
        decoder = std::make_unique<swell::Decoder>(settings);
        info = decoder->read_header(read);
        if (rate) decoder->set_rate(*rate);
    });
    const int64_t frames = int64_t{info.gop_count} * swell::FRAMES_PER_GOP;
    py::array planes[3];
    for (int p = 0; p < 3; ++p) {
        const swell::Plane_Size size = swell::plane_size(settings.layout, info.height, info.width, p);
        planes[p] = py::array_t<uint8_t>({frames, int64_t{size.height}, int64_t{size.width}});
    }
    const Output_Planes out = output_planes(planes[0], planes[1], planes[2]);
    run_released([&] {
        decoder->decode_stream(read, memory.skipper(), [&](int32_t gop, int32_t frame, std::span<const uint8_t> bytes) {
            out.write_frame(int64_t{gop} * swell::FRAMES_PER_GOP + frame, bytes);
        });
    });
    return py::make_tuple(planes[0], planes[1], planes[2]);
}

// Bytes pushed as they arrive; GOPs decoded into arrays the caller gives.
class Push_Decoder {
public:
    Push_Decoder(int layout, int32_t threads)
    {
        swell::Decoder_Settings settings;
        settings.layout = layout_of(layout);
        settings.threads = threads;
        run_released([&] { decoder_ = std::make_unique<swell::Decoder>(settings); });
    }

    void feed(const py::buffer& data)
    {
        const py::buffer_info info = data.request();
        run_released([&] { decoder_->feed(span_of(info)); });
    }
    void finish()
    {
        run_released([&] { decoder_->finish(); });
    }
    bool read_header()
    {
        bool ready = false;
        run_released([&] { ready = decoder_->read_header(); });
        return ready;
    }
    py::dict info() const { return header_dict(decoder_->info()); }
    void set_rate(float rate)
    {
        run_released([&] { decoder_->set_rate(rate); });
    }

    // The next GOP's frames into frame `first` onwards of the three arrays.
    bool decode_next_gop(py::array& y, py::array& u, py::array& v, int64_t first)
    {
        const Output_Planes out = output_planes(y, u, v);
        bool decoded = false;
        run_released([&] {
            decoded = decoder_->decode_next_gop([&](int32_t, int32_t frame, std::span<const uint8_t> bytes) {
                out.write_frame(first + frame, bytes);
            });
        });
        return decoded;
    }
    bool done() const { return decoder_->done(); }
    int32_t gops_decoded() const { return decoder_->gops_decoded(); }

private:
    std::unique_ptr<swell::Decoder> decoder_;
};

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
        return swell_extract(read, &memory, write, &out, rate, layout == 422 ? SWELL_LAYOUT_422 : SWELL_LAYOUT_420,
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
        settings.layout = layout == 422 ? SWELL_LAYOUT_422 : SWELL_LAYOUT_420;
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
    m.def("encode_frames", &encode_frames, py::arg("frames"), py::arg("width"), py::arg("height"), py::arg("rate"),
          py::arg("layout"), py::arg("threads"));
    m.def("encode_gop", &encode_gop, py::arg("width"), py::arg("height"), py::arg("rate"), py::arg("layout"),
          py::arg("gop_count"), py::arg("threads"), py::arg("index"), py::arg("frames"));
    m.def("stream_tail", &stream_tail);
    m.def("decode_stream", &decode_stream, py::arg("data"), py::arg("rate"), py::arg("layout"), py::arg("threads"));
    m.def("walk", &walk, py::arg("data"), py::arg("complete"));
    m.def("stream_info", [](const py::buffer& data) { return info_dict(stream_info_of(data.request())); });
    m.def("gop_budget", &swell_gop_budget, py::arg("width"), py::arg("height"), py::arg("rate"));
    m.def("bytes_for_budget", &swell_bytes_for_budget, py::arg("block_length"), py::arg("budget"));
    m.def("decode_gop", &decode_gop, py::arg("header"), py::arg("index"), py::arg("block"), py::arg("budget"),
          py::arg("layout"), py::arg("threads"), py::arg("y"), py::arg("u"), py::arg("v"));
    m.def("extract", &extract, py::arg("data"), py::arg("rate"), py::arg("layout"));

    py::class_<Gop_Encoder>(m, "GopEncoder")
        .def(py::init<int32_t, int32_t, float, int, int32_t, int32_t>(), py::arg("width"), py::arg("height"),
             py::arg("rate"), py::arg("layout"), py::arg("gop_count"), py::arg("threads"))
        .def("put_frame", &Gop_Encoder::put_frame)
        .def("repeat_frame", &Gop_Encoder::repeat_frame)
        .def("set_gop_count", &Gop_Encoder::set_gop_count)
        .def("encode_gop", &Gop_Encoder::encode_gop)
        .def("hold_first", &Gop_Encoder::hold_first)
        .def("encode_first", &Gop_Encoder::encode_first)
        .def_property_readonly("gop_budget", &Gop_Encoder::gop_budget);

    py::class_<Push_Decoder>(m, "PushDecoder")
        .def(py::init<int, int32_t>(), py::arg("layout"), py::arg("threads"))
        .def("feed", &Push_Decoder::feed)
        .def("finish", &Push_Decoder::finish)
        .def("read_header", &Push_Decoder::read_header)
        .def("info", &Push_Decoder::info)
        .def("set_rate", &Push_Decoder::set_rate)
        .def("decode_next_gop", &Push_Decoder::decode_next_gop)
        .def("done", &Push_Decoder::done)
        .def_property_readonly("gops_decoded", &Push_Decoder::gops_decoded);
}
