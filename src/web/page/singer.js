// The singer page: joins the computer's room with the code from the link, captures the microphone
// and shows what the computer says. The connection itself lives in capture-worker.js, and the
// audio goes from capture-worklet.js to the worker without passing through this thread.
'use strict';

(() => {
  const NAME_KEY = 'quaverly.singerName';
  const NAME_MAX = 40;
  const GAIN_SEND_INTERVAL_MS = 250;
  const GAIN_HOLD_MS = 1000; // after the singer touches the slider, the computer's value waits
  const DROP_NOTICE_MS = 4000;
  const BACKGROUND_NOTICE_AFTER_RETURN_MS = 5000;
  const FADE_MS = 600;

  const TEXT = {
    connecting: 'Connecting to the computer…',
    noCode: 'This link has no room code. Scan the QR code shown on the computer again.',
    background: 'Capture stopped while this page is in the background. Come back to keep singing.',
    unreachable:
      "Couldn't reach the computer. Make sure this phone is on the same Wi-Fi as the computer, then try again.",
    lost: 'The connection to the computer was lost.',
    left: 'You left the room.',
    noMicApi: "This browser can't use the microphone on this page. Try Chrome, Safari or Firefox.",
    noWorklet: "This browser can't record audio the way the computer needs. Try a newer browser.",
    micBlocked:
      "The microphone is blocked. Allow it for this page in your browser's settings, then tap Start microphone again.",
    micMissing: 'No microphone was found on this phone.',
    micBusy: 'The microphone is in use by another app. Close it, then tap Start microphone again.',
    micFailed: "The microphone couldn't start. Tap Start microphone to try again.",
    micEnded: 'The microphone stopped. Tap Start microphone to use it again.',
    badRate: (rate) =>
      `This browser records at ${rate} Hz, but the computer needs 48000 Hz, so it can't sing here. Try another browser.`,
    drops: (ms) => `Network too slow: dropped ${ms} ms of your voice`,
    refused: {
      wrongCode: "The code in this link isn't right. Scan the QR code shown on the computer again.",
      expiredCode: 'This code has expired. Scan the QR code shown on the computer again.',
      full: 'All microphones are taken right now. Try again in a moment.',
      origin: "The computer didn't accept this page. Open the link from the QR code again.",
      protocol: "The computer and this page didn't understand each other. Reload the page and try again.",
      timeout: 'Joining took too long. Try again.',
      busy: 'The computer is busy right now. Try again in a moment.',
      other: "The computer didn't let this phone join. Try again.",
    },
  };
  const CODE_REASONS = new Set(['wrongCode', 'expiredCode']);

  const $ = (id) => document.getElementById(id);
  const ui = {
    notice: $('notice'),
    startView: $('startView'),
    noCode: $('noCode'),
    name: $('name'),
    join: $('join'),
    connectingView: $('connectingView'),
    status: $('status'),
    roomView: $('roomView'),
    slot: $('slot'),
    mic: $('mic'),
    level: $('level'),
    boost: $('boost'),
    boostValue: $('boostValue'),
    nowPlaying: $('nowPlaying'),
    previous: $('previous'),
    playPause: $('playPause'),
    next: $('next'),
    controlError: $('controlError'),
    leave: $('leave'),
    refusedView: $('refusedView'),
    refused: $('refused'),
    retry: $('retry'),
    endedView: $('endedView'),
    ended: $('ended'),
    rejoin: $('rejoin'),
  };

  // What the tests read (window.quaverlyPage): a read-only view of these fields.
  const page = {
    state: 'start',
    ready: false,
    muted: true,
    micStarted: false,
    sampleRate: null,
    packetsQueued: 0,
    packetsSent: 0,
    packetsDropped: 0,
    lastSequence: null,
    frameIndex: 0,
    bufferedAmount: 0,
    wakeLock: false,
  };
  const hooks = {};
  for (const key of Object.keys(page)) {
    Object.defineProperty(hooks, key, { enumerable: true, get: () => page[key] });
  }
  Object.freeze(hooks);
  Object.defineProperty(window, 'quaverlyPage', { value: hooks, enumerable: true });

  let code = '';
  let singerName = '';
  let worker = null;
  let session = null; // one per connection attempt
  let audio = null; // {context, stream, source, node}
  let startingAudio = false;
  let micUnusable = false;
  let wakeLock = null;
  let gain = { timer: 0, lastSentAt: -Infinity, lastValue: null, touchedAt: -Infinity };

  // ---- the code from the link ----------------------------------------------------------------

  // Upper case, only 0-9 and A-Z, O read as 0, I and L as 1: the same as the computer does.
  function canonicalCode(text) {
    return text
      .replace(/[a-z]/g, (c) => c.toUpperCase())
      .replace(/[^0-9A-Z]/g, '')
      .replace(/O/g, '0')
      .replace(/[IL]/g, '1');
  }

  function readCode() {
    let raw = location.hash.replace(/^#/, '');
    try {
      raw = decodeURIComponent(raw);
    } catch (_) {
      // A stray "%" in a hand-typed link: use the text as it is.
    }
    return canonicalCode(raw);
  }

  // ---- notices: background, errors and drops share one line, most important first -----------

  const NOTICE_ORDER = ['background', 'error', 'drops'];
  const notices = new Map(); // key -> {text, timer}
  let fadeTimer = 0;

  function showNotice(key, text, ms) {
    const old = notices.get(key);
    if (old) clearTimeout(old.timer);
    const entry = { text, timer: 0 };
    if (ms) entry.timer = setTimeout(() => clearNotice(key), ms);
    notices.set(key, entry);
    renderNotice();
  }

  function clearNotice(key, afterMs) {
    const entry = notices.get(key);
    if (!entry) return;
    clearTimeout(entry.timer);
    if (afterMs) {
      entry.timer = setTimeout(() => clearNotice(key), afterMs);
      return;
    }
    notices.delete(key);
    if (key === 'drops') dropsShownMs = 0;
    renderNotice();
  }

  function renderNotice() {
    const key = NOTICE_ORDER.find((k) => notices.has(k));
    clearTimeout(fadeTimer);
    if (key) {
      ui.notice.textContent = notices.get(key).text;
      ui.notice.dataset.kind = key;
      ui.notice.classList.remove('fading');
      ui.notice.hidden = false;
    } else if (!ui.notice.hidden) {
      ui.notice.classList.add('fading');
      fadeTimer = setTimeout(() => {
        ui.notice.hidden = true;
        ui.notice.classList.remove('fading');
        ui.notice.textContent = '';
        delete ui.notice.dataset.kind;
      }, FADE_MS);
    }
  }

  let dropsShownMs = 0;
  function noteDrops(newDrops) {
    dropsShownMs += newDrops * 5;
    showNotice('drops', TEXT.drops(dropsShownMs), DROP_NOTICE_MS);
  }

  // ---- states ---------------------------------------------------------------------------------

  function setState(state) {
    page.state = state;
    document.body.dataset.state = state;
    ui.startView.hidden = state !== 'start';
    ui.connectingView.hidden = state !== 'connecting';
    ui.roomView.hidden = state !== 'room';
    ui.refusedView.hidden = state !== 'refused';
    ui.endedView.hidden = state !== 'ended';
  }

  function setStatus(text) {
    ui.status.textContent = text;
  }

  function renderStart() {
    ui.noCode.hidden = code !== '';
    ui.join.disabled = code === '' || ui.name.value.trim() === '';
  }

  function showRefused(reason, message) {
    finishSession();
    const text = (typeof message === 'string' && message.trim()) || TEXT.refused[reason] || TEXT.refused.other;
    ui.refused.textContent = text;
    ui.refused.dataset.reason = reason || '';
    ui.retry.hidden = CODE_REASONS.has(reason);
    setState('refused');
  }

  function showEnded(message) {
    finishSession();
    ui.ended.textContent = (typeof message === 'string' && message.trim()) || TEXT.left;
    setState('ended');
  }

  // ---- joining --------------------------------------------------------------------------------

  function loadName() {
    try {
      return (localStorage.getItem(NAME_KEY) || '').slice(0, NAME_MAX);
    } catch (_) {
      return '';
    }
  }

  function saveName(name) {
    try {
      localStorage.setItem(NAME_KEY, name);
    } catch (_) {
      // Private browsing may refuse storage; the name is only a convenience.
    }
  }

  function join() {
    const name = ui.name.value.trim().slice(0, NAME_MAX);
    if (!code || !name) {
      renderStart();
      return;
    }
    singerName = name;
    saveName(name);
    connect();
  }

  function connect() {
    finishSession();
    if (!code) {
      setState('start');
      renderStart();
      return;
    }
    clearNotice('error');
    micUnusable = false;
    session = { gotStatus: false, everReady: false, outcome: null, leaving: false, hostMuted: null };
    page.ready = false;
    page.muted = true;
    resetCounts();
    resetRoom();
    setStatus(TEXT.connecting);
    setState('connecting');

    const thisSession = session;
    worker = new Worker('capture-worker.js');
    worker.onmessage = (event) => {
      if (session === thisSession) onWorkerMessage(event.data);
    };
    worker.onerror = (event) => {
      event.preventDefault();
      if (session === thisSession && !session.outcome) {
        showRefused(null, TEXT.unreachable);
      }
    };
    worker.postMessage({ type: 'connect', code, name: singerName });
  }

  // Ends the current connection attempt's worker and audio; the page's state is the caller's.
  function finishSession() {
    stopAudio();
    if (worker) {
      worker.postMessage({ type: 'close' });
      worker.terminate();
      worker = null;
    }
    if (session && !session.outcome) session.outcome = 'finished';
    session = null;
    page.ready = false;
    clearTimeout(gain.timer);
    gain.timer = 0;
  }

  function leave() {
    if (!session || session.outcome) return;
    session.leaving = true;
    stopAudio();
    setStatus('Leaving…');
    worker.postMessage({ type: 'leave' });
  }

  function resetCounts() {
    page.packetsQueued = 0;
    page.packetsSent = 0;
    page.packetsDropped = 0;
    page.lastSequence = null;
    page.frameIndex = 0;
    page.bufferedAmount = 0;
    dropsShownMs = 0;
    clearNotice('drops');
  }

  function resetRoom() {
    ui.slot.textContent = '';
    renderMic();
    setLevel(0);
    setBoost(0);
    gain = { timer: 0, lastSentAt: -Infinity, lastValue: null, touchedAt: -Infinity };
    renderPlayback(null, false);
    showControlError(null);
  }

  // ---- messages from the worker ---------------------------------------------------------------

  function onWorkerMessage(message) {
    if (!message || typeof message !== 'object') return;
    switch (message.type) {
      case 'host':
        onHostMessage(message.message);
        break;
      case 'stats':
        onStats(message);
        break;
      case 'problem':
        showNotice('error', message.text);
        break;
      case 'closed':
        onClosed(message);
        break;
      default:
        break;
    }
  }

  function onHostMessage(message) {
    switch (message.kind) {
      case 'status':
        onStatus(message);
        break;
      case 'refused':
        session.outcome = 'refused';
        showRefused(message.reason, message.message);
        break;
      case 'ended':
        session.outcome = 'ended';
        showEnded(message.message);
        break;
      default:
        break;
    }
  }

  function onStatus(status) {
    session.gotStatus = true;
    page.ready = status.ready === true;
    if (typeof status.message === 'string') setStatus(status.message);
    if (page.ready && !session.everReady) {
      session.everReady = true;
      if (!session.leaving) setState('room');
    }

    if (typeof status.muted === 'boolean') {
      // Follow the computer when it changes the mute on its own; a status that merely has not
      // seen our latest mute yet repeats the previous value and is ignored.
      if (session.hostMuted !== null && status.muted !== session.hostMuted && audio && !session.leaving) {
        setMuted(status.muted, false);
      }
      session.hostMuted = status.muted;
    }

    ui.slot.textContent =
      typeof status.slot === 'number' && Number.isInteger(status.slot) && status.slot >= 0
        ? `Microphone ${status.slot + 1}`
        : 'Waiting for a free microphone';

    if (typeof status.gainDB === 'number' && Number.isFinite(status.gainDB)) {
      gain.lastValue = status.gainDB;
      if (performance.now() - gain.touchedAt > GAIN_HOLD_MS && !gain.timer) setBoost(status.gainDB);
    }

    renderPlayback(status.playback, status.controls === true);
    showControlError(typeof status.controlError === 'string' ? status.controlError : null);
    renderMic();
  }

  function onStats(stats) {
    const newDrops = stats.packetsDropped - page.packetsDropped;
    page.packetsQueued = stats.packetsQueued;
    page.packetsSent = stats.packetsSent;
    page.packetsDropped = stats.packetsDropped;
    page.lastSequence = stats.lastSequence;
    page.frameIndex = stats.frameIndex;
    page.bufferedAmount = stats.bufferedAmount;
    if (newDrops > 0) noteDrops(newDrops);
  }

  function onClosed(info) {
    if (session.outcome) return;
    if (session.leaving) showEnded(TEXT.left);
    else if (session.everReady) showEnded(TEXT.lost);
    else showRefused(null, info.opened ? TEXT.lost : TEXT.unreachable);
  }

  // ---- the room's controls --------------------------------------------------------------------

  function renderMic() {
    const mic = ui.mic;
    if (startingAudio) {
      mic.dataset.mode = 'start';
      mic.textContent = 'Starting…';
      mic.disabled = true;
    } else if (!audio) {
      mic.dataset.mode = 'start';
      mic.textContent = micUnusable ? 'Microphone unavailable' : 'Start microphone';
      mic.disabled = micUnusable;
    } else {
      mic.dataset.mode = page.muted ? 'muted' : 'live';
      mic.textContent = page.muted ? 'Unmute' : 'Mute';
      mic.disabled = false;
    }
    mic.setAttribute('aria-pressed', audio && !page.muted ? 'true' : 'false');
    ui.level.classList.toggle('muted', !audio || page.muted);
  }

  function setMuted(muted, tell) {
    page.muted = muted;
    if (worker) worker.postMessage({ type: 'muted', muted, tell });
    renderMic();
  }

  function onMicClick() {
    if (!session || session.outcome) return;
    if (!audio) {
      startAudio();
      return;
    }
    if (audio.context.state !== 'running') audio.context.resume().catch(() => {});
    setMuted(!page.muted, true);
  }

  function micErrorText(error) {
    switch (error && error.name) {
      case 'NotAllowedError':
      case 'SecurityError':
        return TEXT.micBlocked;
      case 'NotFoundError':
      case 'OverconstrainedError':
        return TEXT.micMissing;
      case 'NotReadableError':
      case 'AbortError':
        return TEXT.micBusy;
      default:
        return TEXT.micFailed;
    }
  }

  async function startAudio() {
    if (startingAudio || audio) return;
    clearNotice('error');
    if (!navigator.mediaDevices || !navigator.mediaDevices.getUserMedia) {
      micUnusable = true;
      showNotice('error', TEXT.noMicApi);
      renderMic();
      return;
    }
    if (typeof AudioWorkletNode === 'undefined') {
      micUnusable = true;
      showNotice('error', TEXT.noWorklet);
      renderMic();
      return;
    }
    const thisSession = session;
    const parts = { context: null, stream: null, source: null, node: null };
    startingAudio = true;
    renderMic();
    try {
      // Made inside the tap, before any wait, so that the browser lets it run.
      parts.context = new AudioContext({ sampleRate: 48000, latencyHint: 'interactive' });
      if (parts.context.sampleRate !== 48000) {
        micUnusable = true;
        throw Object.assign(new Error('rate'), { pageText: TEXT.badRate(parts.context.sampleRate) });
      }
      parts.context.resume().catch(() => {});
      parts.stream = await navigator.mediaDevices.getUserMedia({
        audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false },
        video: false,
      });
      if (session !== thisSession || thisSession.outcome || thisSession.leaving) throw new Error('gone');
      await parts.context.audioWorklet.addModule('capture-worklet.js');
      if (session !== thisSession || thisSession.outcome || thisSession.leaving) throw new Error('gone');

      parts.source = parts.context.createMediaStreamSource(parts.stream);
      parts.node = new AudioWorkletNode(parts.context, 'quaverly-capture', {
        numberOfInputs: 1,
        numberOfOutputs: 0,
        channelCount: 1,
        channelCountMode: 'explicit',
        channelInterpretation: 'speakers',
      });
      parts.node.port.onmessage = (event) => onWorkletMessage(event.data);
      const channel = new MessageChannel();
      parts.node.port.postMessage({ type: 'port', port: channel.port1 }, [channel.port1]);
      worker.postMessage({ type: 'audioPort', port: channel.port2 }, [channel.port2]);
      parts.source.connect(parts.node);
      for (const track of parts.stream.getAudioTracks()) {
        track.addEventListener('ended', () => {
          if (audio && audio.stream === parts.stream) {
            setMuted(true, true);
            stopAudio();
            showNotice('error', TEXT.micEnded);
          }
        });
      }

      audio = parts;
      page.micStarted = true;
      page.sampleRate = parts.context.sampleRate;
      startingAudio = false;
      setMuted(false, true);
      requestWakeLock();
    } catch (error) {
      startingAudio = false;
      releaseAudio(parts);
      if (error && error.message === 'gone') return;
      showNotice('error', (error && error.pageText) || micErrorText(error));
      if (!(error && error.pageText)) console.warn('Microphone did not start:', error);
    } finally {
      renderMic();
    }
  }

  function releaseAudio(parts) {
    if (parts.node) {
      parts.node.port.postMessage({ type: 'stop' });
      parts.node.port.onmessage = null;
    }
    if (parts.source) parts.source.disconnect();
    if (parts.stream) for (const track of parts.stream.getTracks()) track.stop();
    if (parts.context && parts.context.state !== 'closed') parts.context.close().catch(() => {});
  }

  function stopAudio() {
    if (audio) {
      releaseAudio(audio);
      audio = null;
    }
    page.micStarted = false;
    page.sampleRate = null;
    page.muted = true;
    setLevel(0);
    releaseWakeLock();
    renderMic();
  }

  function onWorkletMessage(message) {
    if (!message || message.type !== 'level') return;
    // -60 dBFS at the left end, full scale at the right.
    const db = message.peak > 0 ? 20 * Math.log10(message.peak) : -Infinity;
    setLevel(Math.max(0, Math.min(1, (db + 60) / 60)));
  }

  function setLevel(fraction) {
    ui.level.style.setProperty('--level', fraction.toFixed(3));
    ui.level.setAttribute('aria-valuenow', String(Math.round(fraction * 100)));
  }

  function setBoost(db) {
    const clamped = Math.max(0, Math.min(24, Math.round(db)));
    ui.boost.value = String(clamped);
    showBoostValue(clamped);
  }

  function showBoostValue(db) {
    ui.boostValue.textContent = db > 0 ? `+${db} dB` : '0 dB';
  }

  function sendGain(db) {
    if (!worker || !session || session.outcome) return;
    gain.lastSentAt = performance.now();
    if (db === gain.lastValue) return;
    gain.lastValue = db;
    worker.postMessage({ type: 'send', message: { kind: 'gain', db } });
  }

  // While dragging, at most one gain message every 250 ms (the last value always goes out); on
  // release, at once.
  function onBoost(released) {
    const db = Number(ui.boost.value);
    showBoostValue(db);
    gain.touchedAt = performance.now();
    if (released) {
      clearTimeout(gain.timer);
      gain.timer = 0;
      sendGain(db);
      return;
    }
    const wait = gain.lastSentAt + GAIN_SEND_INTERVAL_MS - performance.now();
    if (wait <= 0 && !gain.timer) {
      sendGain(db);
    } else if (!gain.timer) {
      gain.timer = setTimeout(() => {
        gain.timer = 0;
        sendGain(Number(ui.boost.value));
      }, Math.max(0, wait));
    }
  }

  function renderPlayback(playback, controls) {
    const title = playback && typeof playback.title === 'string' ? playback.title.trim() : '';
    const artist = playback && typeof playback.artist === 'string' ? playback.artist.trim() : '';
    const playing = !!(playback && playback.isPlaying === true);
    ui.nowPlaying.textContent = '';
    if (title || artist) {
      ui.nowPlaying.append(title && artist ? `${title} — ${artist}` : title || artist);
      const state = document.createElement('span');
      state.className = 'state';
      state.textContent = playing ? 'Playing' : 'Paused';
      ui.nowPlaying.append(state);
    } else {
      ui.nowPlaying.append('Nothing playing');
    }
    ui.playPause.classList.toggle('playing', playing);
    ui.playPause.setAttribute('aria-label', playing ? 'Pause' : 'Play');
    for (const button of [ui.previous, ui.playPause, ui.next]) button.disabled = !controls;
  }

  function showControlError(text) {
    ui.controlError.textContent = text || '';
    ui.controlError.hidden = !text;
  }

  function sendPlayback(action) {
    if (!worker || !session || session.outcome) return;
    worker.postMessage({ type: 'send', message: { kind: 'playback', action } });
  }

  // ---- screen and background ------------------------------------------------------------------

  async function requestWakeLock() {
    if (!audio || document.hidden || wakeLock || !('wakeLock' in navigator)) return;
    try {
      const lock = await navigator.wakeLock.request('screen');
      if (!audio) {
        lock.release().catch(() => {});
        return;
      }
      wakeLock = lock;
      page.wakeLock = true;
      lock.addEventListener('release', () => {
        if (wakeLock === lock) {
          wakeLock = null;
          page.wakeLock = false;
        }
      });
    } catch (_) {
      // Battery saver or the browser said no: singing still works, the screen may dim.
    }
  }

  function releaseWakeLock() {
    if (wakeLock) {
      wakeLock.release().catch(() => {});
      wakeLock = null;
    }
    page.wakeLock = false;
  }

  function onVisibilityChange() {
    if (document.hidden) {
      if (audio) showNotice('background', TEXT.background);
      return;
    }
    if (notices.has('background')) clearNotice('background', BACKGROUND_NOTICE_AFTER_RETURN_MS);
    if (audio) {
      if (audio.context.state !== 'running') audio.context.resume().catch(() => {});
      requestWakeLock();
    }
  }

  // ---- wiring ---------------------------------------------------------------------------------

  function init() {
    code = readCode();
    ui.name.value = loadName();
    singerName = ui.name.value.trim();
    if (!code) ui.noCode.textContent = TEXT.noCode;

    ui.name.addEventListener('input', renderStart);
    ui.name.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') {
        event.preventDefault();
        join();
      }
    });
    ui.join.addEventListener('click', join);
    ui.mic.addEventListener('click', onMicClick);
    ui.boost.addEventListener('input', () => onBoost(false));
    ui.boost.addEventListener('change', () => onBoost(true));
    ui.previous.addEventListener('click', () => sendPlayback('previous'));
    ui.playPause.addEventListener('click', () => sendPlayback('playPause'));
    ui.next.addEventListener('click', () => sendPlayback('next'));
    ui.leave.addEventListener('click', leave);
    ui.retry.addEventListener('click', connect);
    ui.rejoin.addEventListener('click', connect);
    document.addEventListener('visibilitychange', onVisibilityChange);
    window.addEventListener('hashchange', () => {
      code = readCode();
      if (page.state === 'start') renderStart();
    });
    window.addEventListener('pagehide', () => {
      if (worker && session && !session.outcome) worker.postMessage({ type: 'leave' });
    });

    setState('start');
    renderStart();
    renderMic();
  }

  init();
})();
