// Details of security events and reasons of blocks arrive as the server writes them, in German; the
// known ones are shown through the interface texts, anything else as it came.
const FIXED = {
  'fehlgeschlagene admin-anmeldung': 'security.details.adminLogin',
  'falsches passwort auf der startseite': 'security.details.startPassword',
  'zugriff auf unbekannten upload-link': 'security.details.unknownLink',
  'unbekannter upload-token beim datei-anmelden': 'security.details.unknownUploadToken',
  'sperre vom admin aufgehoben': 'security.details.unblocked',
};

const KINDS = ['bad_password', 'link_guess', 'reported', 'blocked', 'unblocked'];

// t is the text lookup of the current language, date the way it shows an instant.
export function translateDetail(text, t, date = (v) => v) {
  const s = String(text ?? '');
  if (FIXED[s]) return t(FIXED[s]);
  let m = /^lokal gesperrt bis (.+)$/.exec(s);
  if (m) return t('security.details.blockedUntil', { until: date(m[1]) });
  m = /^an CrowdSec gemeldet: (.+)$/.exec(s);
  if (m) return t('security.details.reported', { reason: translateDetail(m[1], t, date) });
  m = /^uploader: (\d+) x (\S+) in (\d+) Minuten$/.exec(s);
  if (m) {
    const kind = KINDS.includes(m[2]) ? t(`security.kinds.${m[2]}`) : m[2];
    return t('security.details.threshold', { count: Number(m[1]), kind, minutes: m[3] });
  }
  return s;
}
