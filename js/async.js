/*
 * Loader of the asynchronous ad tag. A page places, for every ad, an empty
 * placeholder and loads this script once (the script may appear after each
 * placeholder; it runs its work once per placeholder):
 *
 *   <ins data-ZP_PRODUCT-zoneid="5" data-ZP_PRODUCT-id="ZP_ETAG"></ins>
 *   <script async src="//ads.example.com/asyncjs"></script>
 *
 * It gathers the placeholders that are not filled yet, asks the delivery
 * server for all their zones in one request ("zones" joined with "|", and a
 * "prefix" of its own for the answer's keys), and writes each zone's html
 * into its placeholder. An ad that carries scripts is written into an iframe
 * of its own, so that its document.write calls and its scripts run as they
 * would on a page; plain markup is inserted into the placeholder directly.
 */
(function (window, document) {
  'use strict';

  var product = 'ZP_PRODUCT';
  var etag = 'ZP_ETAG';
  var endpoint = 'ZP_ASYNC_DELIVERY';
  var attr = 'data-' + product + '-';
  var registry = '_' + product + '_async_' + etag;

  // Later copies of the script only ask the first one to look again.
  if (window[registry]) {
    window[registry].refresh();
    return;
  }

  var counter = 0;

  function placeholders() {
    var found = [];
    var nodes = document.getElementsByTagName('ins');
    for (var i = 0; i < nodes.length; i++) {
      var node = nodes[i];
      if (node.getAttribute(attr + 'id') !== etag) continue;
      if (node.getAttribute(attr + 'loaded')) continue;
      var zone = node.getAttribute(attr + 'zoneid');
      if (!zone || !/^[0-9]+$/.test(zone)) continue;
      found.push(node);
    }
    return found;
  }

  function deliveryUrl(zones, prefix) {
    var url = endpoint;
    if (url.indexOf('//') === 0) url = window.location.protocol + url;
    url += (url.indexOf('?') < 0 ? '?' : '&') + 'zones=' + encodeURIComponent(zones.join('|')) +
        '&prefix=' + encodeURIComponent(prefix) + '&loc=' + encodeURIComponent(window.location.href);
    if (document.referrer) url += '&referer=' + encodeURIComponent(document.referrer);
    return url;
  }

  function hasScript(html) {
    return /<script[\s>]/i.test(html);
  }

  function writeIntoFrame(node, html) {
    var frame = document.createElement('iframe');
    frame.setAttribute('frameborder', '0');
    frame.setAttribute('scrolling', 'no');
    frame.setAttribute('marginwidth', '0');
    frame.setAttribute('marginheight', '0');
    frame.setAttribute('allowtransparency', 'true');
    frame.style.border = '0';
    // The frame spans the placeholder (the block it sits in, for an inline
    // one) before anything is measured: a frame of no width would wrap its
    // text a word a line and take the height of that.
    frame.style.display = 'block';
    frame.style.width = '100%';
    frame.style.height = '0';
    node.appendChild(frame);
    var doc = frame.contentWindow ? frame.contentWindow.document : frame.contentDocument;
    doc.open();
    doc.write('<!DOCTYPE html><html><head><base target="_top"><style>body{margin:0;padding:0}</style></head>' +
        '<body>' + html + '</body></html>');
    doc.close();
    // The answer carries no size; the frame takes the height of what it
    // shows at that width, and widens only for content that cannot fit.
    var fit = function () {
      var body = doc.body;
      if (!body) return;
      if (body.scrollWidth > frame.clientWidth) frame.style.width = body.scrollWidth + 'px';
      frame.style.height = body.scrollHeight + 'px';
    };
    fit();
    if (frame.addEventListener) frame.addEventListener('load', fit, false);
    window.setTimeout(fit, 500);
  }

  function render(node, entry) {
    node.setAttribute(attr + 'loaded', '1');
    if (!entry || typeof entry.html !== 'string' || entry.html === '') return;
    node.style.textDecoration = 'none';
    if (!entry.iframeFriendly && hasScript(entry.html)) {
      writeIntoFrame(node, entry.html);
    } else {
      node.innerHTML = entry.html;
    }
  }

  function load() {
    var nodes = placeholders();
    if (!nodes.length) return;
    var zones = [];
    for (var i = 0; i < nodes.length; i++) {
      nodes[i].setAttribute(attr + 'loaded', 'pending');
      zones.push(nodes[i].getAttribute(attr + 'zoneid'));
    }
    var prefix = product + '-' + etag.substring(0, 8) + '-' + (counter++) + '-';
    var xhr = new XMLHttpRequest();
    xhr.open('GET', deliveryUrl(zones, prefix), true);
    xhr.withCredentials = true;
    xhr.onreadystatechange = function () {
      if (xhr.readyState !== 4) return;
      var answer = null;
      if (xhr.status === 200) {
        try {
          answer = JSON.parse(xhr.responseText);
        } catch (e) {
          answer = null;
        }
      }
      for (var j = 0; j < nodes.length; j++) render(nodes[j], answer ? answer[prefix + j] : null);
    };
    xhr.send();
  }

  window[registry] = {refresh: load};
  if (document.readyState === 'loading' && document.addEventListener) {
    document.addEventListener('DOMContentLoaded', load, false);
  }
  load();
})(window, document);
