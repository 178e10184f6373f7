// WebAssembly decode speed on one stream: one instance on the main thread (the fastest
// of ROUNDS rounds over every GOP), then WORKERS instances in worker threads decoding
// different GOPs at once, as the player's workers do. Prints frames per second.
//   node bench_wasm.mjs STREAM 420|422 WEB_BUILD [WORKERS] [ROUNDS]
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';

const require = createRequire(import.meta.url);
const { openDecoder } = require('../../web/swell_wasm.js');

async function decoderFor(webBuild) {
    const createModule = require(path.join(webBuild, 'node/swell_decoder.js'));
    const Module = await createModule({ wasmBinary: fs.readFileSync(path.join(webBuild, 'node/swell_decoder.wasm')) });
    return openDecoder(Module, 0);
}

// The GOPs of a bare stream from its patch bytes.
function blocksOf(bytes, decoder) {
    const info = decoder.streamInfo(bytes.subarray(0, 16));
    const blocks = [];
    for (let k = 0, offset = 0; k < info.gopCount; k++) {
        const length = info.budget + bytes[offset] - 128;
        blocks.push({ offset, length });
        offset += length;
    }
    return { info, blocks };
}

function decodeGops(decoder, bytes, layout, gops) {
    const { info, blocks } = blocksOf(bytes, decoder);
    for (const k of gops) {
        const block = blocks[k % blocks.length];
        decoder.decodeGop({ head: bytes.subarray(0, 16), layout, gop: k % blocks.length,
                            block: bytes.subarray(block.offset, block.offset + block.length), length: block.length,
                            budget: info.budget, width: info.width, height: info.height });
    }
}

if (isMainThread) {
    const [file, layoutName, webBuild, workers = '4', rounds = '3'] = process.argv.slice(2);
    const layout = layoutName === '422' ? 1 : 0;
    const bytes = new Uint8Array(fs.readFileSync(file));
    const decoder = await decoderFor(webBuild);
    const { info } = blocksOf(bytes, decoder);
    const gops = Array.from({ length: info.gopCount }, (_, k) => k);
    decodeGops(decoder, bytes, layout, gops.slice(0, 1));  // compiled and warm
    // The fastest round: on a shared machine the others' load only ever slows a round.
    let single = 0;
    for (let r = 0; r < Number(rounds); r++) {
        const start = performance.now();
        decodeGops(decoder, bytes, layout, gops);
        single = Math.max(single, gops.length * 16 / ((performance.now() - start) / 1000));
    }
    console.log(`one instance: ${single.toFixed(1)} fps`);

    const count = Number(workers);
    const all = Array.from({ length: count * Number(rounds) * Math.max(1, Math.ceil(8 / gops.length)) * gops.length },
                           (_, i) => i);
    const threads = Array.from({ length: count }, (_, w) => new Worker(new URL(import.meta.url), {
        workerData: { file, layout, webBuild, gops: all.filter(i => i % count === w) } }));
    await Promise.all(threads.map(t => new Promise(resolve => t.once('message', resolve))));  // warm
    const start = performance.now();
    threads.forEach(t => t.postMessage('go'));
    await Promise.all(threads.map(t => new Promise(resolve => t.once('message', resolve))));
    const parallel = all.length * 16 / ((performance.now() - start) / 1000);
    console.log(`${count} workers: ${parallel.toFixed(1)} fps`);
    threads.forEach(t => t.terminate());
} else {
    const { file, layout, webBuild, gops } = workerData;
    const bytes = new Uint8Array(fs.readFileSync(file));
    const decoder = await decoderFor(webBuild);
    decodeGops(decoder, bytes, layout, [0]);
    parentPort.postMessage('ready');
    parentPort.once('message', () => {
        decodeGops(decoder, bytes, layout, gops);
        parentPort.postMessage('done');
    });
}
