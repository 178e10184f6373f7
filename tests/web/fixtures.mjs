// Streams for the web tests, made by the project's own programs: synthetic video from
// make_sample, coded by enc420/enc422, with a trailer appended that records what the
// player needs; and the native decoder's frames for them at a budget per GOP.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { writeTrailer } from '../../web/swell_stream.mjs';

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const nativeBuild = process.env.SWELL_BUILD || path.join(root, 'build/release');
export const webBuild = process.env.SWELL_WEB_BUILD || path.join(root, 'build/web');

const program = name => {
    for (const dir of [nativeBuild, path.join(nativeBuild, 'tools'), path.join(nativeBuild, 'tools/web')]) {
        const candidate = path.join(dir, name);
        if (fs.existsSync(candidate)) return candidate;
    }
    throw new Error(`${name} is not built in ${nativeBuild}`);
};

export function md5(bytes) {
    return createHash('md5').update(bytes).digest('hex');
}

export function frameBytes(layout, width, height) {
    const chroma = ((width + 1) >> 1) * (layout === 1 ? height : (height + 1) >> 1);
    return width * height + 2 * chroma;
}

// A stream in `dir`: frames of width x height (multiples of 8 from 32), coded in
// ceil(frames / 16) GOPs at `rate`; with a trailer unless `bare`.
export function makeStream(dir, clip) {
    return clip.width % 8 || clip.height % 8 ? makeOddStream(dir, clip) : makeCodedStream(dir, clip);
}

function makeCodedStream(dir, { name, width, height, frames, layout, rate, fps = [25, 1], bare = false,
                                fullRange }) {
    fs.mkdirSync(dir, { recursive: true });
    const yuv = path.join(dir, `${name}.yuv`), bin = path.join(dir, `${name}.bin`);
    const layoutName = layout === 1 ? '422' : '420';
    const gops = Math.ceil(frames / 16);
    execFileSync(program('make_sample'), [yuv, height, width, frames, layoutName, '7'].map(String));
    execFileSync(program(`enc${layoutName}`), ['--threads', '1', yuv, bin, height, width, gops, rate].map(String),
                 { stdio: ['ignore', 'ignore', 'pipe'] });
    const info = JSON.parse(execFileSync(program('swell'), ['info', bin, '--json']));
    const index = info.gops.map(g => ({ offset: g.offset, length: g.length }));
    if (!bare) {
        const trailer = writeTrailer({ layout, frameRate: fps, frameCount: frames, size: { width, height }, index,
                                       fullRange });
        fs.appendFileSync(bin, trailer);
    }
    fs.rmSync(yuv);
    return { path: bin, bytes: new Uint8Array(fs.readFileSync(bin)), info, index, layout, width, height, frames,
             streamBytes: info.file_size };
}

// A picture size the format does not take: the sample of the coded size around it, cut
// to it, encoded by swell, which pads it and records the size in its trailer.
function makeOddStream(dir, { name, width, height, frames, layout, rate }) {
    fs.mkdirSync(dir, { recursive: true });
    const coded = { width: Math.max(32, Math.ceil(width / 8) * 8), height: Math.max(32, Math.ceil(height / 8) * 8) };
    const layoutName = layout === 1 ? '422' : '420';
    const source = path.join(dir, `${name}.coded.yuv`), yuv = path.join(dir, `${name}.yuv`);
    const bin = path.join(dir, `${name}.bin`);
    execFileSync(program('make_sample'), [source, coded.height, coded.width, frames, layoutName, '7'].map(String));
    const raw = fs.readFileSync(source);
    const codedFrame = frameBytes(layout, coded.width, coded.height);
    const frameOf = f => crop({ width, height, layout, info: coded }, raw.subarray(f * codedFrame, (f + 1) * codedFrame));
    fs.writeFileSync(yuv, Buffer.concat(Array.from({ length: frames }, (_, f) => frameOf(f))));
    execFileSync(program('swell'), ['encode', yuv, bin, '--size', `${width}x${height}`, '--layout', layoutName,
                                    '--rate', String(rate), '--threads', '1', '--quiet']);
    const info = JSON.parse(execFileSync(program('swell'), ['info', bin, '--json']));
    fs.rmSync(source);
    fs.rmSync(yuv);
    return { path: bin, bytes: new Uint8Array(fs.readFileSync(bin)), info,
             index: info.gops.map(g => ({ offset: g.offset, length: g.length })), layout, width, height, frames,
             streamBytes: info.file_size };
}

// md5 of every frame the native decoder gives at budgets[k] for GOP k ("max": the
// stored budget), as [gop][frame].
export function referenceMd5s(stream, budgets) {
    const raw = execFileSync(program('reference_decode'),
                             [stream.path, stream.layout === 1 ? '422' : '420', ...budgets.map(String)],
                             { maxBuffer: 1 << 30 });
    // Frames of the coded size, or of the picture size where the decoder crops.
    const size = raw.length / (16 * stream.info.gop_count);
    const gops = [];
    for (let k = 0; k < stream.info.gop_count; k++) {
        const frames = [];
        for (let f = 0; f < 16; f++) {
            const frame = raw.subarray((16 * k + f) * size, (16 * k + f + 1) * size);
            frames.push(md5(size === frameBytes(stream.layout, stream.width, stream.height) ? frame : crop(stream, frame)));
        }
        gops.push(frames);
    }
    return gops;
}

// A frame of the coded size cut to the picture size (chroma rounded up).
function crop(stream, frame) {
    const { width, height, layout } = stream;
    const codedWidth = stream.info.width, codedHeight = stream.info.height;
    if (width === codedWidth && height === codedHeight) return frame;
    const out = new Uint8Array(frameBytes(layout, width, height));
    let from = 0, to = 0;
    for (let p = 0; p < 3; p++) {
        const [cw, ch] = p === 0 ? [codedWidth, codedHeight] : [codedWidth / 2, layout === 1 ? codedHeight : codedHeight / 2];
        const [w, h] = p === 0 ? [width, height] : [(width + 1) >> 1, layout === 1 ? height : (height + 1) >> 1];
        for (let r = 0; r < h; r++, to += w) out.set(frame.subarray(from + r * cw, from + r * cw + w), to);
        from += cw * ch;
    }
    return out;
}

// The same for the stored rate through dec420/dec422, the fixed programs.
export function programMd5s(stream) {
    const out = `${stream.path}.yuv`;
    const layoutName = stream.layout === 1 ? '422' : '420';
    execFileSync(program(`dec${layoutName}`), [stream.path, out, String(stream.info.rate)], { stdio: 'ignore' });
    const raw = fs.readFileSync(out);
    fs.rmSync(out);
    const size = frameBytes(stream.layout, stream.info.width, stream.info.height);
    const md5s = [];
    for (let at = 0; at + size <= raw.length; at += size) md5s.push(md5(raw.subarray(at, at + size)));
    return md5s;
}
