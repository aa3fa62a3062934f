#!/usr/bin/env python3
# Used by tools/flood/run-flood.sh and run-flood-groups.sh.
# RTP sources, each a new random SSRC sending PACKETS packets in sequence (one by default) back to
# back, at a fixed rate of packets to one multicast group, or each source to the next of GROUPS
# groups in turn (addresses ADDR + i, ports PORT + 2 i).
# Usage: flood.py ADDR PORT RATE SECS [GROUPS] [PACKETS]
import ipaddress, random, socket, struct, sys, time
addr, port, rate, secs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
groups = int(sys.argv[5]) if len(sys.argv) > 5 else 1
packets = max(1, int(sys.argv[6])) if len(sys.argv) > 6 else 1
targets = [(str(ipaddress.IPv4Address(addr) + i), port + 2 * i) for i in range(groups)]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
payload = bytes([0xFF]) * 160
start = time.monotonic(); sent = 0; sources = 0
while True:
    now = time.monotonic() - start
    if now >= secs: break
    due = int(now * rate)
    while sent < due:
        ssrc, sequence, timestamp = random.getrandbits(32), random.getrandbits(16), random.getrandbits(32)
        target = targets[sources % groups]
        for k in range(packets):
            s.sendto(struct.pack("!BBHII", 0x80, 0, (sequence + k) & 0xFFFF, (timestamp + 160 * k) & 0xFFFFFFFF,
                                 ssrc) + payload, target)
        sent += packets; sources += 1
    time.sleep(0.002)
print(f"flood: {sent} packets from {sources} sources over {groups} group(s) in {secs:.0f} s", flush=True)
