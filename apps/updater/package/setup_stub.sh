#BRENVIA_ARCHIVE_OFFSET=@ARCHIVE_OFFSET@
# The Brenvia site agent's setup program. As root:
#   sh <this file> --silent      install or update from the release below this stub
#   sh <this file> --uninstall   uninstall (and remove the installation folder when that succeeded)
#   sh <this file> --recover     finish or undo an interrupted install or uninstall
# The exit status is the installer's: 0 done, 1 failed and restored, 2 failed and not fully restored,
# 3 not started. Updates do not run this stub: vornrefit-setup checks and unpacks the file itself.
set -u
self=$0
root=${BRENVIA_ROOT:-}
root=${root%/}
install_root="$root/opt/@INSTALL_RELATIVE@"
action="$root/usr/share/polkit-1/actions/@ACTION_ID@.policy"
font=/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc

if [ "$(id -u)" != 0 ]; then
  echo "需要管理员权限：sudo sh $self ${1:-}" >&2
  exit 3
fi

place_action() {
  mkdir -p "${action%/*}" || return 1
  cat > "$action.tmp" <<POLICY || return 1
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
      <allow_active>auth_admin_keep</allow_active>
    </defaults>
    <annotate key="org.freedesktop.policykit.exec.path">$install_root/vornrefit-setup</annotate>
  </action>
</policyconfig>
POLICY
  mv -f "$action.tmp" "$action"
}

case "${1:-}" in
  --silent)
    staging="$install_root.setup"
    rm -rf "$staging" && mkdir -p "$staging" || exit 3
    if ! tail -c +@ARCHIVE_START@ "$self" | tar -xzf - -C "$staging" --strip-components=1 --no-same-owner; then
      rm -rf "$staging"
      echo "安装包无法解开：$self" >&2
      exit 3
    fi
    mkdir -p "$staging/renderer" && ln -sf "$font" "$staging/renderer/NotoSansCJKsc-Regular.ttf" || exit 3
    "$staging/vornrefit" --install "$staging"
    status=$?
    # Not started, or fully undone: the machine is as it was, so the unpacked release does not stay behind.
    case "$status" in 1|3) rm -rf "$staging" ;; esac
    if [ "$status" = 0 ]; then place_action || status=2; fi
    exit "$status"
    ;;
  --uninstall)
    if [ ! -x "$install_root/vornrefit" ]; then
      echo "没有找到已安装的程序：$install_root" >&2
      exit 3
    fi
    "$install_root/vornrefit" --uninstall
    status=$?
    if [ "$status" = 0 ]; then rm -rf "$install_root" "$action"; fi
    exit "$status"
    ;;
  --recover)
    exec "$install_root/vornrefit" --recover
    ;;
  *)
    echo "用法：sudo sh $self --silent | --uninstall | --recover" >&2
    exit 3
    ;;
esac
