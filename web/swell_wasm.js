// The WebAssembly decoder's calls, for a worker and for Node: one decoder handle per
// instance, a GOP decoded from a prefix of its block into 16 cropped frames. A
// classic script (importScripts) that is also a CommonJS module.
(function (root) {
    'use strict';

    // Fills the JavaScript side of an instance: Module is what SwellDecoderModule() gave.
    function openDecoder(Module, maxArea) {
        const handle = Module._swell_web_open(maxArea);
        if (!handle) throw new Error('out of memory');
        const scratch = Module._malloc(64);
        let input = 0, inputSize = 0, output = 0, outputSize = 0;
        const grow = (pointer, size, wanted) => {
            if (size >= wanted) return [pointer, size];
            if (pointer) Module._free(pointer);
            const next = Module._malloc(wanted);
            if (!next) throw new Error('out of memory');
            return [next, wanted];
        };
        const message = status => Module.UTF8ToString(Module._swell_web_error_message(status));
        const copyIn = (bytes, at) => Module.HEAPU8.set(bytes, at);

        return {
            // {height, width, gopCount, budget, rate} from the stream's first 16 bytes.
            streamInfo(head) {
                [input, inputSize] = grow(input, inputSize, Math.max(head.length, 1));
                copyIn(head, input);
                const status = Module._swell_web_stream_info(input, head.length, scratch, scratch + 32);
                if (status < 0) throw Object.assign(new Error(message(status)), { status });
                const values = new Float64Array(Module.HEAPU8.buffer, scratch, 4);
                const rate = new Float32Array(Module.HEAPU8.buffer, scratch + 32, 1)[0];
                return { height: values[0], width: values[1], gopCount: values[2], budget: values[3], rate };
            },
            bytesForBudget(length, budget) {
                return Module._swell_web_bytes_for_budget(length, budget);
            },
            // 16 frames of width x height (Y, U, V each) in one Uint8Array, a copy.
            decodeGop({ head, layout, gop, block, length, budget, width, height }) {
                const chromaWidth = (width + 1) >> 1;
                const chromaHeight = layout === 1 ? height : (height + 1) >> 1;
                const frameBytes = width * height + 2 * chromaWidth * chromaHeight;
                [input, inputSize] = grow(input, inputSize, head.length + block.length);
                [output, outputSize] = grow(output, outputSize, 16 * frameBytes);
                copyIn(head, input);
                copyIn(block, input + head.length);
                const status = Module._swell_web_decode_gop(handle, input, head.length, layout, gop,
                    input + head.length, block.length, length, budget, width, height, output);
                if (status < 0) throw Object.assign(new Error(message(status)), { status });
                return { frames: Module.HEAPU8.slice(output, output + 16 * frameBytes), frameBytes };
            },
            close() {
                Module._swell_web_close(handle);
                for (const pointer of [input, output, scratch]) if (pointer) Module._free(pointer);
            },
        };
    }

    if (typeof module !== 'undefined' && module.exports) module.exports = { openDecoder };
    else root.openDecoder = openDecoder;
})(typeof self !== 'undefined' ? self : this);
