# Sourced by the window tests' runner and the window benchmark. session_bus_config DIR writes
# DIR/session.conf: a session bus as Debian's, whose services are the system's own but for the
# desktop portals. Installed beside WebKitGTK, they are started on demand; on a bare X server
# their backend cannot work, the document portal outlived the bus (holding the test's output
# open), and benchmark starts that met them waited up to 25 s (a D-Bus call's time limit).
session_bus_config() {
  local dir="$1" d f
  mkdir -p "$dir/services"
  for d in /usr/share/dbus-1/services /usr/local/share/dbus-1/services; do
    for f in "$d"/*.service; do
      [ -e "$f" ] || continue
      case "$(basename "$f")" in
        org.freedesktop.portal.* | org.freedesktop.impl.portal.*) ;;
        *) ln -sf "$f" "$dir/services/" ;;
      esac
    done
  done
  cat >"$dir/session.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$dir/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  echo "$dir/session.conf"
}
