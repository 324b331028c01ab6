fetch('/api/v1/system/info')
  .then((r) => r.json())
  .then((info) => {
    const p = document.createElement('p');
    p.textContent = `Version ${info.version} (Build ${info.build})`;
    document.getElementById('app').appendChild(p);
  })
  .catch(() => {});
