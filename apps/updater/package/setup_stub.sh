#BRENVIA_ARCHIVE_OFFSET=@ARCHIVE_OFFSET@
# The Brenvia site agent's setup program. As root:
#   sh <this file> --silent      install or update from the release below this stub
#   sh <this file> --uninstall   uninstall (and remove the installation folder when that succeeded)
#   sh <this file> --recover     finish or undo an interrupted install or uninstall
# The exit status is the installer's: 0 done, 1 failed and restored, 2 failed and not fully restored,
# 3 not started. Updates do not run this stub: vornrefit-setup checks and unpacks the file itself.
set -u
umask 022
mode=${1:-}
# The system folders: "/" and /var/lib in a production package whatever the environment says, as its programs
# take them as root; a test or development package takes BRENVIA_ROOT and PROGRAMDATA, as its programs do.
root=@SYSTEM_ROOT@
root=${root%/}
install_root="$root/opt/@INSTALL_RELATIVE@"
staging="$install_root.setup"
action="$root/usr/share/polkit-1/actions/@ACTION_ID@.policy"
records="@PROGRAM_DATA@/@DATA_DIRECTORY@/Installation"
font=/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc

# Caller text (the file's name, the mode, a test build's folders) goes to root's terminal: printf, so that no
# backslash in it becomes an escape, and each character that could forge or reorder a line blanked, byte-wise in
# the C locale whatever the caller's: C0, DEL and C1 controls, U+2028, U+2029 and the bidi controls.
say() {
  printf '%s' "$1" | LC_ALL=C tr '\000-\037\177' '[ *]' |
    LC_ALL=C sed 's/\xC2[\x80-\x9F]/ /g; s/\xD8\x9C/ /g; s/\xE2\x80[\x8E\x8F\xA8-\xAE]/ /g; s/\xE2\x81[\xA6-\xA9]/ /g' >&2
  printf '\n' >&2
}
refuse() {
  say "$1"
  exit 3
}

[ "$(id -u)" = 0 ] || refuse "需要管理员权限：sudo sh $0 $mode"
case "$mode" in
  --silent|--uninstall|--recover) ;;
  *) refuse "用法：sudo sh $0 --silent | --uninstall | --recover" ;;
esac
# Limits the caller set before sudo (ulimit -f, -t, -v) must not end the setup, or the updater it runs, at a
# write of the caller's choosing: lifted as far as root may, and a file-size limit that stays fails the write.
for limit in f t d v; do
  ulimit -$limit unlimited 2>/dev/null || ulimit -S -$limit "$(ulimit -H -$limit)" 2>/dev/null
done
trap '' XFSZ

