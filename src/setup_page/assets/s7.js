// An S7 connection's page: the state line and every address's value and
// type follow the reader live. The page works without this script.
(function () {
  'use strict';
  var root = document.getElementById('addresses');
  if (!root || !window.tallywickLive || !window.JSON) return;
  tallywickLive(root.getAttribute('data-live'), function (ev) {
    var r;
    try {
      r = JSON.parse(ev.data);
    } catch (e) {
      return;
    }
    var state = document.getElementById('state');
    if (state) {
      state.textContent = r.state;
      state.className = r.stateOk ? '' : 'bad';
    }
    var rows = root.querySelectorAll('tr[data-key]');
    for (var i = 0; i < rows.length; i++) {
      var key = rows[i].getAttribute('data-key');
      if (!Object.prototype.hasOwnProperty.call(r.values, key)) continue;
      rows[i].querySelector('[data-f="value"]').textContent = r.values[key];
      rows[i].querySelector('[data-f="type"]').textContent = r.types[key] || '';
    }
  });
})();
