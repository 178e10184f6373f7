// The page around the player: options from the address, the controls, the timeline,
// the live plot and the readouts. For tests, window.swell holds the player and its
// report (every GOP's budget and frame md5s with ?md5=1).
import { Player, Player_Error } from './player.mjs';

const params = new URLSearchParams(location.search);
const $ = id => document.getElementById(id);

function parseSize(text) {
    const match = /^(\d+)x(\d+)$/.exec(text || '');
    return match ? { width: Number(match[1]), height: Number(match[2]) } : null;
}

function parseFps(text) {
    if (!text) return null;
    const [n, d = '1'] = text.split(/[/:]/);
    const fps = [Number(n), Number(d)];
    return fps.every(v => Number.isFinite(v) && v > 0) ? fps : null;
}

function showError(message) {
    const box = $('error');
    box.textContent = message;
    box.style.display = 'block';
    window.swell.error = message;
}

const maxSize = parseSize(params.get('max')) || { width: 1920, height: 1080 };
const layoutParam = params.get('layout');
const options = {
    url: new URL(params.get('src') || 'media/sample.bin', location.href).href,
    layout: layoutParam === '422' ? 1 : layoutParam === '420' ? 0 : undefined,
    fps: parseFps(params.get('fps')) ?? undefined,
    size: parseSize(params.get('size')) ?? undefined,
    frames: params.has('frames') ? Number(params.get('frames')) : undefined,
    workers: Number(params.get('workers')) || Math.max(1, Math.min(4, navigator.hardwareConcurrency || 2)),
    fixedKbps: params.has('kbps') ? Number(params.get('kbps')) : null,
    maxSize,
    maxArea: maxSize.width * maxSize.height,
    md5: params.get('md5') === '1',
    autoplay: params.get('autoplay') !== '0',
    bufferSeconds: params.has('buffer') ? Number(params.get('buffer')) : undefined,
    wasmBase: params.get('wasm') || new URL('wasm/', location.href).href,
};
window.swell = { options, error: null, player: null };

const player = new Player($('video'), options, { error: error => showError(error.message) });
window.swell.player = player;
window.swell.report = player.report;

// The slider sets a fixed rate on a log scale from the smallest budget to the stored one.
const slider = $('rate');
const kbpsRange = () => {
    const top = player.info.budget * 8 / player.gopSeconds / 1000;
    return [Math.min(top, 200 * 8 / player.gopSeconds / 1000), top];
};
const sliderKbps = () => {
    const [low, high] = kbpsRange();
    return low * Math.pow(high / low, slider.value / 1000);
};
function updateRateLabel() {
    $('rate-label').textContent = player.fixedKbps === null ? 'auto' : `fixed ${player.fixedKbps.toFixed(0)} kb/s`;
}
slider.addEventListener('input', () => {
    player.fixedKbps = sliderKbps();
    updateRateLabel();
});
$('auto').addEventListener('change', () => {
    slider.disabled = $('auto').checked;
    player.fixedKbps = $('auto').checked ? null : sliderKbps();
    updateRateLabel();
});
$('play').addEventListener('click', () => {
    if (player.playing) player.pause();
    else player.play();
});
$('timeline').addEventListener('click', event => {
    const box = $('timeline').getBoundingClientRect();
    const fraction = (event.clientX - box.left) / box.width;
    player.seek(Math.floor(fraction * player.frameCount / 16));
});

function drawTimeline() {
    const canvas = $('timeline'), g = canvas.getContext('2d');
    const { width, height } = canvas;
    g.fillStyle = '#ddd';
    g.fillRect(0, 0, width, height);
    if (!player.info) return;
    const x = frame => frame / player.frameCount * width;
    g.fillStyle = '#9bc';
    g.fillRect(x(player.playFrame), 0, x(Math.min(player.frameCount, player.nextFetch * 16)) - x(player.playFrame), height);
    g.fillStyle = '#357';
    g.fillRect(0, 0, x(player.playFrame), height);
    g.fillStyle = '#fff';
    for (let k = 1; k < player.info.gopCount; k++) g.fillRect(x(16 * k), 0, 1, height);
}

