// A tiny ONNX model with the separation model's input and output names and
// shapes, for tests: every stem is a fixed fraction of the input, in both the
// frequency branch and (with other fractions) the time branch, so what comes
// out of the segment loop can be checked exactly. Also loads the stems
// worker's module (its plain segment code) into Node.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const { onnx } = require('onnx-proto');
const { WEB_ROOT } = require('./stub-server');

const WORKER = path.join(WEB_ROOT, 'online', 'js', 'stems', 'demucs-worker.js');

// The worker is an ES module named .js; Node takes it as a data: module.
let workerModule = null;
function importWorker() {
  if (!workerModule) workerModule = import('data:text/javascript;base64,' + fs.readFileSync(WORKER).toString('base64'));
  return workerModule;
}

// Fractions by stem of the frequency branch (they sum to 1: the stems add
// up to the song) and of the time branch (never to be heard).
const FRACTIONS = Object.freeze({ vocals: 0.1, drums: 0.2, bass: 0.3, other: 0.4 });
const TIME_FRACTIONS = Object.freeze({ vocals: 0.9, drums: 0.9, bass: 0.9, other: 0.9 });

function floats(name, dims, values) {
  return { name, dims, dataType: onnx.TensorProto.DataType.FLOAT, rawData: Buffer.from(new Float32Array(values).buffer) };
}
function ints(name, values) {
  return { name, dims: [values.length], dataType: onnx.TensorProto.DataType.INT64, int64Data: values };
}
function valueInfo(name, dims) {
  return { name, type: { tensorType: { elemType: onnx.TensorProto.DataType.FLOAT, shape: { dim: dims.map((d) => ({ dimValue: d })) } } } };
}

async function tinyModel() {
  const { MODEL_IO } = await importWorker();
  const [mix, spec] = MODEL_IO.inputs;
  const time = MODEL_IO.outputs.find((o) => o.kind === 'time');
  const freq = MODEL_IO.outputs.find((o) => o.kind === 'freq');
  const by = (table) => MODEL_IO.tracks.map((t) => table[t]);
  const graph = {
    name: 'tiny-demucs',
    node: [
      { opType: 'Unsqueeze', input: [spec.name, 'axis1'], output: ['spec_u'] },
      { opType: 'Mul', input: ['spec_u', 'freq_fractions'], output: [freq.name] },
      { opType: 'Unsqueeze', input: [mix.name, 'axis1'], output: ['mix_u'] },
      { opType: 'Mul', input: ['mix_u', 'time_fractions'], output: [time.name] },
    ],
    initializer: [
      ints('axis1', [1]),
      floats('freq_fractions', [1, 4, 1, 1, 1], by(FRACTIONS)),
      floats('time_fractions', [1, 4, 1, 1], by(TIME_FRACTIONS)),
    ],
    input: [valueInfo(mix.name, mix.dims), valueInfo(spec.name, spec.dims)],
    output: [valueInfo(time.name, time.dims), valueInfo(freq.name, freq.dims)],
  };
  const model = { irVersion: 8, producerName: 'vantz-tests', opsetImport: [{ domain: '', version: 17 }], graph };
  return Buffer.from(onnx.ModelProto.encode(onnx.ModelProto.fromObject(model)).finish());
}

const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

module.exports = { tinyModel, importWorker, FRACTIONS, TIME_FRACTIONS, sha256 };
