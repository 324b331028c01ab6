// The browser's view of the network, for uploads that wait for it to come back.

export function isOnline() {
  return navigator.onLine !== false;
}

// Resolves after ms (Infinity: only) when the browser reports the network back; rejects with an
// AbortError when the signal fires.
export function waitForNetwork(ms, signal) {
  return new Promise((resolve, reject) => {
    let timer = null;
    const finish = (fn) => {
      clearTimeout(timer);
      window.removeEventListener('online', done);
      if (signal) signal.removeEventListener('abort', stop);
      fn();
    };
    const done = () => finish(resolve);
    const stop = () => finish(() => reject(new DOMException('aborted', 'AbortError')));
    if (signal && signal.aborted) return stop();
    if (Number.isFinite(ms)) timer = setTimeout(done, ms);
    window.addEventListener('online', done);
    if (signal) signal.addEventListener('abort', stop);
  });
}
