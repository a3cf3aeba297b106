// The singer's connection to the computer. It lives in a worker so that neither the page's
// rendering nor its timers stand between the microphone and the network: the audio worklet hands
// finished packets straight to this worker over a MessagePort, and the page only steers (connect,
// mute, gain, player buttons, leave) and reads counts.
//
// Page -> worker: {type:"connect",code,name} {type:"audioPort",port} {type:"muted",muted,tell}
//                 {type:"send",message} {type:"leave"} {type:"close"}
// Worker -> page: {type:"open"} {type:"host",message} {type:"stats",...} {type:"problem",text}
//                 {type:"closed",code,reason,opened}
'use strict';

const FRAMES_PER_PACKET = 240;
const PACKET_BYTES = 12 + 2 * FRAMES_PER_PACKET;
const PACKET_MS = 5;
// Hand packets to the socket only while it holds less than this much (100 ms of audio), and drop
// our own oldest packets once the socket and our queue together hold more than 200 ms: a singer
// heard late is worse than a short hole.
const SEND_BELOW_BYTES = 20 * PACKET_BYTES;
const BACKLOG_LIMIT_BYTES = 40 * PACKET_BYTES;
const STATS_INTERVAL_MS = 250;
const LEAVE_GRACE_MS = 3000;

let socket = null;
let opened = false;
let finished = false; // the computer said "refused" or "ended", or we closed
let macKey = null; // Promise of the HMAC key derived from the code
let singerName = '';
let proofSent = false;
let ready = false;
let muted = true;
let leaveTimer = 0;
let statsTimer = 0;

let audioPort = null;
let queue = [];
let nextSequence = 0;
let lastSequence = null;
let packetsSent = 0;
let packetsDropped = 0;
let frameIndex = 0;

const encoder = new TextEncoder();

function deriveMacKey(code) {
  return crypto.subtle
    .importKey('raw', encoder.encode(code), 'HKDF', false, ['deriveKey'])
    .then((ikm) =>
      crypto.subtle.deriveKey(
        {
          name: 'HKDF',
          hash: 'SHA-256',
          salt: encoder.encode('quaverly-web-v1'),
          info: encoder.encode('singer proof'),
        },
        ikm,
        { name: 'HMAC', hash: 'SHA-256', length: 256 },
        false,
        ['sign'],
      ),
    );
}

function decodeBase64(text) {
  if (typeof text !== 'string') return null;
  let binary;
  try {
    binary = atob(text);
  } catch (_) {
    return null;
  }
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; ++i) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function encodeBase64(bytes) {
  let binary = '';
  for (let i = 0; i < bytes.length; ++i) binary += String.fromCharCode(bytes[i]);
  return btoa(binary);
}

function post(message) {
  self.postMessage(message);
}

function problem(text) {
  post({ type: 'problem', text });
}

function sendText(message) {
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
}

async function answerChallenge(message) {
  if (proofSent) return;
  const nonce = decodeBase64(message.nonce);
  if (!nonce || nonce.length !== 32) {
    problem('The computer sent something this page does not understand. Reload the page and try again.');
    closeSocket();
    return;
  }
  proofSent = true;
  try {
    const key = await macKey;
    const mac = new Uint8Array(await crypto.subtle.sign('HMAC', key, nonce));
    sendText({ kind: 'proof', name: singerName, mac: encodeBase64(mac) });
  } catch (error) {
    problem('This browser could not prove the room code. Try another browser.');
    closeSocket();
  }
}

function onSocketMessage(event) {
  if (typeof event.data !== 'string') return; // the computer sends no binary to the page
  let message;
  try {
    message = JSON.parse(event.data);
  } catch (_) {
    return;
  }
  if (!message || typeof message !== 'object' || typeof message.kind !== 'string') return;
  switch (message.kind) {
    case 'challenge':
      answerChallenge(message);
      return;
    case 'status':
      ready = message.ready === true;
      if (!ready) dropQueue();
      break;
    case 'refused':
    case 'ended':
      finished = true;
      ready = false;
      queue = [];
      break;
    default:
      return;
  }
  post({ type: 'host', message });
}

