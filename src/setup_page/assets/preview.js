// The machine and meter mapping pages: choosing another connection redraws
// the form for it at once, and a saved mapping's preview follows the reader
// live (a machine's ping, a meter's reading). The pages work without this
// script.
(function () {
  'use strict';
  var sw = document.getElementById('switch');
  if (sw) {
    var button = document.getElementById('switch-button');
    if (button) button.hidden = true;
    var select = sw.querySelector('select[name="connection"]');
    if (select) select.addEventListener('change', function () { sw.submit(); });
  }

  // The word order matters only for values of more than one register, so
  // its box shows beside those types alone. Without this script it always
  // shows, and saving ignores it for the others.
  var lows = document.querySelectorAll('label.low[data-wide]');
  Array.prototype.forEach.call(lows, function (label) {
    var box = label.querySelector('input');
    if (!box || !box.form) return;
    var prefix = box.name.slice(0, -'.low'.length);
    var type = box.form.elements[prefix + '.type'];
    var area = box.form.elements[prefix + '.area'];
    if (!type) return;
    var wide = label.getAttribute('data-wide').split(' ');
    var bits = (label.getAttribute('data-bits') || '').split(' ');
    var show = function () {
      label.hidden = wide.indexOf(type.value) < 0 || (area && bits.indexOf(area.value) >= 0);
    };
    type.addEventListener('change', show);
    if (area) area.addEventListener('change', show);
    show();
  });

  var root = document.getElementById('mapping');
  if (!root || root.getAttribute('data-saved') !== '1' || !window.tallywickLive || !window.JSON) return;
  var rows = parseInt(root.getAttribute('data-rows'), 10);
  var source = tallywickLive(root.getAttribute('data-live'), function (ev) {
    var p;
    try {
      p = JSON.parse(ev.data);
    } catch (e) {
      return;
    }
    // Other rows mean another mapping: draw the page again.
    if (p.rows.length !== rows) {
      source.close();
      window.location.reload();
      return;
    }
    var state = document.getElementById('state');
    if (state) {
      state.textContent = p.state;
      state.className = p.stateOk ? '' : 'bad';
    }
    var cells = document.querySelectorAll('#preview [data-f="now"]');
    p.rows.forEach(function (r, i) {
      if (!cells[i]) return;
      cells[i].textContent = r.now;
      cells[i].className = r.match ? 'good' : '';
    });
    var ping = document.getElementById('ping');
    if (ping) ping.textContent = p.ping;
    var send = document.getElementById('send');
    if (send) send.textContent = p.send || root.getAttribute('data-nothing');
    var list = document.getElementById('problems');
    if (list) {
      while (list.firstChild) list.removeChild(list.firstChild);
      p.problems.forEach(function (text) {
        var li = document.createElement('li');
        li.textContent = text;
        list.appendChild(li);
      });
    }
  });
})();
