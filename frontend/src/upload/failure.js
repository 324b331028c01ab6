// Why an upload stopped, and what the page says about it.

export class UploadFailure extends Error {
  // status: the HTTP status of the answer that ended the upload (0 without one); code: the refusal
  // code the server put in front of its text ("ERR_LINK_DISABLED: ..."), or a reason of the page
  // itself ("changed" for a file that changed on disk).
  constructor(status, code = '') {
    super(code || `HTTP ${status}`);
    this.status = status;
    this.code = code;
  }
}

export function refusalCode(text) {
  const m = /^(ERR_[A-Z_]+):/.exec(text || '');
  return m ? m[1] : '';
}

// Refusals that no retry can turn into success: the person has to do something else.
const FINAL_BY_CODE = {
  ERR_LINK_DISABLED: 'upload.err.disabled',
  ERR_LINK_EXPIRED: 'uploadList.err410',
  ERR_LINK_INVALID: 'upload.err.linkInvalid',
  ERR_LINK_UNKNOWN: 'uploadList.err404',
  ERR_TOO_LARGE: 'uploadList.err413',
  ERR_INVALID_PATH: 'upload.err.badName',
  changed: 'upload.err.changed',
  tooLarge: 'upload.err.tooLarge',
};

// Refusals without a code, by status; every other one may succeed when tried again.
const BY_STATUS = {
  403: 'uploadList.err403',
  413: 'uploadList.err413',
  460: 'uploadList.err460',
  507: 'uploadList.err507',
};

// The text key of a failure, and whether a retry is offered.
export function describeFailure(failure) {
  const finalKey = FINAL_BY_CODE[failure.code];
  if (finalKey) return { key: finalKey, final: true };
  const key = BY_STATUS[failure.status] || 'uploadList.errOther';
  return { key, final: failure.status === 413 };
}
