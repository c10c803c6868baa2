// A Modbus connection's read-data page: the watched values, their change
// counts, the single value and the state follow the reader live. The page
// works without this script.
(function () {
  'use strict';
  var root = document.getElementById('read');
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
    r.rows.forEach(function (row) {
      var tr = document.querySelector('#watch tr[data-addr="' + row.addr + '"]');
      if (!tr) return;
      tr.querySelector('[data-f="value"]').textContent = row.value;
      tr.querySelector('[data-f="changes"]').textContent = String(row.changes);
    });
    var one = document.getElementById('one');
    if (one) one.textContent = r.one;
  });
})();
