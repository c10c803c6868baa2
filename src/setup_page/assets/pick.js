// The point picker on the machine and meter mapping pages: a Find button
// beside every point field opens a drawer showing the form's connection the
// way its own page does, with live values. Picking a value and choosing Use
// puts its key into the field; nothing is saved until the form is. Without
// this script (or a browser without dialogs, fetch or URL parameters) the
// buttons stay hidden and the fields are typed in.
(function () {
  'use strict';
  var picker = document.getElementById('picker');
  if (!picker || typeof picker.showModal !== 'function' || !window.fetch || !window.URLSearchParams ||
      !window.DOMParser || !window.JSON) {
    return;
  }
  var conn = picker.getAttribute('data-conn');
  var registers = picker.getAttribute('data-page') === 'registers';
  var find = picker.getAttribute('data-find');
  var pickFor = picker.getAttribute('data-for');
  var forLine = part('for');
  var stateLine = part('state');
  var body = part('body');
  var picked = part('picked');
  var readAs = boxPart('readas');
  var lowBox = boxPart('low');
  var useButton = boxPart('use');

  var field = null;   // the point field being filled and its button, slot and label
  var query = null;   // the query of the fragment shown
  var folder = '';    // where the last pick was found, for the next Find
  var source = null;  // the fragment's live stream
  var loads = 0;      // a later load wins over one still on its way
  var chosen = null;  // the row picked
  var chosenAt = 0;
  var changedAt = {};  // by row key: when its value was seen to change

  // The drawer's own parts; the rows in its body have parts of the same names.
  function part(name) { return picker.querySelector('[data-f="' + name + '"]'); }
  function boxPart(name) { return picked.querySelector('[data-f="' + name + '"]'); }

  function fieldPart(name) { return field.form.elements[field.prefix + '.' + name]; }

  function setState(text, ok) {
    stateLine.textContent = text;
    stateLine.className = ok ? '' : 'bad';
  }

  function stop() {
    if (source) source.close();
    source = null;
  }

  function clearPick() {
    chosen = null;
    picked.hidden = true;
  }

  function rows() { return body.querySelectorAll('tr[data-key]'); }

  function rowOf(key) {
    var all = rows();
    for (var i = 0; i < all.length; i++) {
      if (all[i].getAttribute('data-key') === key && !all[i].hasAttribute('data-one')) return all[i];
    }
    return null;
  }

  function cellText(tr, name) {
    var cell = tr.querySelector('[data-f="' + name + '"]');
    return cell ? cell.textContent : '';
  }

  // The words a Modbus value of `type` takes from the chosen address on,
  // decoded; or what is missing.
  var widths = { uint32: 2, int32: 2, float32: 2, uint64: 4, int64: 4, float64: 4 };
  function decode(tr, type, lowFirst) {
    var start = parseInt(tr.getAttribute('data-key'), 10);
    if (tr.hasAttribute('data-bits')) type = 'bool';
    var n = widths[type] || 1;
    var words = [];
    for (var i = 0; i < n; i++) {
      var row = i === 0 ? tr : rowOf(String(start + i));
      if (!row) return 'needs registers up to ' + (start + n - 1) + ' too: watch more addresses';
      var text = cellText(row, 'value').trim();
      if (!/^[0-9]+$/.test(text)) return cellText(tr, 'value');
      words.push(parseInt(text, 10));
    }
    if (type === 'bool') return words[0] ? '1 (on)' : '0 (off)';
    if (type === 'int16') return String(words[0] >= 32768 ? words[0] - 65536 : words[0]);
    if (n === 1) return String(words[0]);
    if (lowFirst) words.reverse();
    var view = new DataView(new ArrayBuffer(n * 2));
    words.forEach(function (w, k) { view.setUint16(k * 2, w); });
    switch (type) {
      case 'uint32': return String(view.getUint32(0));
      case 'int32': return String(view.getInt32(0));
      case 'float32': return String(Number(view.getFloat32(0).toPrecision(7)));
      case 'float64': return String(Number(view.getFloat64(0).toPrecision(15)));
      case 'uint64': return String(view.getBigUint64(0));
      case 'int64': return String(view.getBigInt64(0));
    }
    return String(words[0]);
  }

  function changedText(tr) {
    var counted = tr.querySelector('[data-f="changes"]');
    var n;
    if (counted) {
      n = parseInt(counted.textContent, 10) || 0;
    } else {
      var since = Math.max(chosenAt, Date.now() - 60000);
      n = (changedAt[tr.getAttribute('data-key')] || []).filter(function (t) { return t >= since; }).length;
    }
    if (n === 0) return counted ? 'Not in the last minute' : 'Not since you picked it';
    if (n === 1) return 'Once in the last minute';
    return n + ' times in the last minute';
  }

  // The field's own area choices: a count's are registers only.
  function areaAllowed(tr) {
    var areas = fieldPart('area');
    if (!areas) return true;
    for (var i = 0; i < areas.options.length; i++) {
      if (areas.options[i].value === tr.getAttribute('data-area')) return true;
    }
    return false;
  }

  function showPicked() {
    var tr = chosen;
    if (!tr) return;
    var name = tr.getAttribute('data-name');
    var key = tr.getAttribute('data-key');
    boxPart('name').textContent = name;
    boxPart('key').textContent = key;
    boxPart('key').hidden = registers || key === name;
    boxPart('type').textContent = tr.getAttribute('data-type');
    var bits = tr.hasAttribute('data-bits');
    boxPart('decode').hidden = !registers || bits;
    boxPart('value').textContent = registers ? decode(tr, readAs.value, lowBox.checked) : cellText(tr, 'value');
    boxPart('changed').textContent = changedText(tr);
    var fit = boxPart('fit');
    fit.textContent = tr.getAttribute('data-fit') || '';
    fit.hidden = !tr.hasAttribute('data-fit');
    fit.className = tr.hasAttribute('data-good') ? 'good' : 'notice';
    useButton.textContent = 'Use for ' + field.label;
    useButton.disabled = registers && !areaAllowed(tr);
    picked.hidden = false;
  }

  function choose(tr) {
    if (chosen) chosen.classList.remove('chosen');
    chosen = tr;
    chosenAt = Date.now();
    tr.classList.add('chosen');
    showPicked();
  }

  function noteValue(tr, value) {
    if (value === undefined || value === null || value === '') return;
    var cell = tr.querySelector('[data-f="value"]');
    if (!cell || cell.textContent === value) return;
    cell.textContent = value;
    var key = tr.getAttribute('data-key');
    (changedAt[key] = changedAt[key] || []).push(Date.now());
  }

  function onLive(root, ev) {
    var r;
    try {
      r = JSON.parse(ev.data);
    } catch (e) {
      return;
    }
    var phase = root.getAttribute('data-phase');
    if (phase && r.phase && r.phase !== phase) {
      load(query, typedIn(root));
      return;
    }
    setState(r.state, r.stateOk);
    var byAddr = {};
    (r.rows || []).forEach(function (row) { byAddr[String(row.addr)] = row; });
    Array.prototype.forEach.call(rows(), function (tr) {
      var key = tr.getAttribute('data-key');
      if (tr.hasAttribute('data-one')) {
        noteValue(tr, r.one);
      } else if (byAddr[key]) {
        noteValue(tr, byAddr[key].value);
        var changes = tr.querySelector('[data-f="changes"]');
        if (changes) changes.textContent = String(byAddr[key].changes);
      } else if (r.values && Object.prototype.hasOwnProperty.call(r.values, key)) {
        noteValue(tr, r.values[key]);
        if (r.types && r.types[key]) {
          tr.setAttribute('data-type', r.types[key]);
          var type = tr.querySelector('[data-f="type"]');
          if (type) type.textContent = r.types[key];
        }
      }
    });
    showPicked();
  }

  // The fields a form sends, with the button that sent it.
  function formQuery(form, button) {
    var q = new URLSearchParams();
    Array.prototype.forEach.call(form.elements, function (el) {
      if (!el.name || el.disabled) return;
      if ((el.type === 'checkbox' || el.type === 'radio') && !el.checked) return;
      if ((el.type === 'submit' || el.tagName === 'BUTTON') && el !== button) return;
      q.append(el.name, el.value);
    });
    return q;
  }

  // The S7 address of what the builder holds: DB10.DINT4, DB10.DBX0.1, MW20, M20.0.
  function s7Address(area, block, type, offset) {
    offset = offset.trim();
    var out = area === 'DB' ? 'DB' + (block.trim() || '1') + '.' : area;
    if (type === 'BOOL') return out + (area === 'DB' ? 'DBX' : '') + (offset.indexOf('.') < 0 ? offset + '.0' : offset);
    var whole = offset.split('.')[0];
    if (area === 'DB') return out + type + whole;
    var letter = { BYTE: 'B', INT: 'W', DINT: 'D' }[type];
    return out + (letter || type) + whole;
  }

  function wire(root) {
    Array.prototype.forEach.call(root.querySelectorAll('a[data-load]'), function (a) {
      a.addEventListener('click', function (ev) {
        ev.preventDefault();
        load(new URL(a.href, window.location.href).searchParams);
      });
    });
    Array.prototype.forEach.call(root.querySelectorAll('form[data-load]'), function (form) {
      form.addEventListener('submit', function (ev) {
        ev.preventDefault();
        load(formQuery(form, ev.submitter));
      });
    });
    var builder = root.querySelector('[data-builder]');
    if (builder) {
      var form = builder.closest('form');
      var build = function () {
        var f = form.elements;
        f.add.value = s7Address(f.area.value, f.block.value, f.type.value, f.offset.value);
      };
      builder.addEventListener('input', build);
      builder.addEventListener('change', build);
    }
    Array.prototype.forEach.call(root.querySelectorAll('button[data-pick]'), function (b) {
      b.addEventListener('click', function () { choose(b.closest('tr')); });
    });
    Array.prototype.forEach.call(root.querySelectorAll('button[data-fill]'), function (b) {
      b.addEventListener('click', function () {
        var box = root.querySelector('input[name="one"]');
        if (!box) return;
        box.value = b.getAttribute('data-fill');
        box.focus();
      });
    });
    var filter = root.querySelector('input[data-filter]');
    if (filter) {
      filter.addEventListener('input', function () {
        var want = filter.value.toLowerCase();
        Array.prototype.forEach.call(root.querySelectorAll('tbody tr[data-name]'), function (tr) {
          tr.hidden = tr.getAttribute('data-name').toLowerCase().indexOf(want) < 0;
        });
      });
    }
  }

  // What the user has typed into the fragment's boxes (the pasted node id,
  // the tag box, the filter), so a reload the stream asks for keeps it.
  function typedIn(root) {
    var typed = [];
    Array.prototype.forEach.call(root.querySelectorAll('input'), function (input) {
      if (input.type === 'hidden' || input.value === input.defaultValue) return;
      typed.push({ name: input.name, filter: input.hasAttribute('data-filter'), value: input.value });
    });
    return typed;
  }

  function restoreTyped(root, typed) {
    var inputs = root.querySelectorAll('input');
    (typed || []).forEach(function (t) {
      var input = null;
      Array.prototype.forEach.call(inputs, function (candidate) {
        if (input || candidate.type === 'hidden') return;
        if (t.name ? candidate.name === t.name : t.filter && candidate.hasAttribute('data-filter')) input = candidate;
      });
      if (!input) return;
      input.value = t.value;
      input.dispatchEvent(new Event('input'));
    });
  }

  function show(html, typed) {
    var doc = new DOMParser().parseFromString(html, 'text/html');
    var root = doc.body.firstElementChild;
    body.textContent = '';
    if (!root) {
      setState("Couldn't load this. Close and try again.", false);
      return;
    }
    root = document.importNode(root, true);
    body.appendChild(root);
    setState(root.getAttribute('data-state') || '', !root.hasAttribute('data-bad'));
    wire(root);
    restoreTyped(root, typed);
    var first = root.querySelector('tr[data-first]');
    if (first) choose(first);
    var live = root.getAttribute('data-live');
    if (live && window.tallywickLive) source = window.tallywickLive(live, function (ev) { onLive(root, ev); });
  }

  function load(q, typed) {
    stop();
    clearPick();
    q = new URLSearchParams(q.toString());
    q.set('id', conn);
    q.set('for', field.slot);
    query = q;
    var mine = ++loads;
    setState('Loading…', true);
    window.fetch('/pick?' + q.toString(), { credentials: 'same-origin', cache: 'no-store' }).then(function (res) {
      return res.text().then(function (text) {
        if (mine !== loads) return;
        if (res.ok) {
          show(text, typed);
          return;
        }
        body.textContent = '';
        var plain = (res.headers.get('Content-Type') || '').indexOf('text/plain') === 0;
        setState((plain && text.trim() ? text.trim() : "Couldn't load this.") + ' Close and try again.', false);
      });
    }).catch(function () {
      if (mine !== loads) return;
      body.textContent = '';
      setState("Couldn't load this. Close and try again.", false);
    });
  }

  function pointInput(form, prefix) {
    return form.elements[prefix + (registers ? '.addr' : '.node')];
  }

  function open(button) {
    var form = button.form;
    var prefix = button.getAttribute('data-prefix');
    var label = button.getAttribute('data-label');
    if (!label) {
      var name = form.elements[button.getAttribute('data-label-from')];
      label = name && name.value.trim() ? name.value.trim() : 'this metric';
    }
    field = { button: button, form: form, prefix: prefix, slot: button.getAttribute('data-slot'), label: label,
              input: pointInput(form, prefix) };
    forLine.textContent = pickFor + ' · Find ' + find + ' for ' + label;
    var value = field.input.value.trim();
    var q = new URLSearchParams(registers ? '' : folder);
    if (value) q.set('one', value);
    if (registers) {
      q.set('area', fieldPart('area').value);
      // "Read it as" offers the field's own types, starting from its own.
      var types = fieldPart('type');
      readAs.textContent = '';
      Array.prototype.forEach.call(types.options, function (o) {
        readAs.appendChild(new Option(o.textContent, o.value));
      });
      readAs.value = value ? types.value : types.options[0].value;
      var low = fieldPart('low');
      lowBox.checked = !!(low && low.checked);
    }
    changedAt = {};
    // The fragment of an earlier Find is not this field's: gone before the
    // new one loads, so nothing is typed into or picked from it meanwhile.
    body.textContent = '';
    if (!picker.open) picker.showModal();
    load(q);
  }

  function use() {
    var tr = chosen;
    if (!tr || useButton.disabled) return;
    field.input.value = tr.getAttribute('data-key');
    field.input.classList.add('changed');
    if (registers) {
      var area = fieldPart('area');
      area.value = tr.getAttribute('data-area');
      area.dispatchEvent(new Event('change', { bubbles: true }));
      if (!tr.hasAttribute('data-bits')) {
        var type = fieldPart('type');
        type.value = readAs.value;
        type.dispatchEvent(new Event('change', { bubbles: true }));
        var low = fieldPart('low');
        if (low) low.checked = lowBox.checked;
      }
    } else {
      var where = new URLSearchParams(query.toString());
      ['one', 'id', 'for', 'reload', 'add'].forEach(function (k) { where.delete(k); });
      folder = where.toString();
    }
    // Marks the page as edited, so that it is not reloaded under the user.
    field.input.dispatchEvent(new Event('input', { bubbles: true }));
    picker.close();
  }

  readAs.addEventListener('change', showPicked);
  lowBox.addEventListener('change', showPicked);
  useButton.addEventListener('click', use);
  Array.prototype.forEach.call(picker.querySelectorAll('[data-close]'), function (b) {
    b.addEventListener('click', function () { picker.close(); });
  });
  picker.addEventListener('close', function () {
    stop();
    loads++;
    if (field) field.input.focus();
  });

  Array.prototype.forEach.call(document.querySelectorAll('button[data-find]'), function (button) {
    var input = pointInput(button.form, button.getAttribute('data-prefix'));
    if (!input) return;
    var label = function () { button.textContent = input.value.trim() ? 'Change' : 'Find'; };
    input.addEventListener('input', label);
    button.addEventListener('click', function () { open(button); });
    button.hidden = false;
  });
})();
