// The live pages' stream, shared by their scripts: tallywickLive(url,
// onmessage) opens it and gives the EventSource. A page whose stream ends
// would otherwise go on showing its last values as if they were live, so it
// says at once that contact with the agent is lost and offers a reload. When
// the agent answers again the page loads itself again, since a restarted
// agent has a new form token and the old page could no longer post; a page
// with something typed into it waits for the user instead.
(function () {
  'use strict';
  if (!window.EventSource) return;
  var edited = false;
  document.addEventListener('input', function () { edited = true; }, true);

  // Anything but a stopping or gone agent answers the page's own address.
  function agentAnswers() {
    if (!window.fetch) return Promise.resolve(false);
    return window.fetch(window.location.href, { method: 'HEAD', cache: 'no-store' }).then(
      function (r) { return r.ok; },
      function () { return false; });
  }

  function showLost() {
    var box = document.getElementById('lost');
    if (!box) {
      box = document.createElement('div');
      box.id = 'lost';
      box.className = 'lost';
      box.setAttribute('role', 'alert');
      box.appendChild(document.createElement('span'));
      var button = document.createElement('button');
      button.type = 'button';
      button.textContent = 'Reload';
      button.addEventListener('click', function () { window.location.reload(); });
      box.appendChild(button);
      document.body.insertBefore(box, document.body.firstChild);
    }
    box.firstChild.textContent = 'Lost contact with the agent: it has stopped or cannot be reached, ' +
      'so the values on this page are no longer live. This page reloads by itself when the agent is back.';
    document.body.classList.add('stale');
    return box;
  }

  function waitForAgent(box) {
    var timer = window.setInterval(function () {
      agentAnswers().then(function (up) {
        if (!up || timer === null) return;
        window.clearInterval(timer);
        timer = null;
        if (!edited) {
          window.location.reload();
          return;
        }
        box.firstChild.textContent = 'The agent is running again. Reload the page to go on; ' +
          'what you typed here has not been saved.';
      });
    }, 2000);
  }

  window.tallywickLive = function (url, onmessage) {
    var source = new EventSource(url);
    var opened = false;
    source.onopen = function () { opened = true; };
    source.onmessage = onmessage;
    source.onerror = function () {
      // The browser would retry on its own; the page does it instead, so
      // that it can say what is going on meanwhile.
      source.close();
      agentAnswers().then(function (up) {
        // The agent is there: the stream ended because what the page shows
        // is gone (a deleted mapping, say). A stream that never opened is
        // left closed, so that such a page cannot reload without end.
        if (up) {
          if (opened && !edited) window.location.reload();
          return;
        }
        waitForAgent(showLost());
      });
    };
    return source;
  };
})();
