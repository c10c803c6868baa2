// Unpairing and deleting cannot be undone, so their forms ask once, naming
// what will go (the form's data-confirm text). Without this script the same
// forms lead to a page that asks (see the "confirmed" field).
(function () {
  'use strict';
  document.addEventListener('submit', function (ev) {
    var form = ev.target;
    var question = form.getAttribute && form.getAttribute('data-confirm');
    if (!question) return;
    if (!window.confirm(question)) {
      ev.preventDefault();
      return;
    }
    if (!form.querySelector('input[name="confirmed"]')) {
      var yes = document.createElement('input');
      yes.type = 'hidden';
      yes.name = 'confirmed';
      yes.value = '1';
      form.appendChild(yes);
    }
  }, true);
})();
