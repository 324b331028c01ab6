import { bytesFromSize, sizeFromBytes } from './units.js';

// The settings form: every field of the runtime settings, with the defaults of an unset value. The
// upload size limit is edited as a number and a unit and sent in bytes.
export const TEXT_FIELDS = [
  'storage_base_path', 'report_recipients', 'smtp_host', 'smtp_user', 'smtp_from',
  'crowdsec_lapi_url', 'crowdsec_machine_id', 'crowdsec_scenario',
];
export const NUMBER_FIELDS = [
  'report_hour', 'smtp_port', 'max_password_attempts', 'max_link_guesses', 'abuse_window_minutes',
  'local_block_minutes', 'crowdsec_ban_minutes', 'upload_expiry_hours',
];
export const BOOL_FIELDS = ['report_enabled', 'local_block_enabled', 'crowdsec_enabled'];

export function formFromSettings(s) {
  const f = { smtp_password: '', crowdsec_machine_password: '' };
  for (const k of TEXT_FIELDS) f[k] = s[k] ?? '';
  for (const k of NUMBER_FIELDS) f[k] = s[k] ?? 0;
  for (const k of BOOL_FIELDS) f[k] = !!s[k];
  f.smtp_security = s.smtp_security || 'starttls';
  f.upload_expiry_hours = s.upload_expiry_hours ?? 168;
  const size = sizeFromBytes(s.max_upload_bytes);
  f.max_upload_size = size.value;
  f.max_upload_unit = size.unit;
  return f;
}

// The PUT body: every field, texts never missing, passwords empty to keep the stored ones.
export function settingsBody(f) {
  const body = {};
  for (const k of TEXT_FIELDS) body[k] = f[k] ?? '';
  for (const k of NUMBER_FIELDS) body[k] = Number(f[k]) || 0;
  for (const k of BOOL_FIELDS) body[k] = !!f[k];
  body.max_upload_bytes = bytesFromSize(f.max_upload_size, f.max_upload_unit);
  body.smtp_security = f.smtp_security || 'starttls';
  body.smtp_password = f.smtp_password || '';
  body.crowdsec_machine_password = f.crowdsec_machine_password || '';
  return body;
}

export function storageLevel(percent) {
  if (percent >= 90) return 'danger';
  if (percent >= 75) return 'warning';
  return 'success';
}
