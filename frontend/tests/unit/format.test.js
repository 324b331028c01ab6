import { describe, expect, it } from 'vitest';
import { humanSize, joinPreview, localInputToISO } from '../../src/lib/format.js';
import { fileBadge, linkAddress, relativeToBase } from '../../src/lib/links.js';
import { formFromSettings, settingsBody, storageLevel } from '../../src/lib/settings.js';

describe('humanSize', () => {
  it.each([
    [0, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1536, '1.5 KB'], [1048576, '1.0 MB'],
    [1048525, '1024.0 KB'], [1024 ** 6, '1024.0 PB'], [-1, '–'], [NaN, '–'], [undefined, '–'],
  ])('%s -> %s', (n, want) => {
    expect(humanSize(n)).toBe(want);
  });
});

describe('linkAddress', () => {
  it.each([
    ['origin when no public base', { token: 'T1', public_base_url: '' }, 'http://host:1/#/u/T1'],
    ['public base without trailing slash', { token: 'T2', public_base_url: 'https://up.example/' }, 'https://up.example/#/u/T2'],
    ['public base with several slashes', { token: 'T3', public_base_url: 'https://up.example//' }, 'https://up.example/#/u/T3'],
  ])('%s', (_, link, want) => {
    expect(linkAddress(link, 'http://host:1')).toBe(want);
  });
});

describe('paths of forms', () => {
  it('shows a stored directory relative to the base path only below it', () => {
    expect(relativeToBase('/srv/up/a/b', '/srv/up')).toBe('a/b');
    expect(relativeToBase('/srv/upload/a', '/srv/up')).toBe('/srv/upload/a');
    expect(relativeToBase('/x', '')).toBe('/x');
  });
  it('previews base + "/" + input', () => {
    expect(joinPreview('/srv/up/', 'kunde')).toBe('/srv/up/kunde');
  });
  it('sends the expiry as a UTC instant', () => {
    const iso = localInputToISO('2030-01-02T03:04');
    expect(iso).toMatch(/^2030-01-0\dT\d\d:04:00\.000Z$/);
    expect(new Date(iso).getTime()).toBe(new Date(2030, 0, 2, 3, 4).getTime());
    expect(localInputToISO('')).toBeNull();
  });
});

describe('file badges of a link', () => {
  it.each([
    [{ status: 'complete', checksum_verified: true, checksum: 'a'.repeat(64) }, 'links.fileVerified', 'a'.repeat(16)],
    [{ status: 'complete', checksum_verified: false }, 'links.fileComplete', undefined],
    [{ status: 'corrupt' }, 'links.fileCorrupt', undefined],
    [{ status: 'uploading' }, 'links.fileIncomplete', undefined],
  ])('%j', (file, key, title) => {
    expect(fileBadge(file).key).toBe(key);
    expect(fileBadge(file).title).toBe(title);
  });
});

describe('settings form', () => {
  it('sends every field, empty passwords, and starttls when the security is unset', () => {
    const body = settingsBody(formFromSettings({ smtp_security: '', report_hour: 7, crowdsec_enabled: 1 }));
    expect(body.smtp_security).toBe('starttls');
    expect(body.smtp_password).toBe('');
    expect(body.crowdsec_machine_password).toBe('');
    expect(body.storage_base_path).toBe('');
    expect(body.report_hour).toBe(7);
    expect(body.crowdsec_enabled).toBe(true);
    expect(body.upload_expiry_hours).toBe(168);
    expect(Object.keys(body).sort()).toEqual([
      'abuse_window_minutes', 'crowdsec_ban_minutes', 'crowdsec_enabled', 'crowdsec_lapi_url', 'crowdsec_machine_id',
      'crowdsec_machine_password', 'crowdsec_scenario', 'local_block_enabled', 'local_block_minutes', 'max_link_guesses',
      'max_password_attempts', 'max_upload_bytes', 'report_enabled', 'report_hour', 'report_recipients', 'smtp_from',
      'smtp_host', 'smtp_password', 'smtp_port', 'smtp_security', 'smtp_user', 'storage_base_path', 'upload_expiry_hours',
    ]);
  });
  it('edits the upload size limit in units and sends it in bytes', () => {
    const form = formFromSettings({ max_upload_bytes: 2 * 1024 ** 3 });
    expect([form.max_upload_size, form.max_upload_unit]).toEqual([2, 'GB']);
    expect(settingsBody(form).max_upload_bytes).toBe(2 * 1024 ** 3);
    Object.assign(form, { max_upload_size: 250, max_upload_unit: 'MB' });
    expect(settingsBody(form).max_upload_bytes).toBe(250 * 1024 ** 2);
    Object.assign(form, { max_upload_size: '' });
    expect(settingsBody(form).max_upload_bytes).toBe(0);
  });
  it.each([[0, 'success'], [74.9, 'success'], [75, 'warning'], [89.9, 'warning'], [90, 'danger'], [120, 'danger']])('%s %% is %s', (p, c) => {
    expect(storageLevel(p)).toBe(c);
  });
});
