// A Logix connection's page: the state line, the value of every readable
// tag and of the typed tag follow the reader live. When the page's phase
// moves (the controller answers again, or stops answering) the page loads
// itself again, since its tag list may have changed. The page works
// without this script.
(function () {
  'use strict';
  var root = document.getElementById('tags');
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
    var rows = root.querySelectorAll('tr[data-tag]');
    for (var i = 0; i < rows.length; i++) {
      var name = rows[i].getAttribute('data-tag');
      if (!r.values || !Object.prototype.hasOwnProperty.call(r.values, name)) continue;
      rows[i].querySelector('[data-f="value"]').textContent = r.values[name];
    }
    var one = document.getElementById('one');
    if (one && r.one) one.textContent = r.one;
  });
})();
