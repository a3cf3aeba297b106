// Runs on the browser's audio thread. Turns the microphone's render blocks (128 frames in most
// browsers) into the host's packets of 240 frames: a 492-byte buffer whose header carries the index
// of its first frame (the sequence number is the worker's, which alone knows what gets sent). The
// frame counter counts every frame captured since the start, so time keeps its true value through
// mute and dropped packets. Also reports the level about 20 times a second for the page's meter.
'use strict';

const FRAMES_PER_PACKET = 240;
const HEADER_BYTES = 12;
const PACKET_BYTES = HEADER_BYTES + 2 * FRAMES_PER_PACKET;
const LEVEL_FRAMES = 2400; // 50 ms at 48 kHz

class QuaverlyCaptureProcessor extends AudioWorkletProcessor {
  constructor() {
    super();
    this.workerPort = null; // the capture worker's end, handed over by the page
    this.running = true;
    this.frameIndex = 0; // frames captured so far
    this.startPacket();
    this.levelPeak = 0;
    this.levelSquares = 0;
    this.levelFrames = 0;
    this.port.onmessage = (event) => {
      const message = event.data;
      if (message && message.type === 'port' && message.port) {
        this.workerPort = message.port;
      } else if (message && message.type === 'stop') {
        this.running = false;
      }
    };
  }

  startPacket() {
    this.packet = new ArrayBuffer(PACKET_BYTES);
    this.view = new DataView(this.packet);
    this.view.setBigUint64(4, BigInt(this.frameIndex), true);
    this.filled = 0;
  }

  process(inputs) {
    if (!this.running) return false;
    const input = inputs[0];
    const channel = input && input.length > 0 ? input[0] : null;
    // A source that has nothing to give yet arrives as an input without channels: that is silence
    // of one render block, and time still passes.
    const frames = channel ? channel.length : 128;
    for (let i = 0; i < frames; ++i) {
      let sample = channel ? channel[i] : 0;
      if (!(sample === sample)) sample = 0; // NaN
      const magnitude = sample < 0 ? -sample : sample;
      if (magnitude > this.levelPeak) this.levelPeak = magnitude;
      this.levelSquares += sample * sample;

      let value = Math.round(sample * 32767);
      if (value > 32767) value = 32767;
      else if (value < -32768) value = -32768;
      this.view.setInt16(HEADER_BYTES + 2 * this.filled, value, true);
      ++this.filled;
      ++this.frameIndex;
      if (this.filled === FRAMES_PER_PACKET) {
        if (this.workerPort) this.workerPort.postMessage(this.packet, [this.packet]);
        this.startPacket();
      }
    }
    this.levelFrames += frames;
    if (this.levelFrames >= LEVEL_FRAMES) {
      this.port.postMessage({
        type: 'level',
        peak: Math.min(1, this.levelPeak),
        rms: Math.sqrt(this.levelSquares / this.levelFrames),
        frameIndex: this.frameIndex,
      });
      this.levelPeak = 0;
      this.levelSquares = 0;
      this.levelFrames = 0;
    }
    return true;
  }
}

registerProcessor('quaverly-capture', QuaverlyCaptureProcessor);