function connect(code, name) {
  if (socket) return;
  singerName = name;
  macKey = deriveMacKey(code);
  macKey.catch(() => {}); // reported when the challenge needs it
  try {
    socket = new WebSocket('wss://' + self.location.host + '/singer');
  } catch (error) {
    post({ type: 'closed', code: 0, reason: String(error), opened: false });
    return;
  }
  socket.binaryType = 'arraybuffer';
  socket.onopen = () => {
    opened = true;
    post({ type: 'open' });
  };
  socket.onmessage = onSocketMessage;
  socket.onclose = (event) => {
    ready = false;
    queue = [];
    clearTimeout(leaveTimer);
    sendStats();
    clearInterval(statsTimer);
    post({ type: 'closed', code: event.code, reason: event.reason, opened });
    socket = null;
  };
  statsTimer = setInterval(sendStats, STATS_INTERVAL_MS);
}

function closeSocket() {
  finished = true;
  if (socket && socket.readyState <= WebSocket.OPEN) socket.close(1000);
}

// Hands queued packets to the socket while it is not backed up, then drops the oldest of what is
// left if the backlog has grown past what a singer can afford to be late by.
function flush() {
  if (!socket || socket.readyState !== WebSocket.OPEN) return;
  while (queue.length > 0 && socket.bufferedAmount < SEND_BELOW_BYTES) {
    const packet = queue.shift();
    socket.send(packet);
    lastSequence = new DataView(packet).getUint32(0, true);
    ++packetsSent;
  }
  while (queue.length > 0 && socket.bufferedAmount + queue.length * PACKET_BYTES > BACKLOG_LIMIT_BYTES) {
    queue.shift();
    ++packetsDropped;
  }
}

function dropQueue() {
  packetsDropped += queue.length;
  queue = [];
}

function onPacket(event) {
  const packet = event.data;
  if (!(packet instanceof ArrayBuffer) || packet.byteLength !== PACKET_BYTES) return;
  const view = new DataView(packet);
  frameIndex = Number(view.getBigUint64(4, true)) + FRAMES_PER_PACKET;
  // While muted (or not yet admitted) nothing is sent, and no sequence number is used: the frame
  // index alone tells the computer how much time went by.
  if (ready && !muted && !finished && socket && socket.readyState === WebSocket.OPEN) {
    view.setUint32(0, nextSequence, true);
    nextSequence = (nextSequence + 1) >>> 0;
    queue.push(packet);
  }
  flush();
}

function sendStats() {
  post({
    type: 'stats',
    packetsQueued: queue.length,
    packetsSent,
    packetsDropped,
    droppedMs: packetsDropped * PACKET_MS,
    lastSequence,
    frameIndex,
    bufferedAmount: socket ? socket.bufferedAmount : 0,
  });
}

self.onmessage = (event) => {
  const message = event.data;
  if (!message || typeof message !== 'object') return;
  switch (message.type) {
    case 'connect':
      connect(String(message.code), String(message.name));
      break;
    case 'audioPort':
      if (audioPort) audioPort.close();
      audioPort = message.port;
      audioPort.onmessage = onPacket;
      break;
    case 'muted':
      // What is queued was sung before the mute and still goes out.
      muted = message.muted === true;
      if (message.tell) sendText({ kind: 'mute', muted });
      break;
    case 'send':
      if (message.message && typeof message.message === 'object') sendText(message.message);
      break;
    case 'leave':
      muted = true;
      queue = [];
      sendText({ kind: 'leave' });
      // The computer answers "ended" and closes; if it does not, close anyway.
      clearTimeout(leaveTimer);
      leaveTimer = setTimeout(closeSocket, LEAVE_GRACE_MS);
      break;
    case 'close':
      closeSocket();
      break;
    default:
      break;
  }
};
