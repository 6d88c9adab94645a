#!/bin/sh
# Removes Hushcaster from this computer: the application, its login item, the
# virtual-microphone driver, the audio server and the helper daemon with their
# systemd units. Your settings stay unless
# you answer "y" when asked. Ends with status 1, naming what is left, when
# anything could not be removed.
set -u

# The application's folder and its resources' folder, and where the
# application, the audio server and the helper daemon are installed (cmake
# --install's prefix), filled in when it is built (or installed). Built, the
# resources are beside the program; installed, in <prefix>/share/hushcaster.
app='@HUSHCASTER_APP_DIR@'
resources='@HUSHCASTER_RESOURCES_DIR@'
prefix='@HUSHCASTER_INSTALL_PREFIX@'
config="${XDG_CONFIG_HOME:-$HOME/.config}"
state="${XDG_STATE_HOME:-$HOME/.local/state}"
system="${HUSHCASTER_SYSTEM_ROOT:-}"

left=""
remove() {
    for path in "$@"; do
        if [ -e "$path" ] || [ -L "$path" ]; then
            rm -rf -- "$path"
            if [ -e "$path" ] || [ -L "$path" ]; then
                left="$left
  $path"
            fi
        fi
    done
}

echo "This removes Hushcaster, its audio driver, its audio server and its helper daemon."
printf "Continue? [y/N] "
read -r answer || answer=""
[ "$answer" = "y" ] || { echo "Nothing was removed."; exit 0; }

# On this computer the services stop before their files go (the helper's
# needs an administrator; nothing asks for a password here).
if [ -z "$system" ] && command -v systemctl >/dev/null 2>&1; then
    systemctl --user disable --now hushcaster-audio-server.service >/dev/null 2>&1
    systemctl --no-ask-password disable --now zip.Vellik.HushcasterDriverHelper.socket \
        zip.Vellik.HushcasterDriverHelper.service >/dev/null 2>&1
fi
units="$system$prefix/lib/systemd"
remove "$config/autostart/zip.Vellik.Hushcaster.desktop" \
    "$system/Library/Audio/Plug-Ins/HAL/HushcasterMicrophone.driver" \
    "$units/system/zip.Vellik.HushcasterDriverHelper.socket" \
    "$units/system/zip.Vellik.HushcasterDriverHelper.service" \
    "$system$prefix/libexec/hushcaster" \
    "$units/user/hushcaster-audio-server.service" \
    "$system$prefix/bin/hushcaster-audio-server" "$system$prefix/lib/hushcaster" \
    "$system$prefix/bin/hushcaster" "$system$prefix/share/hushcaster" \
    "$app/hushcaster" "$resources"

printf "Also remove your Hushcaster settings and logs? [y/N] "
read -r answer || answer=""
if [ "$answer" = "y" ]; then
    remove "$config/zip.Vellik.Hushcaster.json" "$config/.zip.Vellik.Hushcaster.json.lock" "$state/Hushcaster"
fi

if [ -n "$left" ]; then
    echo "Hushcaster was not completely removed. These are still there:$left"
    echo "Remove them as a user allowed to (the driver and the helper daemon need an administrator)."
    exit 1
fi
echo "Hushcaster was removed."