function drawPlot() {
    const canvas = $('plot'), g = canvas.getContext('2d');
    const { width, height } = canvas;
    const left = 52, bottom = 22, span = 30000;
    g.fillStyle = '#fff';
    g.fillRect(0, 0, width, height);
    const now = performance.now();
    const points = player.history.filter(h => now - h.t < span);
    // Grid lines at round rates (1, 2 or 5 times a power of ten), at most five, and
    // every 10 s.
    const highest = Math.max(100, ...points.map(p => Math.max(p.budgetKbps, p.throughputKbps ?? 0))) * 1.05;
    const power = Math.pow(10, Math.floor(Math.log10(highest / 4)));
    const step = [1, 2, 5, 10].map(m => m * power).find(s => highest / s <= 4);
    const top = step * Math.ceil(highest / step);
    const x = t => left + (1 - (now - t) / span) * (width - left - 6);
    const y = v => height - bottom - v / top * (height - bottom - 8);
    g.strokeStyle = '#eee';
    g.fillStyle = '#666';
    g.font = '11px system-ui';
    for (let v = 0; v <= top + step / 2; v += step) {
        g.beginPath(); g.moveTo(left, y(v)); g.lineTo(width, y(v)); g.stroke();
        g.fillText(v >= 10000 ? `${(v / 1000).toFixed(v % 1000 ? 1 : 0)}M` : v.toFixed(0), 4, y(v) + 4);
    }
    for (let ago = 0; ago <= span; ago += 10000) {
        g.beginPath(); g.moveTo(x(now - ago), 8); g.lineTo(x(now - ago), height - bottom); g.stroke();
    }
    g.fillText('kb/s over the last 30 s', left, height - 6);
    const line = (key, colour) => {
        g.strokeStyle = colour;
        g.lineWidth = 2;
        g.beginPath();
        let started = false;
        for (const p of points) {
            if (p[key] === null) continue;
            if (!started) { g.moveTo(x(p.t), y(p[key])); started = true; }
            else g.lineTo(x(p.t), y(p[key]));
        }
        if (started) g.lineTo(x(now), y(points[points.length - 1][key] ?? 0));
        g.stroke();
        g.lineWidth = 1;
    };
    line('throughputKbps', '#36c');
    line('budgetKbps', '#c33');
}

function drawReadouts() {
    if (!player.info) return;
    const s = player.stats();
    const last = player.history[player.history.length - 1];
    $('readouts').innerHTML = [
        `${player.width}x${player.height} ${player.layout === 1 ? '4:2:2' : '4:2:0'}, ` +
            `${player.fps.toFixed(2)} fps, ${player.renderer?.colour ?? ''}, ${player.info.gopCount} GOPs`,
        `frame ${Math.min(s.frame, s.frameCount)} / ${s.frameCount}${s.ended ? ' (ended)' : ''}`,
        `budget ${last ? last.budgetKbps.toFixed(0) : '-'} kb/s (GOP ${last ? last.gop : '-'}), ` +
            `throughput ${s.throughputKbps === null ? '-' : s.throughputKbps.toFixed(0)} kb/s`,
        `buffer ${s.bufferSeconds.toFixed(2)} s, decode ${s.decodeFps.toFixed(0)} fps, ` +
            `fetched ${(s.bytesFetched / 1024).toFixed(0)} KiB of ${(player.fileSize / 1024).toFixed(0)} KiB`,
    ].join('<br>');
    $('play').textContent = s.playing ? 'Pause' : 'Play';
}

setInterval(() => {
    try {
        drawTimeline();
        drawPlot();
        drawReadouts();
    } catch (error) {
        console.error(error);
    }
}, 200);

player.open().then(() => {
    window.swell.opened = true;
    if (options.fixedKbps !== null) {
        $('auto').checked = false;
        slider.disabled = false;
        const [low, high] = kbpsRange();
        slider.value = String(Math.round(1000 * Math.log(Math.max(low, Math.min(high, options.fixedKbps)) / low) /
                                         Math.log(high / low)));
    }
    updateRateLabel();
}).catch(error => {
    showError(error instanceof Player_Error ? error.message : `The player stopped: ${error.message}`);
    console.error(error);
});
