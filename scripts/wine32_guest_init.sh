#!/bin/sh
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
for word in $(cat /proc/cmdline); do
  case "$word" in
    guest_share=*) share="${word#guest_share=}" ;;
    guest_job=*) job="${word#guest_job=}" ;;
  esac
done
mkdir -p "$share"
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,cache=loose \
  share "$share"
# libcef.dll fails to start from a 9p share: CEF's files (the wheels' and
# downloaded distributions) come from memory.
for cef in cef cef-download; do
  if [ -d "$share/build/$cef" ]; then
    cp -a "$share/build/$cef" "/tmp/$cef"
    mount --bind "/tmp/$cef" "$share/build/$cef"
  fi
done
cd "$job"
sh ./command.sh >output.log 2>&1
echo $? >exit_status.tmp
mv exit_status.tmp exit_status
sync
umount "$share/build/cef" "$share/build/cef-download" 2>/dev/null
umount "$share"
mount -o remount,ro /
echo o >/proc/sysrq-trigger
sleep 60
