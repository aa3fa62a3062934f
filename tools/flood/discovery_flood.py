#!/usr/bin/env python3
# Used by tools/flood/run-discovery-flood.sh: a hostile party on the segment against discovery.
#   bodies  N           : an HTTP server whose every answer is a 4 MiB body, and N SSDP NOTIFYs of
#                         N devices pointing at it, sent as fast as they go
#   mirolan D G R SECS  : D devices, each announcing a new configuration version R times a second
#                         for SECS seconds; each serves a list of G talk groups (ids shared by all
#                         devices) whose addresses no group can join, so that every creation fails
#   cistech N           : N gv1 announcements of distinct channels from one sender
# Every datagram comes from 127.0.0.1, the address the HTTP server listens on.
import http.server, json, socket, sys, threading, time

SSDP = ("239.255.255.250", 1900)


def udp():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
    s.bind(("127.0.0.1", 0))
    return s


def notify(device, version, port):
    return (f"NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNTS: ssdp:alive\r\n"
            f"X-MIROLAN-ID: {device}\r\nX-MIROLAN-CV: {version}\r\n"
            f"LOCATION: http://127.0.0.1:{port}/{device}\r\nCACHE-CONTROL: max-age=1800\r\n\r\n").encode()


def serve(body_of):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            body = body_of(self.path.strip("/"))
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            try:
                self.wfile.write(body)
            except OSError:
                pass

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def bodies(count):
    body = b"x" * (4 * 1024 * 1024)
    port = serve(lambda device: body)
    s = udp()
    # Paced so that nearly every device is fetched (at most 16 fetches run at once).
    for n in range(count):
        s.sendto(notify(f"big-{n}", 1, port), SSDP)
        time.sleep(0.02)
    print(f"bodies: {count} NOTIFYs to 4 MiB bodies sent", flush=True)


def mirolan(devices, groups, rate, secs):
    # Port 0 everywhere: the group's connection cannot be opened, so every creation fails.
    talk = [{"id": f"tg-{g}", "type": 1, "name": f"tg {g}", "rx": {"address": "239.1.2.3", "port": 0},
             "tx": {"address": "239.1.2.3", "port": 0}} for g in range(groups)]
    cache = {}

    def body_of(device):
        if device not in cache:
            cache[device] = json.dumps({"thingInfo": {"id": device}, "talkGroups": talk}).encode()
        return cache[device]

    port = serve(body_of)
    s = udp()
    start = time.monotonic()
    version = 0
    while time.monotonic() - start < secs:
        version += 1
        for d in range(devices):
            s.sendto(notify(f"dev-{d}", version, port), SSDP)
        time.sleep(1.0 / rate)
    print(f"mirolan: {devices} devices announced {version} versions of {groups} groups", flush=True)


def cistech(count, address, port):
    s = udp()
    head = bytes(12) + b"\x03" + b"gv1\x05_roip\x04_tcp\x05local" + bytes(13)
    for n in range(count):
        s.sendto(head + f"chan{n}-239.9.9.9-5004\"".encode(), (address, port))
        if n % 200 == 199:
            time.sleep(0.01)
    print(f"cistech: {count} announcements sent", flush=True)


mode = sys.argv[1]
if mode == "bodies":
    bodies(int(sys.argv[2]))
elif mode == "mirolan":
    mirolan(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5]))
elif mode == "cistech":
    cistech(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]))
else:
    sys.exit(f"unknown mode {mode}")
