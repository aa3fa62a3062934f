#!/usr/bin/env python3
# Used by tools/flood/run-flood.sh and run-flood-groups.sh.
# One-packet RTP sources, each a new random SSRC, at a fixed rate to one multicast group, or spread
# in turn over GROUPS groups (addresses ADDR + i in the last byte, ports PORT + 2 i).
# Usage: flood.py ADDR PORT RATE SECS [GROUPS]
import ipaddress, random, socket, struct, sys, time
addr, port, rate, secs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
groups = int(sys.argv[5]) if len(sys.argv) > 5 else 1
targets = [(str(ipaddress.IPv4Address(addr) + i), port + 2 * i) for i in range(groups)]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
payload = bytes([0xFF]) * 160
start = time.monotonic(); sent = 0
while True:
    now = time.monotonic() - start
    if now >= secs: break
    due = int(now * rate)
    while sent < due:
        s.sendto(struct.pack("!BBHII", 0x80, 0, random.getrandbits(16), random.getrandbits(32),
                             random.getrandbits(32)) + payload, targets[sent % groups])
        sent += 1
    time.sleep(0.002)
print(f"flood: {sent} sources over {groups} group(s) in {secs:.0f} s", flush=True)
