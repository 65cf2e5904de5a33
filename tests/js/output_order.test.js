'use strict';
// Writes that are not awaited: each writeAsync is its own pool work item, and a write() made after
// them goes behind them too, yet the device plays them in the order of the calls.
// More pool threads than usual, so that many execute steps race for the queue at once.
process.env.UV_THREADPOOL_SIZE = '8';

const test = require('node:test');
const assert = require('node:assert/strict');
const { useOutputWorld, readSink } = require('./output_world');

const world = useOutputWorld();
const { addonPath } = require('./helpers/addon');
const { KelvraOutputBridge } = require(addonPath);

const PERIOD = world.periodFrames;

function float32Buffer(values) {
  return Buffer.from(Float32Array.from(values).buffer);
}
// Chunk k holds only the value k + 1, so the recording tells the order of the chunks.
function chunkOf(k, length) {
  return new Array(length).fill(k + 1);
}
// The chunk numbers in the order played: one entry per run of equal samples, silence left out.
function playedOrder(file) {
  const order = [];
  for (const s of readSink(file)) {
    if (s !== 0 && s !== order[order.length - 1]) order.push(s);
  }
  return order;
}

test('unawaited writeAsync calls and a write() behind them play in call order', async () => {
  const CHUNKS = 24;
  const bridge = new KelvraOutputBridge({ device: 'Out Mono Sink', format: 'float32' });
  // A round in which the paced device underran (a loaded machine) discards audio and proves
  // nothing: it is run again, a bounded number of times.
  let rounds = 0;
  for (let attempt = 0; rounds < 4; attempt++) {
    assert.ok(attempt < 12, `only ${rounds} of 4 rounds ran without an underrun`);
    const pending = [];
    for (let k = 0; k < CHUNKS - 1; k++) pending.push(bridge.writeAsync(float32Buffer(chunkOf(k, PERIOD / 4 + k))));
    bridge.write(float32Buffer(chunkOf(CHUNKS - 1, PERIOD / 4)));
    const settled = await Promise.allSettled(pending);
    bridge.drain();
    const clean = bridge.isPlaying;
    bridge.stop(); // the next round's first write opens the device again, with a fresh recording
    if (!clean) continue;
    assert.deepEqual(settled.map((r) => r.status), new Array(CHUNKS - 1).fill('fulfilled'));
    const expected = Array.from({ length: CHUNKS }, (_, k) => k + 1);
    assert.deepEqual(playedOrder(world.sinks.mono), expected, `round ${rounds}`);
    rounds++;
  }
});
