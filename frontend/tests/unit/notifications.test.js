import { describe, expect, it } from 'vitest';
import { changes, deliveryState, deliveryWhen, normalizeAddresses, recipientHint, shownSecret } from '../../src/lib/notifications.js';
import { messages } from '../../src/lib/messages.js';
import { translate } from '../../src/lib/i18n-core.js';

const saved = { notify_email: true, notify_addresses: 'a@example.org, b@example.org', webhook_url: 'https://hooks.example.org/x', webhook_secret_set: true };
const form = (over) => ({ notify_email: true, notify_addresses: 'a@example.org, b@example.org', webhook_url: 'https://hooks.example.org/x', ...over });

describe('changes', () => {
  it.each([
    ['nothing touched', {}, null],
    ['only spacing and empty entries differ', { notify_addresses: ' a@example.org,,b@example.org , ' }, null],
    ['the same address with blanks around it', { webhook_url: '  https://hooks.example.org/x ' }, null],
    ['mail switched off, nothing else sent', { notify_email: false }, { notify_email: false }],
    ['recipients sent tidied', { notify_addresses: 'c@example.org ,d@example.org,' }, { notify_addresses: 'c@example.org, d@example.org' }],
    ['recipients cleared', { notify_addresses: ' , ' }, { notify_addresses: '' }],
    ['webhook removed', { webhook_url: '   ' }, { webhook_url: '' }],
    ['new webhook trimmed', { webhook_url: ' http://127.0.0.1:9/hook ' }, { webhook_url: 'http://127.0.0.1:9/hook' }],
    ['a case change is a change', { webhook_url: 'https://hooks.example.org/X' }, { webhook_url: 'https://hooks.example.org/X' }],
    ['two fields at once', { notify_email: false, webhook_url: '' }, { notify_email: false, webhook_url: '' }],
  ])('%s', (_, over, want) => {
    expect(changes(saved, form(over))).toEqual(want);
  });

  it('treats missing server fields as off and empty', () => {
    const bare = { link_id: 3, notify_email: false };
    expect(changes(bare, { notify_email: false, notify_addresses: '', webhook_url: '' })).toBeNull();
    expect(changes(bare, { notify_email: false, notify_addresses: '', webhook_url: 'https://x.example' })).toEqual({ webhook_url: 'https://x.example' });
  });
});

describe('normalizeAddresses', () => {
  it.each([
    ['', ''], [null, ''], [' , ,', ''], ['a@x.de', 'a@x.de'], ['a@x.de,b@x.de', 'a@x.de, b@x.de'], ['  a@x.de ,\tb@x.de  ', 'a@x.de, b@x.de'],
  ])('%j → %j', (text, want) => {
    expect(normalizeAddresses(text)).toBe(want);
  });
});

describe('recipientHint', () => {
  it.each([
    ['typed recipients need no hint', 'x@example.org', 'admin@example.org', null],
    ['typed recipients, no default either', 'x@example.org', '', null],
    ['empty goes to the creator', '', 'admin@example.org', { key: 'notify.toCreator', address: 'admin@example.org' }],
    ['only commas count as empty', ' , ', 'admin@example.org', { key: 'notify.toCreator', address: 'admin@example.org' }],
    ['no address anywhere is a warning', '', '', { key: 'notify.noAddress', warn: true }],
    ['missing default is no address', '', undefined, { key: 'notify.noAddress', warn: true }],
  ])('%s', (_, addresses, fallback, want) => {
    expect(recipientHint(addresses, fallback)).toEqual(want);
  });
});

describe('shownSecret', () => {
  it.each([
    ['a fresh secret is shown', '', { webhook_secret: 's1', webhook_secret_set: true }, 's1'],
    ['a rotated secret replaces the old one', 's1', { webhook_secret: 's2', webhook_secret_set: true }, 's2'],
    ['a later save keeps it on screen', 's1', { webhook_secret_set: true }, 's1'],
    ['removing the webhook hides it', 's1', { webhook_secret_set: false }, ''],
    ['a loaded page never has one', '', { webhook_secret_set: true }, ''],
  ])('%s', (_, current, answer, want) => {
    expect(shownSecret(current, answer)).toBe(want);
  });
});

describe('deliveries', () => {
  const states = [
    ['collecting', 'wartet auf weitere Dateien', 'waiting for more files'],
    ['sending', 'wird zugestellt', 'being delivered'],
    ['pending', 'neuer Versuch geplant', 'retry scheduled'],
    ['sent', 'zugestellt', 'delivered'],
    ['failed', 'aufgegeben', 'given up'],
  ];
  it.each(states)('%s reads "%s" / "%s"', (state, de, en) => {
    const { key } = deliveryState(state);
    expect(translate(messages, 'de', key)).toBe(de);
    expect(translate(messages, 'en', key)).toBe(en);
  });

  it('gives every known state its own colour and shows an unknown one as named', () => {
    expect(new Set(states.map(([s]) => deliveryState(s).cls)).size).toBe(states.length);
    expect(deliveryState('paused')).toEqual({ text: 'paused', cls: 'text-bg-secondary' });
  });

  const at = { first_at: '2026-12-18T05:00:00Z', due_at: '2026-12-18T05:05:00Z' };
  it.each([
    ['collecting waits until it is due', { ...at, state: 'collecting', sent_at: null }, { key: 'notify.dueAt', at: at.due_at }],
    ['a retry names the next attempt', { ...at, state: 'pending', sent_at: null }, { key: 'notify.retryAt', at: at.due_at }],
    ['a sent one names when', { ...at, state: 'sent', sent_at: '2026-12-18T05:06:00Z' }, { key: 'notify.sentAt', at: '2026-12-18T05:06:00Z' }],
    ['on its way, nothing is due', { ...at, state: 'sending', sent_at: null }, null],
    ['given up, nothing is due', { ...at, state: 'failed', sent_at: null }, null],
  ])('%s', (_, delivery, want) => {
    expect(deliveryWhen(delivery)).toEqual(want);
  });
});
