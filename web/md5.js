// MD5 of a byte array as 32 hex digits: the player reports one per decoded frame, so
// that a test can compare its frames with the native decoder's. A classic script (for
// importScripts in the workers) that is also a CommonJS module (for Node).
(function (root) {
    'use strict';
    const S = [7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21];
    const K = new Uint32Array(64);
    for (let i = 0; i < 64; i++) K[i] = Math.floor(Math.abs(Math.sin(i + 1)) * 4294967296) >>> 0;

    function md5(bytes) {
        const length = bytes.length;
        const padded = new Uint8Array(((length + 8) >>> 6) * 64 + 64);
        padded.set(bytes);
        padded[length] = 0x80;
        const bits = length * 8;
        const view = new DataView(padded.buffer);
        view.setUint32(padded.length - 8, bits >>> 0, true);
        view.setUint32(padded.length - 4, Math.floor(bits / 4294967296), true);
        let a0 = 0x67452301, b0 = 0xefcdab89, c0 = 0x98badcfe, d0 = 0x10325476;
        const m = new Uint32Array(16);
        for (let block = 0; block < padded.length; block += 64) {
            for (let i = 0; i < 16; i++) m[i] = view.getUint32(block + 4 * i, true);
            let a = a0, b = b0, c = c0, d = d0;
            for (let i = 0; i < 64; i++) {
                let f, g;
                if (i < 16) { f = (b & c) | (~b & d); g = i; }
                else if (i < 32) { f = (d & b) | (~d & c); g = (5 * i + 1) & 15; }
                else if (i < 48) { f = b ^ c ^ d; g = (3 * i + 5) & 15; }
                else { f = c ^ (b | ~d); g = (7 * i) & 15; }
                const sum = (a + f + K[i] + m[g]) >>> 0;
                const s = S[(i >>> 4) * 4 + (i & 3)];
                a = d; d = c; c = b;
                b = (b + ((sum << s) | (sum >>> (32 - s)))) >>> 0;
            }
            a0 = (a0 + a) >>> 0; b0 = (b0 + b) >>> 0; c0 = (c0 + c) >>> 0; d0 = (d0 + d) >>> 0;
        }
        let hex = '';
        for (const word of [a0, b0, c0, d0])
            for (let i = 0; i < 4; i++) hex += ((word >>> (8 * i)) & 255).toString(16).padStart(2, '0');
        return hex;
    }

    if (typeof module !== 'undefined' && module.exports) module.exports = { md5 };
    else root.md5 = md5;
})(typeof self !== 'undefined' ? self : this);
