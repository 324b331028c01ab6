// @tus/server with @tus/file-store, the peer that the benchmark compares against.
// Usage: node tus_server.mjs <port> <directory>
import { FileStore } from '@tus/file-store'
import { Server } from '@tus/server'

const [port, directory] = process.argv.slice(2)
const server = new Server({ path: '/files', datastore: new FileStore({ directory }) })
server.listen({ host: '127.0.0.1', port: Number(port) }, () => console.log('listening'))
