// Uploads files with the real tus client and prints one JSON line per file.
// Usage: node upload.mjs '<job as JSON>'
//   job.endpoint   collection URL
//   job.files      [{path, metadata, uploadUrl?, deferLength?}]
//   job.options    passed to tus.Upload (chunkSize, parallelUploads, metadataForPartialUploads, retryDelays)
//   job.abortAfter stop each upload once this many bytes are accepted; job.terminate also deletes it
//   job.concurrency how many files run at once (default 3)
import fs from 'node:fs'
import { PassThrough } from 'node:stream'
import * as tus from 'tus-js-client'

const job = JSON.parse(process.argv[2])

function uploadOne(file) {
  return new Promise((resolve) => {
    const result = { path: file.path, url: null, ok: false, error: null, status: null, startOffset: null }
    // A deferred length needs a plain stream, whose end the client only learns by reading it.
    const input = file.deferLength ? fs.createReadStream(file.path).pipe(new PassThrough()) : fs.createReadStream(file.path)
    const upload = new tus.Upload(input, {
      endpoint: job.endpoint,
      uploadUrl: file.uploadUrl || null,
      metadata: file.metadata,
      chunkSize: 8 * 1024 * 1024,
      retryDelays: [0, 250, 500, 1000, 2000, 3000, 5000],
      uploadLengthDeferred: Boolean(file.deferLength),
      ...job.options,
      onUploadUrlAvailable() { result.url = upload.url },
      onChunkComplete(chunk, accepted) {
        if (result.startOffset === null) result.startOffset = accepted - chunk
        if (job.abortAfter && accepted >= job.abortAfter && !result.aborted) {
          result.aborted = true
          upload.abort(Boolean(job.terminate)).then(() => resolve(result), (err) => {
            result.error = String(err)
            resolve(result)
          })
        }
      },
      onSuccess() {
        result.url = upload.url
        result.ok = true
        resolve(result)
      },
      onError(err) {
        result.error = String(err.message || err)
        result.status = err.originalResponse ? err.originalResponse.getStatus() : null
        if (err.originalResponse) result.body = err.originalResponse.getBody()
        resolve(result)
      },
    })
    upload.start()
  })
}

const queue = [...job.files]
const results = []
async function worker() {
  while (queue.length > 0) results.push(await uploadOne(queue.shift()))
}
await Promise.all(Array.from({ length: job.concurrency || 3 }, worker))
for (const r of results) console.log(JSON.stringify(r))
