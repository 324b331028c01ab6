// Speed and time remaining: bytes over the last few seconds, so that the figures follow a changing
// connection without jumping with every progress event.

export const WINDOW_MS = 5000;

export class RateMeter {
  constructor(windowMs = WINDOW_MS) {
    this.windowMs = windowMs;
    this.samples = [];
  }

  // bytes: the running total; a smaller total (a slice sent again) starts the measurement anew.
  add(bytes, now) {
    const last = this.samples[this.samples.length - 1];
    if (last && bytes < last.bytes) this.samples = [];
    this.samples.push({ bytes, at: now });
    // Keep one sample older than the window as its left edge.
    while (this.samples.length > 2 && this.samples[1].at <= now - this.windowMs) this.samples.shift();
  }

  reset() {
    this.samples = [];
  }

  // Bytes per second up to now: it falls while nothing moves. 0 until a second of data is there.
  rate(now) {
    if (this.samples.length < 2) return 0;
    const first = this.samples[0];
    const last = this.samples[this.samples.length - 1];
    const span = now - first.at;
    if (span < 1000) return 0;
    return Math.max(0, ((last.bytes - first.bytes) / span) * 1000);
  }
}

// Seconds left for the remaining bytes at a rate, or null while there is no rate to go by.
export function secondsLeft(remaining, rate) {
  if (remaining <= 0) return 0;
  if (!(rate > 0)) return null;
  return Math.ceil(remaining / rate);
}

// A duration rounded the way people read it: "45 s", "3 min 10 s", "2 h 5 min".
export function durationParts(seconds) {
  if (seconds < 60) return { s: seconds };
  if (seconds < 3600) return { min: Math.floor(seconds / 60), s: seconds % 60 };
  return { h: Math.floor(seconds / 3600), min: Math.floor((seconds % 3600) / 60) };
}
