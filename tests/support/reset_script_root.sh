#!/bin/sh
# Runs the factory-reset script in a throwaway root, for the tests. Call it in
# fresh mount, PID and network namespaces:
#   unshare --mount --pid --net --fork --propagation private \
#     /bin/sh reset_script_root.sh OUT SCRIPT [MKFS_FAILURES] [DEVICE]
# OUT/root becomes a tmpfs holding busybox-static's /bin/sh and a few harmless
# applets, a recording stub for every tool the script names (and for
# "/etc/init.d/TuvoController"), plain folders for /sys/class/gpio, /mnt/Tuvo
# and /overlay, a /proc/mounts naming DEVICE (default /dev/sda1) on /mnt/Tuvo,
# and no device node. busybox's shell prefers its own applets to the PATH, so
# the stubs are also defined as shell functions (which win over applets): no
# applet but the harmless ones below ever runs. The script runs chrooted there;
# afterwards the stubs' record (OUT/stub.log), the GPIO folder (OUT/gpio) and
# the staged archive (OUT/sysupgrade.tgz, when there is one) are copied out and
# the root goes.
set -e
OUT=$1
SCRIPT=$2
FAILS=${3:-0}
DEVICE=${4:-/dev/sda1}
R=$OUT/root
mkdir -p "$R"
mount -t tmpfs -o mode=0755 tuvo-reset-root "$R"
for d in bin usr/bin sbin usr/sbin tmp etc/tuvo etc/init.d sys/class/gpio/gpio22 mnt/Tuvo overlay proc dev; do
  mkdir -p "$R/$d"
done
cp /bin/busybox "$R/bin/busybox"
for a in sh cat mkdir rm chmod echo test [ ls true false; do
  ln -s busybox "$R/bin/$a"
done
cat > "$R/bin/stub" <<'STUB'
#!/bin/sh
name=${STUB:-${0##*/}}
echo "$name $*" >> /stub.log
case $name in
  tar) echo archive > "$2" ;;
  mkfs.ext4)
    n=$(cat /stub.mkfs-fails)
    if [ "$n" -gt 0 ]; then
      echo $((n - 1)) > /stub.mkfs-fails
      echo "mkfs.ext4: stub failure"
      exit 1
    fi ;;
  cp) /bin/busybox cp "$@" ;;
  pgrep) exit 1 ;;
esac
exit 0
STUB
chmod 0755 "$R/bin/stub"
TOOLS="logger tar pgrep pkill sync fuser umount mount mkfs.ext4 jffs2reset reboot sleep cp"
: > "$R/stubfuncs"
for t in $TOOLS; do
  ln -s stub "$R/bin/$t"
  case $t in
    *.*) ;;  # no applet of that name, and no valid function name: PATH finds the stub
    *) echo "$t() { STUB=$t /bin/stub \"\$@\"; }" >> "$R/stubfuncs" ;;
  esac
done
ln -s /bin/stub "$R/etc/init.d/TuvoController"
echo "$FAILS" > "$R/stub.mkfs-fails"
echo "$DEVICE /mnt/Tuvo ext4 rw,relatime 0 0" > "$R/proc/mounts"
echo "key" > "$R/etc/wrap.key"
echo "record" > "$R/etc/tuvo/owner.trust"
echo "program" > "$R/usr/bin/TuvoController"
cp "$SCRIPT" "$R/tmp/tuvo-factory-reset.sh"
chmod 0700 "$R/tmp/tuvo-factory-reset.sh"
: > "$R/stub.log"
set +e
env -i PATH=/bin:/usr/bin:/sbin:/usr/sbin chroot "$R" /bin/sh -c '. /stubfuncs && . /tmp/tuvo-factory-reset.sh'
echo $? > "$OUT/exit"
cp "$R/stub.log" "$OUT/stub.log"
cp -r "$R/sys/class/gpio" "$OUT/gpio"
[ -f "$R/overlay/sysupgrade.tgz" ] && cp "$R/overlay/sysupgrade.tgz" "$OUT/sysupgrade.tgz"
[ -f "$R/mnt/Tuvo/TuvoController" ] && cp "$R/mnt/Tuvo/TuvoController" "$OUT/card-program"
umount "$R"
exit 0
