// Opens publisher pages in headless Chromium, driven over the DevTools
// protocol (on the --remote-debugging-pipe file descriptors, so no WebSocket
// client or npm package is needed), while serving the pages and the stand-ins
// of the companion application's files from a small HTTP server on loopback.
//   node browser_check.js INPUT_FILE
// INPUT_FILE holds
//   {"chromium": path, "port": port of the page server,
//    "files": {path: {"type": content type, "body": text} or {"type", "file": file to send}},
//    "pages": [{"url": ..., "wait": expression, "report": expression}], "timeoutMs": ms}
// Every page is opened at once in a tab of its own; once its wait expression
// is true (or timeoutMs has passed) its report expression is evaluated.
// Prints one JSON line: {"pages": [{"report", "errors", "console", "timedOut"}],
// "requests": [every path and query the page server was asked for]} or {"error"}.
// "errors" holds uncaught exceptions, console errors and error log entries.
'use strict';
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const {spawn} = require('child_process');

const input = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const requests = [];

function servePages() {
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    const file = input.files[req.url.split('?')[0]];
    if (!file) {
      res.writeHead(404, {'Content-Type': 'text/plain'});
      res.end('not found');
      return;
    }
    const body = file.file !== undefined ? fs.readFileSync(file.file) : Buffer.from(file.body || '', 'utf8');
    res.writeHead(200, {'Content-Type': file.type, 'Cache-Control': 'no-store'});
    res.end(body);
  });
  return new Promise((resolve, reject) => {
    server.on('error', reject);
    server.listen(input.port, '127.0.0.1', () => resolve(server));
  });
}

// The protocol over the pipe: JSON messages, each ended by a NUL byte.
class Cdp {
  constructor(toBrowser, fromBrowser) {
    this.toBrowser = toBrowser;
    this.nextId = 1;
    this.pending = new Map();
    this.sessions = new Map();
    let buffered = Buffer.alloc(0);
    fromBrowser.on('data', (chunk) => {
      buffered = Buffer.concat([buffered, chunk]);
      for (let end; (end = buffered.indexOf(0)) >= 0;) {
        const message = JSON.parse(buffered.subarray(0, end).toString('utf8'));
        buffered = buffered.subarray(end + 1);
        this.dispatch(message);
      }
    });
  }
  dispatch(message) {
    if (message.id !== undefined) {
      const waiter = this.pending.get(message.id);
      this.pending.delete(message.id);
      if (!waiter) return;
      if (message.error) waiter.reject(new Error(message.error.message));
      else waiter.resolve(message.result);
      return;
    }
    const listener = this.sessions.get(message.sessionId);
    if (listener) listener(message.method, message.params);
  }
  send(method, params, sessionId) {
    const id = this.nextId++;
    const message = {id, method, params: params || {}};
    if (sessionId) message.sessionId = sessionId;
    this.toBrowser.write(JSON.stringify(message) + '\0');
    return new Promise((resolve, reject) => this.pending.set(id, {resolve, reject}));
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function remoteText(arg) {
  if (arg.value !== undefined) return String(arg.value);
  return arg.description || arg.type;
}

async function openPage(cdp, page) {
  const result = {report: null, errors: [], console: [], timedOut: false};
  const {targetId} = await cdp.send('Target.createTarget', {url: 'about:blank'});
  const {sessionId} = await cdp.send('Target.attachToTarget', {targetId, flatten: true});
  cdp.sessions.set(sessionId, (method, params) => {
    if (method === 'Runtime.exceptionThrown') {
      const d = params.exceptionDetails;
      result.errors.push('exception: ' + (d.exception && d.exception.description || d.text) + ' at ' + d.url + ':' +
                         d.lineNumber);
    } else if (method === 'Runtime.consoleAPICalled') {
      const text = params.args.map(remoteText).join(' ');
      result.console.push(params.type + ': ' + text);
      if (params.type === 'error' || params.type === 'assert') result.errors.push('console: ' + text);
    } else if (method === 'Log.entryAdded' && params.entry.level === 'error') {
      result.errors.push('log (' + params.entry.source + '): ' + params.entry.text + ' ' + (params.entry.url || ''));
    }
  });
  await cdp.send('Runtime.enable', {}, sessionId);
  await cdp.send('Log.enable', {}, sessionId);
  await cdp.send('Page.enable', {}, sessionId);
  await cdp.send('Page.navigate', {url: page.url}, sessionId);
  const evaluate = async (expression) => {
    const r = await cdp.send('Runtime.evaluate', {expression, returnByValue: true}, sessionId);
    if (r.exceptionDetails) return {failed: r.exceptionDetails.exception && r.exceptionDetails.exception.description};
    return {value: r.result.value};
  };
  const deadline = Date.now() + (input.timeoutMs || 8000);
  for (;;) {
    const ready = await evaluate('location.href !== "about:blank" && document.readyState !== "loading" && !!(' +
                                 page.wait + ')');
    if (ready.value === true) break;
    if (Date.now() > deadline) {
      result.timedOut = true;
      break;
    }
    await sleep(50);
  }
  const report = await evaluate('JSON.stringify(' + page.report + ')');
  result.report = report.failed !== undefined ? {reportFailed: report.failed} : JSON.parse(report.value);
  await cdp.send('Target.closeTarget', {targetId});
  cdp.sessions.delete(sessionId);
  return result;
}

async function main() {
  const server = await servePages();
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'browser_check'));
  const browser = spawn(input.chromium || 'chromium', [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--remote-debugging-pipe',
    '--user-data-dir=' + profile, '--no-first-run', '--no-default-browser-check', '--disable-extensions',
    '--disable-background-networking', '--disable-component-update', '--disable-sync', '--mute-audio',
    '--window-size=1024,768', 'about:blank',
  ], {stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe']});
  let browserLog = '';
  browser.stderr.on('data', (d) => { browserLog = (browserLog + d).slice(-4000); });
  const ended = new Promise((resolve) => browser.on('exit', resolve));
  let finished = false;
  let cdp = null;
  const finish = (out, code) => {
    if (finished) return;
    finished = true;
    process.stdout.write(JSON.stringify(out) + '\n');
    server.close();
    // A browser asked to close stops its helper processes too; the profile
    // can go once they have stopped writing into it.
    if (cdp) cdp.send('Browser.close').catch(() => {});
    const kill = setTimeout(() => browser.kill('SIGKILL'), cdp ? 3000 : 0);
    ended.then(() => {
      clearTimeout(kill);
      try {
        fs.rmSync(profile, {recursive: true, force: true, maxRetries: 10, retryDelay: 100});
      } catch (e) {
        process.stderr.write('could not remove ' + profile + ': ' + e + '\n');
      }
      process.exit(code);
    });
  };
  const guard = setTimeout(() => finish({error: 'the browser did not finish in time', browserLog}, 1),
                           (input.timeoutMs || 8000) + 20000);
  ended.then((code) => finish({error: 'the browser ended (' + code + ')', browserLog}, 1));
  try {
    cdp = new Cdp(browser.stdio[3], browser.stdio[4]);
    const pages = await Promise.all(input.pages.map((page) => openPage(cdp, page)));
    clearTimeout(guard);
    finish({pages, requests}, 0);
  } catch (e) {
    finish({error: String(e && e.stack || e), browserLog}, 1);
  }
}

main().catch((e) => {
  process.stdout.write(JSON.stringify({error: String(e && e.stack || e)}) + '\n');
  process.exit(1);
});
