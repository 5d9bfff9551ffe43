// Runs outstream player pages, as the server wrote them, against stand-ins for
// the browser, jQuery and the player library, all on one publisher page, with
// a virtual clock. Prints one JSON line: a list with, per run, {"ids": [player
// id per page], "log": [what happened, in order], "options": [player options
// per page]} or {"error": "..."}.
//   node outstream_page_check.js INPUT_FILE
// INPUT_FILE holds a list of runs {"pages": [html, ...], "steps": [step, ...]}; steps are
//   ["advance", ms]             run the timers due within ms
//   ["scroll", top]             scroll the window to top and run the scroll handlers
//   ["fire", page, event]       the page's player emits event ("play", "pause", ...)
//   ["vast", page, callback]    the player calls its vastAdvanced callback
//   ["click", page, id]         click on the element id ("{id}" is the player id)
//   ["mouse", page, how, id]    how is "enter" or "out"
//   ["mark"]                    writes "mark" into the log
'use strict';
const fs = require('fs');
const vm = require('vm');

// Each run has a publisher page, a clock and stand-ins of its own.
function run(input) {
  const log = [];
  let now = 0;
  let timers = [];
  let made = 0;
  function setTimeout(fn, ms) { timers.push({at: now + ms, fn, seq: made++}); }
  function advance(ms) {
    const end = now + ms;
    for (;;) {
      timers.sort((a, b) => a.at - b.at || a.seq - b.seq);
      if (!timers.length || timers[0].at > end) break;
      const t = timers.shift();
      now = t.at;
      t.fn();
    }
    now = end;
  }

  function node(id) {
    const n = {
      id, attrs: {}, handlers: {}, children: [], parentNode: null,
      get firstChild() { return this.children[0] || null; },
      removeChild(c) { this.children = this.children.filter((x) => x !== c); },
      cloneNode() { const c = node(this.id); c.attrs = Object.assign({}, this.attrs); return c; },
      removeAttribute(a) { delete this.attrs[a]; },
      replaceChild(c, old) { log.push('replace ' + old.id + ' by ' + c.id + (c.attrs.src ? ' with src' : ' without src')); },
    };
    return n;
  }
  const elements = {};
  function element(id) {
    if (!elements[id]) elements[id] = node(id);
    return elements[id];
  }
  const head = {appendChild(s) {
    log.push('script ' + s.src);
    // The asset arrives a little later; an old browser reports it through readyState.
    setTimeout(() => { if (s.onload) s.onload(); }, 10);
  }};
  const document = {
    createElement(tag) { return {tag}; },
    getElementsByTagName(tag) { return tag === 'head' ? [head] : []; },
    getElementById(id) { return elements[id] || null; },
  };
  let scrollTop = 0;
  const scrollHandlers = [];
  const windowObject = {};
  function $(what) {
    if (what === windowObject) {
      return {height: () => 800, scrollTop: () => scrollTop, scroll: (fn) => { scrollHandlers.push(fn); }};
    }
    if (typeof what !== 'string' || what[0] !== '#') throw new Error('unexpected selector ' + what);
    const id = what.slice(1);
    const el = element(id);
    const q = {
      offset: () => ({top: 1000, left: 0}), height: () => 400, width: () => 300,
      hide: () => { log.push('$' + id + '.hide'); return q; },
      css: (k, v) => { log.push('$' + id + '.css ' + k + ' ' + v); return q; },
      slideUp: (ms) => { log.push('$' + id + '.slideUp ' + ms); return q; },
      slideDown: (ms) => { log.push('$' + id + '.slideDown ' + ms); return q; },
      attr: (k, v) => {
        if (v === undefined) return el.attrs[k];
        el.attrs[k] = v;
        log.push('$' + id + '.attr ' + k + ' ' + v);
        return q;
      },
      trigger: (e) => { log.push('$' + id + '.trigger ' + e); return q; },
      click: (fn) => { el.handlers.click = fn; return q; },
      mouseenter: (fn) => { el.handlers.enter = fn; return q; },
      mouseout: (fn) => { el.handlers.out = fn; return q; },
    };
    return q;
  }
  $.ajax = (o) => {
    log.push('get ' + o.url + (o.cache === false ? '' : ' cached') + (o.type === 'GET' ? '' : ' ' + o.type));
    o.success();
  };

  const players = {};
  const fluidPlayerClass = {instances: []};
  function fluidPlayer(id, options) {
    log.push('create ' + id);
    const video = element(id);
    video.attrs.src = 'https://media.example/ad.mp4';
    const wrapper = element('fluid_video_wrapper_' + id);
    wrapper.children = [video];
    wrapper.parentNode = node('parent');
    const p = {
      options, handlers: {},
      on(event, fn) { this.handlers[event] = fn; },
      play() { log.push(id + '.play'); },
      pause() { log.push(id + '.pause'); },
      setVolume(v) { log.push(id + '.setVolume ' + v); },
    };
    players[id] = p;
    fluidPlayerClass.instances.push({videoPlayerId: id});
    if (options.layoutControls.playerInitCallback) options.layoutControls.playerInitCallback();
    return p;
  }

  const consoleStub = {log(text) { log.push('console ' + text); }};
  const context = vm.createContext({
    document, $, fluidPlayer, fluidPlayerClass, setTimeout, console: consoleStub,
  });
  context.window = windowObject;
  // The stand-in jQuery only knows its window by identity.
  context.$ = (w) => $(w === context.window ? windowObject : w);
  context.$.ajax = $.ajax;

  const ids = [];
  try {
    for (const page of input.pages) {
      const id = (page.match(/<video id="([^"]+)"/) || [])[1];
      ids.push(id || '');
      for (const m of page.matchAll(/\bid="([^"]+)"/g)) element(m[1]);
      for (const m of page.matchAll(/<script[^>]*>([\s\S]*?)<\/script>/g)) vm.runInContext(m[1], context);
    }
    for (const step of input.steps) {
      const ref = (page, text) => text.split('{id}').join(ids[page]);
      switch (step[0]) {
        case 'advance': advance(step[1]); break;
        case 'scroll': scrollTop = step[1]; scrollHandlers.forEach((fn) => fn()); break;
        case 'fire': {
          const p = players[ids[step[1]]];
          if (p && p.handlers[step[2]]) p.handlers[step[2]]();
          break;
        }
        case 'vast': players[ids[step[1]]].options.vastOptions.vastAdvanced[step[2]](); break;
        case 'click': element(ref(step[1], step[2])).handlers.click(); break;
        case 'mouse': element(ref(step[1], step[3])).handlers[step[2]](); break;
        case 'mark': log.push('mark'); break;
        default: throw new Error('unknown step ' + step[0]);
      }
    }
    const options = ids.map((id) => (players[id] ? JSON.parse(JSON.stringify(players[id].options)) : null));
    return {ids, log, options};
  } catch (e) {
    return {error: String(e && e.stack || e)};
  }
}

const runs = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
process.stdout.write(JSON.stringify(runs.map(run)) + '\n');
