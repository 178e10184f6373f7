// One decoder instance per worker: GOPs arrive as block prefixes, 16 frames go back.
// The page starts several, so that GOPs decode side by side on the viewer's cores.
'use strict';
const wasmBase = new URL(self.location.href).searchParams.get('wasm') || 'wasm/';
importScripts('md5.js', 'swell_wasm.js', new URL(wasmBase + 'swell_decoder.js', self.location.href).href);

let decoder = null;
// The page's compiled module comes first (null when the page could not compile it).
let moduleArrived;
const ready = new Promise(resolve => { moduleArrived = resolve; }).then(module => SwellDecoderModule({
    locateFile: name => new URL(wasmBase + name, self.location.href).href,
    ...(module && {
        instantiateWasm(imports, receive) {
            WebAssembly.instantiate(module, imports).then(instance => receive(instance, module),
                                                          error => setTimeout(() => { throw error; }));  // the page's onerror
            return {};
        },
    }),
}));

self.onmessage = async ({ data }) => {
    if (data.type === 'module') return moduleArrived(data.module);
    const Module = await ready;
    try {
        if (data.type === 'open') {
            decoder = openDecoder(Module, data.maxArea);
            self.postMessage({ id: data.id });
        } else if (data.type === 'info') {
            self.postMessage({ id: data.id, info: decoder.streamInfo(new Uint8Array(data.head)) });
        } else if (data.type === 'decode') {
            const start = performance.now();
            const { frames, frameBytes } = decoder.decodeGop({ ...data, head: new Uint8Array(data.head),
                                                               block: new Uint8Array(data.block) });
            const md5s = [];
            if (data.md5) for (let f = 0; f < 16; f++) md5s.push(md5(frames.subarray(f * frameBytes, (f + 1) * frameBytes)));
            self.postMessage({ id: data.id, frames: frames.buffer, frameBytes, md5s, ms: performance.now() - start },
                             [frames.buffer]);
        }
    } catch (error) {
        self.postMessage({ id: data.id, error: error.message, status: error.status });
    }
};
