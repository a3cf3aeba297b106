#!/usr/bin/env node
// A singer in a real browser, for the web tests: starts Debian's Chromium headless with a fake
// microphone that plays a WAV file, opens the singer page, and then obeys one JSON command per line
// on stdin, answering each with exactly one JSON line on stdout ({"ok":true,...} or
// {"ok":false,"error":"..."}). The page's console messages, errors and CSP violations go to stderr,
// each line starting with "page: ". Closing stdin closes the browser and ends the process.
//
//   node browser-singer.mjs --url https://127.0.0.1:PORT/#CODE [--spki HASH] [--audio FILE.wav]
//                           [--dark] [--chromium PATH]
//
// Commands (an "id" field, if given, is copied into the answer):
//   {"op":"join","name":"Ada"}            types the name and taps Join
//   {"op":"mic"}                          taps #mic (start microphone, then mute / unmute)
//   {"op":"boost","db":18}                sets the boost slider as a drag would end there
//   {"op":"click","id":"playPause"}       taps the element with that id (fails if disabled)
//   {"op":"state"}                        {state,status,notice,refused,ended,page,nowPlaying,slot,...}
//   {"op":"waitFor","state":"room","timeoutMs":15000}    until document.body.dataset.state is it
//   {"op":"waitFor","js":"quaverlyPage.packetsSent > 400","timeoutMs":15000}   until it is truthy
//   {"op":"screenshot","path":"/tmp/a.png","dark":true}  light or dark, as asked (else as started)
//   {"op":"eval","js":"document.title"}   {"value": the expression's value, awaited}
//   {"op":"goto","url":"https://..."}     opens another address (another code, say)
//   {"op":"hide"} / {"op":"show"}         the page goes to the background / comes back
//   {"op":"close"}                        answers, then closes the browser and exits
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import readline from 'node:readline';
import process from 'node:process';
import puppeteer from 'puppeteer-core';

const DEFAULT_TIMEOUT_MS = 15000;

