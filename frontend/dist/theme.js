// Applies the stored colour mode before the page paints.
(function () {
  var mode = localStorage.getItem('theme') || 'auto';
  if (mode === 'auto') mode = window.matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';
  document.documentElement.setAttribute('data-bs-theme', mode);
})();
