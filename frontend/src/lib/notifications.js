// The notification settings of one link: what a save sends, and how deliveries are shown.

export const MAX_URL = 2048;
export const MAX_ADDRESSES = 1000;

// Recipients as one comma-separated line, blanks and empty entries dropped, so "a@x.de,, b@x.de "
// and "a@x.de, b@x.de" count as the same list.
export function normalizeAddresses(text) {
  return String(text ?? '').split(',').map((a) => a.trim()).filter(Boolean).join(', ');
}

export function formFrom(settings) {
  return {
    notify_email: !!settings.notify_email,
    notify_addresses: settings.notify_addresses || '',
    webhook_url: settings.webhook_url || '',
  };
}

// Only the settings the user changed go out: the server keeps every key left out, and sending an
// unchanged webhook address again must not look like a new one. Null when nothing changed.
export function changes(saved, form) {
  const before = formFrom(saved);
  const body = {};
  if (form.notify_email !== before.notify_email) body.notify_email = form.notify_email;
  const addresses = normalizeAddresses(form.notify_addresses);
  if (addresses !== normalizeAddresses(before.notify_addresses)) body.notify_addresses = addresses;
  const url = form.webhook_url.trim();
  if (url !== before.webhook_url.trim()) body.webhook_url = url;
  return Object.keys(body).length ? body : null;
}

// The hint under the recipients: none once addresses are typed; otherwise where the mail goes
// without them, or that they are needed.
export function recipientHint(addresses, defaultAddress) {
  if (normalizeAddresses(addresses)) return null;
  if (defaultAddress) return { key: 'notify.toCreator', address: defaultAddress };
  return { key: 'notify.noAddress', warn: true };
}

// The server hands a webhook secret out once, in the answer that made it. It stays on screen until
// a newer one replaces it or the webhook is removed.
export function shownSecret(current, answer) {
  if (answer.webhook_secret) return answer.webhook_secret;
  return answer.webhook_secret_set ? current : '';
}

const STATES = {
  collecting: { key: 'notify.stateCollecting', cls: 'text-bg-info' },
  sending: { key: 'notify.stateSending', cls: 'text-bg-primary' },
  pending: { key: 'notify.statePending', cls: 'text-bg-warning' },
  sent: { key: 'notify.stateSent', cls: 'text-bg-success' },
  failed: { key: 'notify.stateFailed', cls: 'text-bg-danger' },
};

// A state this page does not know yet is shown as the server names it.
export function deliveryState(state) {
  return STATES[state] || { text: String(state ?? ''), cls: 'text-bg-secondary' };
}

const KINDS = { mail: 'notify.kindMail', webhook: 'notify.kindWebhook' };

export function deliveryKind(kind) {
  return KINDS[kind] ? { key: KINDS[kind] } : { text: String(kind ?? '') };
}

// The one time worth showing beside the start: when it went out, or when the next step is due.
// A delivery on its way or given up has no next step.
export function deliveryWhen(d) {
  if (d.sent_at) return { key: 'notify.sentAt', at: d.sent_at };
  if (d.state === 'collecting') return { key: 'notify.dueAt', at: d.due_at };
  if (d.state === 'pending') return { key: 'notify.retryAt', at: d.due_at };
  return null;
}