function parseArguments(argv) {
  const options = { url: null, spki: null, audio: null, dark: false, chromium: null };
  for (let i = 0; i < argv.length; ++i) {
    const argument = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${argument} needs a value`);
      return argv[++i];
    };
    switch (argument) {
      case '--url': options.url = value(); break;
      case '--spki': options.spki = value(); break;
      case '--audio': options.audio = value(); break;
      case '--chromium': options.chromium = value(); break;
      case '--dark': options.dark = true; break;
      default: throw new Error(`unknown argument ${argument}`);
    }
  }
  if (!options.url) throw new Error('--url is required');
  if (options.audio && !existsSync(options.audio)) throw new Error(`no such audio file: ${options.audio}`);
  return options;
}

// The package's real binary: /usr/bin/chromium is a wrapper script whose shared-memory check
// prints a shell error on some machines.
function findChromium() {
  try {
    const listing = execFileSync('dpkg', ['-L', 'chromium'], { encoding: 'utf8' });
    const found = listing.split('\n').find((line) => /lib\/chromium\/chromium$/.test(line));
    if (found && existsSync(found)) return found;
  } catch (_) {
    // Not a Debian package here; fall back to the usual place.
  }
  if (existsSync('/usr/lib/chromium/chromium')) return '/usr/lib/chromium/chromium';
  throw new Error('Chromium not found (apt-get install chromium)');
}

function logPage(text) {
  for (const line of String(text).split('\n')) process.stderr.write(`page: ${line}\n`);
}

function answer(command, fields) {
  const reply = { ok: true, ...fields };
  if (command && command.id !== undefined) reply.id = command.id;
  process.stdout.write(JSON.stringify(reply) + '\n');
}

function fail(command, error) {
  const reply = { ok: false, error: error instanceof Error ? error.message : String(error) };
  if (command && command.id !== undefined) reply.id = command.id;
  process.stdout.write(JSON.stringify(reply) + '\n');
}

function requireString(command, field) {
  const value = command[field];
  if (typeof value !== 'string' || value === '') throw new Error(`"${field}" must be a non-empty string`);
  return value;
}

function timeoutOf(command) {
  const value = command.timeoutMs;
  if (value === undefined) return DEFAULT_TIMEOUT_MS;
  if (typeof value !== 'number' || !Number.isFinite(value) || value < 0) throw new Error('"timeoutMs" must be a number ≥ 0');
  return value;
}

const ELEMENT_ID = /^[A-Za-z][A-Za-z0-9_-]*$/;

async function colourScheme(page, dark) {
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: dark ? 'dark' : 'light' }]);
}

// Read in the page: everything a test asks about in one go.
function readState() {
  // What the singer sees: the text of an element that is rendered, else "".
  const shown = (element) => !!element && (element.checkVisibility ? element.checkVisibility() : !element.hidden);
  const text = (id) => {
    const element = document.getElementById(id);
    return shown(element) ? element.textContent.trim() : '';
  };
  return {
    state: document.body.dataset.state,
    status: text('status'),
    notice: text('notice'),
    refused: text('refused'),
    ended: text('ended'),
    // As shown: the title line and the playing/paused line joined by " · ".
    nowPlaying: (() => {
      const element = document.getElementById('nowPlaying');
      return shown(element) ? element.innerText.split('\n').map((line) => line.trim()).filter(Boolean).join(' · ') : '';
    })(),
    slot: text('slot'),
    mic: text('mic'),
    boostValue: text('boostValue'),
    controlError: text('controlError'),
    controlsEnabled: !document.getElementById('playPause').disabled,
    page: window.quaverlyPage ? JSON.parse(JSON.stringify(window.quaverlyPage)) : null,
    cspViolations: window.__quaverlyCspViolations || [],
  };
}

async function run(options) {
  const args = [
    '--no-sandbox',
    '--headless=new',
    '--use-fake-ui-for-media-stream',
    '--use-fake-device-for-media-stream',
    '--autoplay-policy=no-user-gesture-required',
    '--no-first-run',
    '--no-default-browser-check',
    '--window-size=390,844',
  ];
  if (options.audio) args.push(`--use-file-for-fake-audio-capture=${options.audio}`);
  if (options.spki) args.push(`--ignore-certificate-errors-spki-list=${options.spki}`);

  const browser = await puppeteer.launch({
    executablePath: options.chromium || findChromium(),
    headless: true,
    pipe: true,
    args,
    // Chromium talks to any PulseAudio it can reach; keep it off the tests' sound server.
    env: { ...process.env, PULSE_SERVER: 'unix:/nonexistent' },
    defaultViewport: { width: 390, height: 844, deviceScaleFactor: 2, isMobile: true, hasTouch: true },
    protocolTimeout: 60000,
  });

  let closing = false;
  const closeBrowser = async () => {
    if (closing) return;
    closing = true;
    try {
      await browser.close();
    } catch (_) {
      // Already gone.
    }
  };
  browser.on('disconnected', () => {
    if (!closing) {
      process.stderr.write('browser-singer: the browser went away\n');
      process.exit(3);
    }
  });

  const page = (await browser.pages())[0] || (await browser.newPage());
  page.setDefaultTimeout(DEFAULT_TIMEOUT_MS);
  page.on('console', (message) => logPage(`[${message.type()}] ${message.text()}`));
  page.on('pageerror', (error) => logPage(`[pageerror] ${error && error.stack ? error.stack : error}`));
  page.on('requestfailed', (request) =>
    logPage(`[requestfailed] ${request.url()} ${request.failure() ? request.failure().errorText : ''}`),
  );
  page.on('response', (response) => {
    if (response.status() >= 400) logPage(`[http ${response.status()}] ${response.url()}`);
  });
  // Counted for the tests as well as logged: a policy the page breaks is a fault of the page.
  await page.evaluateOnNewDocument(() => {
    window.__quaverlyCspViolations = [];
    document.addEventListener('securitypolicyviolation', (event) => {
      const text = `${event.violatedDirective} blocked ${event.blockedURI || '(inline)'} at ${event.sourceFile || ''}:${event.lineNumber || 0}`;
      window.__quaverlyCspViolations.push(text);
      console.error(`CSP violation: ${text}`);
    });
  });
  await colourScheme(page, options.dark);
  await page.goto(options.url, { waitUntil: 'load' });

  let otherTab = null;
  const handlers = {
    async join(command) {
      const name = typeof command.name === 'string' ? command.name : '';
      await page.waitForSelector('#name', { visible: true });
      await page.$eval('#name', (element) => {
        element.value = '';
        element.dispatchEvent(new Event('input', { bubbles: true }));
      });
      if (name) await page.type('#name', name);
      await clickId('join');
      return {};
    },
    async mic() {
      await clickId('mic');
      return {};
    },
    async boost(command) {
      if (typeof command.db !== 'number' || !Number.isFinite(command.db)) throw new Error('"db" must be a number');
      const value = await page.$eval(
        '#boost',
        (element, db) => {
          element.value = String(db);
          element.dispatchEvent(new Event('input', { bubbles: true }));
          element.dispatchEvent(new Event('change', { bubbles: true }));
          return Number(element.value);
        },
        command.db,
      );
      return { value };
    },
    async click(command) {
      const id = requireString(command, 'id');
      if (!ELEMENT_ID.test(id)) throw new Error(`not an element id: ${id}`);
      await clickId(id);
      return {};
    },
    async state() {
      return page.evaluate(readState);
    },
    async waitFor(command) {
      const timeout = timeoutOf(command);
      if (typeof command.state === 'string') {
        try {
          await page.waitForFunction((state) => document.body.dataset.state === state, { timeout, polling: 50 }, command.state);
        } catch (error) {
          const now = await page.evaluate(readState).catch(() => null);
          throw new Error(
            `state "${command.state}" not reached in ${timeout} ms` +
              (now ? ` (state "${now.state}", status "${now.status}", notice "${now.notice}", refused "${now.refused}")` : ''),
          );
        }
        return page.evaluate(readState);
      }
      const js = requireString(command, 'js');
      try {
        const handle = await page.waitForFunction(js, { timeout, polling: 50 });
        const value = await handle.jsonValue().catch(() => null);
        await handle.dispose();
        return { value };
      } catch (error) {
        throw new Error(`"${js}" not true in ${timeout} ms: ${error.message}`);
      }
    },
    async screenshot(command) {
      const path = requireString(command, 'path');
      const dark = typeof command.dark === 'boolean' ? command.dark : options.dark;
      await colourScheme(page, dark);
      // Let transitions that follow the colour scheme settle before the picture.
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
      try {
        await page.screenshot({ path, fullPage: true });
      } finally {
        if (dark !== options.dark) await colourScheme(page, options.dark);
      }
      return { path };
    },
    async eval(command) {
      const js = requireString(command, 'js');
      const value = await page.evaluate(js);
      return { value: value === undefined ? null : value };
    },
    async goto(command) {
      const url = requireString(command, 'url');
      // Through a blank page, so that a link differing only in its code loads the page afresh.
      await page.goto('about:blank');
      await page.goto(url, { waitUntil: 'load' });
      return {};
    },
    // Another tab in front sends the singer's page to the background, as switching apps does.
    async hide() {
      if (!otherTab) {
        otherTab = await browser.newPage();
        await otherTab.bringToFront();
      }
      await page.waitForFunction(() => document.hidden, { timeout: 5000, polling: 50 });
      return {};
    },
    async show() {
      await page.bringToFront();
      if (otherTab) {
        const tab = otherTab;
        otherTab = null;
        await tab.close();
      }
      await page.waitForFunction(() => !document.hidden, { timeout: 5000, polling: 50 });
      return {};
    },
  };

  async function clickId(id) {
    const selector = `#${id}`;
    const element = await page.waitForSelector(selector, { visible: true, timeout: 5000 }).catch(() => null);
    if (!element) throw new Error(`${selector} is not shown`);
    try {
      const disabled = await element.evaluate((node) => node.disabled === true);
      if (disabled) throw new Error(`${selector} is disabled`);
      await element.click();
    } finally {
      await element.dispose();
    }
  }

  // One command at a time, in order; the next line waits for the answer to this one.
  const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity, terminal: false });
  for await (const line of lines) {
    if (line.trim() === '') continue;
    let command;
    try {
      command = JSON.parse(line);
      if (!command || typeof command !== 'object' || Array.isArray(command)) throw new Error('not a JSON object');
    } catch (error) {
      fail(null, `bad command: ${error.message}`);
      continue;
    }
    if (command.op === 'close') {
      answer(command, {});
      break;
    }
    const handler = Object.prototype.hasOwnProperty.call(handlers, command.op) ? handlers[command.op] : null;
    if (!handler) {
      fail(command, `unknown op: ${command.op}`);
      continue;
    }
    try {
      answer(command, await handler(command));
    } catch (error) {
      fail(command, error);
    }
  }
  await closeBrowser();
}

let options;
try {
  options = parseArguments(process.argv.slice(2));
} catch (error) {
  process.stderr.write(`browser-singer: ${error.message}\n`);
  process.stdout.write(JSON.stringify({ ok: false, error: error.message }) + '\n');
  process.exit(2);
}

run(options).then(
  () => process.exit(0),
  (error) => {
    process.stderr.write(`browser-singer: ${error && error.stack ? error.stack : error}\n`);
    process.stdout.write(JSON.stringify({ ok: false, error: `startup: ${error && error.message ? error.message : error}` }) + '\n');
    process.exit(1);
  },
);
