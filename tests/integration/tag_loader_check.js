// Runs the asynchronous tag's loader script (as "/asyncjs" served it) against
// a minimal page: a few placeholders, a window, and an XMLHttpRequest that
// really asks the running server. Prints what the page ended up holding as
// one JSON line: the URL asked for and, per placeholder, its state.
//   node tag_loader_check.js LOADER_FILE PRODUCT ETAG ZONE...
'use strict';
const fs = require('fs');
const http = require('http');
const vm = require('vm');

const [loaderFile, product, etag, ...zones] = process.argv.slice(2);
const attr = 'data-' + product + '-';

function element(tag) {
  const el = {
    tagName: tag.toUpperCase(), attributes: {}, children: [], style: {}, innerHTML: '',
    getAttribute(n) { return Object.prototype.hasOwnProperty.call(this.attributes, n) ? this.attributes[n] : null; },
    setAttribute(n, v) { this.attributes[n] = String(v); },
    appendChild(c) { this.children.push(c); return c; },
    addEventListener() {},
  };
  if (tag === 'iframe') {
    const written = [];
    el.written = written;
    el.clientWidth = 300;  // the placeholder's width, once the frame spans it
    el.contentWindow = {document: {open() {}, write(s) { written.push(s); }, close() {},
                                   body: {scrollWidth: 300, scrollHeight: 250}}};
  }
  return el;
}

const placeholders = zones.map((z) => {
  const el = element('ins');
  el.setAttribute(attr + 'zoneid', z);
  el.setAttribute(attr + 'id', etag);
  return el;
});
const requested = [];
let pending = 0;

class XMLHttpRequest {
  open(method, url) { this.method = method; this.url = url; this.readyState = 1; }
  send() {
    requested.push(this.url);
    pending++;
    http.get(this.url, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { body += d; });
      res.on('end', () => {
        this.status = res.statusCode;
        this.responseText = body;
        this.readyState = 4;
        this.onreadystatechange();
        pending--;
        if (!pending) report();
      });
    }).on('error', (e) => { console.log(JSON.stringify({error: String(e)})); process.exit(1); });
  }
}

function report() {
  console.log(JSON.stringify({
    requested,
    placeholders: placeholders.map((p) => ({
      loaded: p.getAttribute(attr + 'loaded'),
      html: p.innerHTML,
      frame: p.children.length ? p.children[0].written.join('') : null,
      frameSize: p.children.length ? [p.children[0].style.width, p.children[0].style.height] : null,
    })),
  }));
}

const document = {
  readyState: 'complete', referrer: '',
  getElementsByTagName(t) { return t === 'ins' ? placeholders : []; },
  createElement: element,
  addEventListener() {},
};
const window = {location: {href: 'http://page.example/article?id=1', protocol: 'http:'}, setTimeout() {}};
window.window = window;
const context = vm.createContext({window, document, XMLHttpRequest, JSON, encodeURIComponent});
vm.runInContext(fs.readFileSync(loaderFile, 'utf8'), context);
// A second copy of the script on the page must not ask again for the same zones.
vm.runInContext(fs.readFileSync(loaderFile, 'utf8'), context);
if (!pending) report();
