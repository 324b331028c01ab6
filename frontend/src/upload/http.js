// One HTTP request of the upload protocol. XMLHttpRequest rather than fetch: only it reports how much
// of a request body has gone out, which the speed display needs within an 8 MiB slice.

// Resolves with { status, header(name), text }; status 0 when no answer came (network down, server
// gone). Rejects with an AbortError when the signal fires.
export function request({ method, url, headers = {}, body = null, signal, onSent }) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    const aborted = () => reject(new DOMException('aborted', 'AbortError'));
    if (signal && signal.aborted) return aborted();
    xhr.open(method, url);
    for (const [name, value] of Object.entries(headers)) xhr.setRequestHeader(name, value);
    if (onSent) xhr.upload.onprogress = (ev) => onSent(ev.loaded);
    const stop = () => xhr.abort();
    if (signal) signal.addEventListener('abort', stop, { once: true });
    const settle = (answer) => {
      if (signal) signal.removeEventListener('abort', stop);
      answer();
    };
    xhr.onload = () =>
      settle(() => resolve({ status: xhr.status, header: (name) => xhr.getResponseHeader(name), text: xhr.responseText }));
    xhr.onerror = () => settle(() => resolve({ status: 0, header: () => null, text: '' }));
    xhr.ontimeout = xhr.onerror;
    xhr.onabort = () => settle(aborted);
    xhr.send(body);
  });
}
