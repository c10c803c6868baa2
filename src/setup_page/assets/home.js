// The home page's live updates. The page works without this script: it is
// drawn whole on every load and reloads itself while a code is shown.
(function () {
  'use strict';
  var root = document.getElementById('home');
  if (!root || !window.tallywickLive || !window.JSON) return;
  var page;
  try {
    page = JSON.parse(root.getAttribute('data-page'));
  } catch (e) {
    return;
  }

  function ids(list) {
    return list.map(function (x) { return x.id; }).join(' ');
  }

  // Sets a live part's text; an empty part is hidden.
  function put(el, text) {
    if (!el) return;
    el.textContent = text;
    el.hidden = text === '';
  }

  function part(row, name) {
    return row.querySelector('[data-f="' + name + '"]');
  }

  function result(row, text) {
    var el = part(row, 'result');
    if (!el) return;
    put(el, text);
    el.className = text === 'accepted' ? 'good' : 'bad';
  }

  var source = tallywickLive('/events', function (ev) {
    var s;
    try {
      s = JSON.parse(ev.data);
    } catch (e) {
      return;
    }
    // A different set of rows or boxes needs the whole page drawn again.
    if (s.pairing !== page.pairing || s.update !== page.update ||
        ids(s.machines) !== page.machines || ids(s.meters) !== page.meters) {
      source.close();
      window.location.reload();
      return;
    }
    put(document.getElementById('notice'), s.notice);
    s.machines.forEach(function (m) {
      var row = document.getElementById('m-' + m.id);
      if (!row) return;
      put(part(row, 'lastPing'), m.lastPing);
      result(row, m.result);
      put(part(row, 'notice'), m.notice);
      put(part(row, 'sent'), m.sent);
      put(part(row, 'queued'), m.queued);
    });
    s.meters.forEach(function (m) {
      var row = document.getElementById('e-' + m.id);
      if (!row) return;
      put(part(row, 'lastSent'), m.lastSent);
      result(row, m.result);
      put(part(row, 'notice'), m.notice);
      put(part(row, 'last'), m.last);
      put(part(row, 'queued'), m.queued);
    });
  });
})();