if [ $# = 1 ]; then
  # One setup at a time, vornrefit-setup included: the lock lives in the root-only records folder and is held
  # until this run ends (the copy below inherits it).
  [ -e "$records" ] || [ -h "$records" ] || { mkdir -p "${records%/*}" && mkdir -m 700 "$records"; }
  # %F names the type in the caller's language (LANGUAGE=zh_CN: 目录) unless the locale is C.
  info=$(LC_ALL=C stat -c %F:%u:%a -- "$records" 2>/dev/null)
  case "$info" in
    directory:0:*) [ $((0${info##*:} & 022)) = 0 ] ;;
    *) false ;;
  esac || refuse "安装记录目录不安全或无法创建，拒绝继续：$records"
  umask 077
  command exec 9>>"$records/setup.lock" && chmod 600 "$records/setup.lock" || refuse "无法打开安装锁：$records/setup.lock"
  umask 022
  flock -n 9 || refuse "另一个安装、更新或卸载正在进行，请等它结束后再试。"
  # The private copies that killed stubs left (8 MB each). A copy's folder names its stub's pid, which exec keeps
  # for the copy's whole run: one whose stub still runs stays, whatever lock it took (a test or development
  # package has its own); of the others only a folder made as below goes, root's, 0700 and no link, so
  # nothing a user placed in /tmp is touched (its sticky bit keeps root's names root's).
  for old in /tmp/brenvia-setup.*.??????; do
    pid=${old%.*}
    pid=${pid#/tmp/brenvia-setup.}
    case $pid in ''|0*|*[!0-9]*) continue ;; esac
    case ${old##*.} in [0-9A-Za-z][0-9A-Za-z][0-9A-Za-z][0-9A-Za-z][0-9A-Za-z][0-9A-Za-z]) ;; *) continue ;; esac
    kill -0 "$pid" 2>/dev/null || [ "$(LC_ALL=C stat -c %F:%u:%a -- "$old")" != directory:0:700 ] || rm -rf -- "$old"
  done
  # Root reads this file once: whoever can write where it was saved cannot change what is unpacked later.
  [ -f "$0" ] || refuse "安装包无法读取：$0"
  tmp=$(mktemp -d /tmp/brenvia-setup.$$.XXXXXX) || refuse "无法创建临时目录。"
  # -R copies a special file as itself instead of reading it; only a regular file is run.
  if cp -RL -- "$0" "$tmp/setup.sh" 2>/dev/null && [ -f "$tmp/setup.sh" ] && [ ! -h "$tmp/setup.sh" ]; then
    exec /bin/sh "$tmp/setup.sh" "$mode" "$tmp"
  fi
  rm -rf "$tmp"
  refuse "安装包无法读取：$0"
fi
# The copy runs with its private folder, which it removes at exit: only a folder made as above is taken.
tmp=${2:-}
case "$tmp" in /tmp/brenvia-setup.$$.??????) ;; *) false ;; esac && [ $# = 2 ] && [ "$0" = "$tmp/setup.sh" ] &&
  [ "$(stat -c %u:%a -- "$tmp" 2>/dev/null)" = 0:700 ] || refuse "用法：sudo sh $0 --silent | --uninstall | --recover"
recovery=
trap 'rm -rf "$tmp"; [ -z "$recovery" ] || rm -rf "$recovery"' EXIT
# A closed terminal or a stray Ctrl-C does not cut the install half way (the updater inherits this); a
# deliberate kill ends the run as possibly half-changed.
trap '' HUP INT QUIT
trap 'exit 2' TERM
self=$0

# Runs the updater without the lock's descriptor, so that nothing it starts (the service's keeper) holds the
# lock; its status kept to the documented four: a crash or a program that did not start may have changed
# something.
run() {
  "$@" 9>&-
  status=$?
  case $status in 0|1|2|3) ;; *) status=2 ;; esac
}

# The installed updater, or the release's own when a kill between the two folder renames of an install (or
# of its undo) left none: unpacked into a private folder of its own in the records folder, which is root's and
# on the system's file system (a /tmp mounted noexec runs nothing), never into the staging folder, which an
# unfinished install may still need. The stub's copy of itself may stay in /tmp: sh only reads it.
updater=
find_updater() {
  updater="$install_root/vornrefit"
  [ -f "$updater" ] && [ -x "$updater" ] && return 0
  # Under the lock no other setup uses one: what a killed run left goes.
  rm -rf "$records"/recovery.??????
  recovery=$(mktemp -d "$records/recovery.XXXXXX") &&
    [ "$(LC_ALL=C stat -c %F:%u:%a -- "$recovery")" = directory:0:700 ] || refuse "无法创建临时目录。"
  updater="$recovery/release/vornrefit"
  tail -c +@ARCHIVE_START@ "$self" |
    tar -xzf - -C "$recovery" --no-same-owner --no-same-permissions release/vornrefit &&
    [ -x "$updater" ] || refuse "安装包无法解开：$self"
}

# Recovery; once the journal is settled no unfinished install needs the staging folder (a partial unpack, or
# the release a rolled-back update moved back there), so it goes.
recover() {
  find_updater
  run "$updater" --recover
  if [ $status = 0 ]; then rm -rf "$staging"; fi
}

policy() {
  cat <<POLICY
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE policyconfig PUBLIC "-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd">
<policyconfig>
  <action id="@ACTION_ID@">
    <description>Update the Brenvia site agent</description>
    <message>更新 Brenvia 中间件需要管理员权限</message>
    <defaults>
      <allow_any>auth_admin</allow_any>
      <allow_inactive>auth_admin</allow_inactive>
      <allow_active>auth_admin</allow_active>
    </defaults>
    <annotate key="org.freedesktop.policykit.exec.path">$install_root/vornrefit-setup</annotate>
  </action>
</policyconfig>
POLICY
}

case "$mode" in
  --silent)
    # The polkit action is written before anything changes, so an install that commits is never left
    # without it; only the final rename follows the install.
    mkdir -p "${action%/*}" && policy > "$action.tmp" && chmod 644 "$action.tmp" ||
      { rm -f "$action.tmp"; refuse "无法写入更新授权文件：$action"; }
    rm -rf "$staging" && mkdir -p "${staging%/*}" && mkdir -m 755 "$staging" || refuse "无法创建安装暂存目录：$staging"
    # Modes come from the archive, less group and other write, whatever the umask of the build.
    if ! tail -c +@ARCHIVE_START@ "$self" |
        tar -xzf - -C "$staging" --strip-components=1 --no-same-owner --no-same-permissions; then
      rm -rf "$staging" "$action.tmp"
      refuse "安装包无法解开：$self"
    fi
    mkdir -p "$staging/renderer" && ln -sf "$font" "$staging/renderer/NotoSansCJKsc-Regular.ttf" ||
      { rm -rf "$staging" "$action.tmp"; exit 3; }
    run "$staging/vornrefit" --install "$staging"
    # Not started, or fully undone: the machine is as it was, so the unpacked release does not stay behind.
    case $status in 1|3) rm -rf "$staging" ;; esac
    if [ $status != 0 ]; then
      rm -f "$action.tmp"
    elif ! mv -fT "$action.tmp" "$action"; then
      rm -f "$action.tmp"
      say "安装已完成，但更新授权文件没有写入：$action。自动更新需要它，请再运行一次本安装程序。"
    fi
    exit $status
    ;;
  --uninstall)
    # A journal left unfinished may have taken the installed updater away: recover it first.
    if [ ! -x "$install_root/vornrefit" ] && [ -e "$records/transaction.json" ]; then
      recover
      [ $status = 0 ] || exit $status
    fi
    [ -x "$install_root/vornrefit" ] || refuse "没有找到已安装的程序：$install_root"
    run "$install_root/vornrefit" --uninstall
    if [ $status = 0 ]; then rm -rf "$install_root" "$staging" "$action"; fi
    exit $status
    ;;
  --recover)
    recover
    exit $status
    ;;
esac
