"""The raw reference of an upload: the file's bytes sent over loopback, written to the same disk and
flushed. Prints the seconds it took. Usage: raw_reference.py <source> <destination>"""
import os
import socket
import sys
import threading
import time

source, destination = sys.argv[1], sys.argv[2]
listener = socket.create_server(("127.0.0.1", 0))
port = listener.getsockname()[1]


def receive():
    conn, _ = listener.accept()
    with conn, open(destination, "wb") as out:
        buffer = bytearray(1 << 20)
        view = memoryview(buffer)
        while True:
            n = conn.recv_into(buffer)
            if n == 0:
                break
            out.write(view[:n])
        out.flush()
        os.fsync(out.fileno())


started = time.perf_counter()
receiver = threading.Thread(target=receive)
receiver.start()
with socket.create_connection(("127.0.0.1", port)) as s, open(source, "rb") as f:
    s.sendfile(f)
receiver.join()
print(f"{time.perf_counter() - started:.2f}")
