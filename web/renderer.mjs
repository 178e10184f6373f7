// Draws YUV frames on a canvas with WebGL: three one-byte textures, converted to RGB
// in the fragment shader with BT.709 (720 lines and up) or BT.601 (below), from
// limited or full range. Both chroma layouts: the chroma textures cover the picture.

const VERTEX = `
attribute vec2 position;
varying vec2 coord;
void main() {
    coord = vec2(position.x * 0.5 + 0.5, 0.5 - position.y * 0.5);
    gl_Position = vec4(position, 0.0, 1.0);
}`;

const FRAGMENT = `
precision mediump float;
uniform sampler2D planeY, planeU, planeV;
uniform mat3 toRgb;
uniform vec3 offset;
varying vec2 coord;
void main() {
    vec3 yuv = vec3(texture2D(planeY, coord).r, texture2D(planeU, coord).r, texture2D(planeV, coord).r);
    gl_FragColor = vec4(clamp(toRgb * (yuv - offset), 0.0, 1.0), 1.0);
}`;

// Columns of the YUV-to-RGB matrix (GLSL is column-major) for luma coefficients kr, kb.
function matrix(kr, kb, fullRange) {
    const kg = 1 - kr - kb;
    const ys = fullRange ? 1 : 255 / 219, cs = fullRange ? 1 : 255 / 224;
    const rv = 2 * (1 - kr), bu = 2 * (1 - kb);
    const gu = -bu * kb / kg, gv = -rv * kr / kg;
    return new Float32Array([ys, ys, ys, 0, gu * cs, bu * cs, rv * cs, gv * cs, 0]);
}

export class Renderer {
    constructor(canvas) {
        const gl = canvas.getContext('webgl', { preserveDrawingBuffer: true, antialias: false });
        if (!gl) throw new Error('This browser cannot draw the video: WebGL is not available.');
        this.canvas = canvas;
        this.gl = gl;
        const shader = (type, source) => {
            const s = gl.createShader(type);
            gl.shaderSource(s, source);
            gl.compileShader(s);
            if (!gl.getShaderParameter(s, gl.COMPILE_STATUS)) throw new Error(gl.getShaderInfoLog(s));
            return s;
        };
        const program = gl.createProgram();
        gl.attachShader(program, shader(gl.VERTEX_SHADER, VERTEX));
        gl.attachShader(program, shader(gl.FRAGMENT_SHADER, FRAGMENT));
        gl.linkProgram(program);
        gl.useProgram(program);
        this.program = program;
        gl.bindBuffer(gl.ARRAY_BUFFER, gl.createBuffer());
        gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW);
        const position = gl.getAttribLocation(program, 'position');
        gl.enableVertexAttribArray(position);
        gl.vertexAttribPointer(position, 2, gl.FLOAT, false, 0, 0);
        gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
        this.textures = ['planeY', 'planeU', 'planeV'].map((name, unit) => {
            const texture = gl.createTexture();
            gl.activeTexture(gl.TEXTURE0 + unit);
            gl.bindTexture(gl.TEXTURE_2D, texture);
            for (const [key, value] of [[gl.TEXTURE_MIN_FILTER, gl.LINEAR], [gl.TEXTURE_MAG_FILTER, gl.LINEAR],
                                        [gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE], [gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE]])
                gl.texParameteri(gl.TEXTURE_2D, key, value);
            gl.uniform1i(gl.getUniformLocation(program, name), unit);
            return texture;
        });
    }

    // Picture size, layout (0 4:2:0, 1 4:2:2) and colour: set once per stream.
    configure({ width, height, layout, fullRange }) {
        const gl = this.gl;
        this.width = width;
        this.height = height;
        this.chromaWidth = (width + 1) >> 1;
        this.chromaHeight = layout === 1 ? height : (height + 1) >> 1;
        this.canvas.width = width;
        this.canvas.height = height;
        gl.viewport(0, 0, width, height);
        this.colour = height >= 720 ? 'BT.709' : 'BT.601';
        const m = height >= 720 ? matrix(0.2126, 0.0722, fullRange) : matrix(0.299, 0.114, fullRange);
        gl.uniformMatrix3fv(gl.getUniformLocation(this.program, 'toRgb'), false, m);
        gl.uniform3fv(gl.getUniformLocation(this.program, 'offset'),
                      fullRange ? [0, 128 / 255, 128 / 255] : [16 / 255, 128 / 255, 128 / 255]);
    }

    // One frame: Y, then U, then V, as the decoder gives them.
    draw(frame) {
        const gl = this.gl;
        const sizes = [[this.width, this.height], [this.chromaWidth, this.chromaHeight],
                       [this.chromaWidth, this.chromaHeight]];
        let at = 0;
        sizes.forEach(([w, h], unit) => {
            gl.activeTexture(gl.TEXTURE0 + unit);
            gl.bindTexture(gl.TEXTURE_2D, this.textures[unit]);
            gl.texImage2D(gl.TEXTURE_2D, 0, gl.LUMINANCE, w, h, 0, gl.LUMINANCE, gl.UNSIGNED_BYTE,
                          frame.subarray(at, at + w * h));
            at += w * h;
        });
        gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
    }
}
