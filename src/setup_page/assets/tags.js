// The pages of connections whose values are found by name (a Logix
// controller's tag list, an OPC UA server's address space): the state line,
// the value of every readable row and of the typed name follow the reader
// live. When the page's phase moves (the device answers again or stops, a
// certificate waits for trust) the page loads itself again, since what it
// lists may have changed. The page works without this script.
(function () {
  'use strict';
  var root = document.getElementById('tags') || document.getElementById('browse');
  if (!root || !window.tallywickLive || !window.JSON) return;
  var phase = root.getAttribute('data-phase');
  var source = tallywickLive(root.getAttribute('data-live'), function (ev) {
    var r;
    try {
      r = JSON.parse(ev.data);
    } catch (e) {
      return;
    }
    if (r.phase !== phase) {
      source.close();
      window.location.reload();
      return;
    }
    var state = document.getElementById('state');
    if (state) {
      state.textContent = r.state;
      state.className = r.stateOk ? '' : 'bad';
    }
    var rows = root.querySelectorAll('tr[data-tag], tr[data-node]');
    for (var i = 0; i < rows.length; i++) {
      var name = rows[i].getAttribute('data-tag') || rows[i].getAttribute('data-node');
      if (!r.values || !Object.prototype.hasOwnProperty.call(r.values, name)) continue;
      rows[i].querySelector('[data-f="value"]').textContent = r.values[name];
    }
    var one = document.getElementById('one');
    if (one && r.one) one.textContent = r.one;
  });
})();
