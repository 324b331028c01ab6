import { describe, expect, it } from 'vitest';
import { translate } from '../../src/lib/i18n-core.js';
import { messages } from '../../src/lib/messages.js';
import { translateDetail } from '../../src/lib/security-events.js';

describe('security event details', () => {
  const en = (key, params) => translate(messages, 'en', key, params);
  it.each([
    ['fehlgeschlagene admin-anmeldung', 'Failed sign-in to the administration'],
    ['falsches passwort auf der startseite', 'Wrong password on the start page'],
    ['zugriff auf unbekannten upload-link', 'Access to an unknown upload link'],
    ['unbekannter upload-token beim datei-anmelden', 'Unknown upload token when a file was announced'],
    ['sperre vom admin aufgehoben', 'Block lifted by an administrator'],
    ['lokal gesperrt bis 2026-03-04T10:20:30+01:00', 'Blocked locally until <2026-03-04T10:20:30+01:00>'],
    ['uploader: 5 x bad_password in 10 Minuten', '5× Wrong password in 10 min'],
    ['an CrowdSec gemeldet: uploader: 12 x link_guess in 3 Minuten', 'Reported to CrowdSec: 12× Link guessed in 3 min'],
    ['uploader: 5 x neue_art in 10 Minuten', '5× neue_art in 10 min'],
    ['etwas Neues', 'etwas Neues'],
  ])('%j', (detail, want) => {
    expect(translateDetail(detail, en, (v) => `<${v}>`)).toBe(want);
  });
});
