#!/usr/bin/env python3
# Used by tools/flood/run-flood.sh.
# One-packet RTP sources, each a new SSRC, at a fixed rate to one multicast group.
import os, socket, struct, sys, time
addr, port, rate, secs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
payload = bytes([0xFF]) * 160
start = time.monotonic(); sent = 0; ssrc = 0x50000000
while True:
    now = time.monotonic() - start
    if now >= secs: break
    due = int(now * rate)
    while sent < due:
        ssrc += 1
        s.sendto(struct.pack("!BBHII", 0x80, 0, 1, 160, ssrc) + payload, (addr, port))
        sent += 1
    time.sleep(0.002)
print(f"flood: {sent} sources in {secs:.0f} s", flush=True)
