#!/usr/bin/env python3
# Used by tools/flood/run-discovery-flood.sh: a hostile party on the segment against discovery.
#   bodies  N           : an HTTP server whose every answer is a 4 MiB body, and N SSDP NOTIFYs of
#                         N devices pointing at it, sent as fast as they go
#   mirolan D G R SECS  : D devices, each announcing a new configuration version R times a second
#                         for SECS seconds; each serves a list of G talk groups (ids shared by all
#                         devices) whose addresses no group can join, so that every creation fails
#   cistech N           : N gv1 announcements of distinct channels from one sender
#   sap G ROUNDS GAP    : a node announcing G groups over SAP/SDP at once, then falling silent, so
#                         that they all age out together; ROUNDS times, each with fresh ids, GAP
#                         seconds apart
# Every datagram comes from 127.0.0.1, the address the HTTP server listens on.
import hashlib, http.server, json, socket, sys, threading, time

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


SAP = ("224.2.127.254", 9875)
SAP_DIGEST_SEED = "{61C9C4F2-3D3B-45AA-80F4-36DCF7E12FEB}"


def crc16(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def sap_datagram(lines):
    digest = hashlib.sha256((SAP_DIGEST_SEED + "".join(lines)).encode()).hexdigest().upper()
    text = "".join(line + "\r\n" for line in lines) + f"a=ostreldigest:{digest}\r\n"
    body = text.encode()
    crc = crc16(body)
    head = bytes([0x20, 0, 0, crc >> 8, crc & 0xFF, 0, 0, 0, 0]) + b"application/vnd.vellumar.tpk" + b"\0"
    return head + body


def sap(groups, rounds, gap):
    s = udp()
    for r in range(rounds):
        started = time.monotonic()
        for first in range(0, groups, 50):
            lines = [f"a=ostrelgroup:R{r}-G{n} 1 239.77.{n // 250}.{n % 250 + 1} 5000"
                     for n in range(first, min(first + 50, groups))]
            s.sendto(sap_datagram(lines + ["t=0 0", "a=ostrelnode:{FLOOD-NODE}"]), SAP)
            time.sleep(0.002)
        print(f"sap: round {r}: {groups} groups announced", flush=True)
        if r + 1 < rounds:
            time.sleep(max(0.0, gap - (time.monotonic() - started)))


mode = sys.argv[1]
if mode == "bodies":
    bodies(int(sys.argv[2]))
elif mode == "mirolan":
    mirolan(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5]))
elif mode == "cistech":
    cistech(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]))
elif mode == "sap":
    sap(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]))
else:
    sys.exit(f"unknown mode {mode}")
