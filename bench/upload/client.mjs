// Uploads the given files with tus-js-client and prints the timings and its own CPU time as JSON.
// Usage: node client.mjs '{"endpoint": ..., "files": [{"path": ..., "metadata": {...}}], "concurrency": n}'
import fs from 'node:fs'
import * as tus from 'tus-js-client'

const job = JSON.parse(process.argv[2])

function uploadOne(file) {
  return new Promise((resolve, reject) => {
    const started = performance.now()
    const upload = new tus.Upload(fs.createReadStream(file.path), {
      endpoint: job.endpoint,
      metadata: file.metadata,
      chunkSize: 8 * 1024 * 1024,
      retryDelays: [],
      onSuccess() {
        resolve({ ms: performance.now() - started })
      },
      onError: reject,
    })
    upload.start()
  })
}

const queue = [...job.files]
const results = []
async function worker() {
  while (queue.length > 0) results.push(await uploadOne(queue.shift()))
}
const started = performance.now()
await Promise.all(Array.from({ length: job.concurrency || 1 }, worker))
const cpu = process.cpuUsage()
console.log(JSON.stringify({ totalMs: performance.now() - started, cpuMs: (cpu.user + cpu.system) / 1000, files: results }))
