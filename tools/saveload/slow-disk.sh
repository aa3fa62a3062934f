# A storage root on a disk whose writes can be slowed to a few per second: an ext4 file system on a
# loop device over a sparse image, and a block I/O cgroup limiting the write operations per second
# of the processes put into it (cgroup v2 "io.max" where the io controller is there, else v1
# "blkio.throttle.write_iops_device"). A file's fsync submits its writes from the syncing thread,
# so the limit bounds the syncs of a recorder in that cgroup.
# Sourced (root). slow_disk_up <image> <mount point> <megabytes>; slow_disk_limit <writes/s, 0 for
# none>; slow_disk_run <command...> runs a command inside the cgroup; slow_disk_down kills what
# still runs in the cgroup (only what slow_disk_run started) and removes everything, whatever state
# it is in, so callers run it from an EXIT trap.

slow_disk_loop=""
slow_disk_mount=""
slow_disk_image=""
slow_disk_cgroup=""
slow_disk_v2=0

slow_disk_up() {
  local image="$1" mount="$2" megabytes="$3"
  slow_disk_image="$image"
  rm -f "$image"
  truncate -s "${megabytes}M" "$image" || return 1
  slow_disk_loop=$(losetup -f --show "$image") || return 1
  mkfs.ext4 -q "$slow_disk_loop" || return 1
  mkdir -p "$mount"
  mount "$slow_disk_loop" "$mount" || return 1
  slow_disk_mount="$mount"
  local name="orld-slow-disk-$$"
  if [ -f /sys/fs/cgroup/cgroup.controllers ] && grep -qw io /sys/fs/cgroup/cgroup.controllers; then
    slow_disk_v2=1
    grep -qw io /sys/fs/cgroup/cgroup.subtree_control || echo +io > /sys/fs/cgroup/cgroup.subtree_control
    slow_disk_cgroup="/sys/fs/cgroup/$name"
  elif [ -d /sys/fs/cgroup/blkio ]; then
    slow_disk_cgroup="/sys/fs/cgroup/blkio/$name"
  elif [ -f /sys/fs/cgroup/unified/cgroup.controllers ] && grep -qw io /sys/fs/cgroup/unified/cgroup.controllers; then
    slow_disk_v2=1
    slow_disk_cgroup="/sys/fs/cgroup/unified/$name"
  else
    echo "slow-disk: no block I/O cgroup controller" >&2
    return 1
  fi
  mkdir "$slow_disk_cgroup" || { slow_disk_cgroup=""; return 1; }
}

slow_disk_device() {
  cat "/sys/block/$(basename "$slow_disk_loop")/dev"
}

slow_disk_limit() {
  local writes="$1" device
  device=$(slow_disk_device)
  if [ "$slow_disk_v2" = 1 ]; then
    if [ "$writes" -gt 0 ]; then echo "$device wiops=$writes" > "$slow_disk_cgroup/io.max"
    else echo "$device wiops=max" > "$slow_disk_cgroup/io.max"; fi
  else
    echo "$device $writes" > "$slow_disk_cgroup/blkio.throttle.write_iops_device"
  fi
}

slow_disk_run() {
  sh -c 'echo $$ > "$0/cgroup.procs" && exec "$@"' "$slow_disk_cgroup" "$@"
}

slow_disk_down() {
  local pid
  if [ -n "$slow_disk_cgroup" ] && [ -d "$slow_disk_cgroup" ]; then
    slow_disk_limit 0 2>/dev/null
    for pid in $(cat "$slow_disk_cgroup/cgroup.procs" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
    for _ in $(seq 1 50); do [ -s "$slow_disk_cgroup/cgroup.procs" ] || break; sleep 0.1; done
    rmdir "$slow_disk_cgroup" || echo "slow-disk: could not remove $slow_disk_cgroup" >&2
  fi
  if [ -n "$slow_disk_mount" ]; then
    umount "$slow_disk_mount" 2>/dev/null || umount -l "$slow_disk_mount" || echo "slow-disk: could not unmount $slow_disk_mount" >&2
  fi
  [ -n "$slow_disk_loop" ] && { losetup -d "$slow_disk_loop" || echo "slow-disk: could not detach $slow_disk_loop" >&2; }
  [ -n "$slow_disk_image" ] && rm -f "$slow_disk_image"
  slow_disk_cgroup=""; slow_disk_mount=""; slow_disk_loop=""; slow_disk_image=""
}
