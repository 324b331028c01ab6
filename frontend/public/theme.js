// Colour mode, applied before the first paint. A file of its own because the page allows no inline script.
(function () {
  'use strict';
  if (window.velquorTheme) return;

  var KEY = 'velquor.theme';
  var root = document.documentElement;
  var media = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;
  // Holds the choice for this visit when storage cannot be written.
  var visitMode = null;

  function stored() {
    try {
      var v = window.localStorage.getItem(KEY);
      return v === 'light' || v === 'dark' ? v : 'system';
    } catch (e) {
      return 'system';
    }
  }

  function mode() {
    return visitMode || stored();
  }

  function effective(m) {
    if (m === 'light' || m === 'dark') return m;
    return media && media.matches ? 'dark' : 'light';
  }

  function apply(notify) {
    var m = mode();
    var t = effective(m);
    root.setAttribute('data-theme', t);
    root.setAttribute('data-bs-theme', t);
    if (notify) {
      document.dispatchEvent(new CustomEvent('velquor:theme', { detail: { mode: m, theme: t } }));
    }
  }

  function set(m) {
    if (m !== 'light' && m !== 'dark') m = 'system';
    visitMode = null;
    try {
      if (m === 'system') window.localStorage.removeItem(KEY);
      else window.localStorage.setItem(KEY, m);
      if (stored() !== m) visitMode = m;
    } catch (e) {
      visitMode = m;
    }
    apply(true);
  }

  window.velquorTheme = {
    mode: mode,
    theme: function () { return effective(mode()); },
    set: set
  };

  if (media) {
    var onChange = function () { if (mode() === 'system') apply(true); };
    if (media.addEventListener) media.addEventListener('change', onChange);
    else if (media.addListener) media.addListener(onChange);
  }

  apply(false);
})();
