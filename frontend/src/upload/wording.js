// Choices of wording that depend on numbers: singular or plural, and how long something takes.
import { durationParts } from './rate.js';

// "upload.files" with 1 gives "upload.files.one", with any other count "upload.files.other".
export function pluralKey(key, count) {
  return `${key}.${count === 1 ? 'one' : 'other'}`;
}

// The text key and values of a duration in seconds.
export function durationText(seconds) {
  const parts = durationParts(seconds);
  const unit = 'h' in parts ? 'h' : 'min' in parts ? 'min' : 's';
  return { key: `upload.duration.${unit}`, params: parts };
}
