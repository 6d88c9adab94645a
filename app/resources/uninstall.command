#!/bin/sh
# Removes Hushcaster from this computer: the application, its login item, the
# virtual-microphone driver and the helper daemon. Your settings stay unless
# you answer "y" when asked. Ends with status 1, naming what is left, when
# anything could not be removed.
set -u

# The application's folder, filled in when the application is built.
app='@HUSHCASTER_APP_DIR@'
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

echo "This removes Hushcaster, its audio driver and its helper daemon."
printf "Continue? [y/N] "
read -r answer || answer=""
[ "$answer" = "y" ] || { echo "Nothing was removed."; exit 0; }

remove "$config/autostart/zip.Vellik.Hushcaster.desktop" \
    "$system/Library/Audio/Plug-Ins/HAL/HushcasterMicrophone.driver" \
    "$system/Library/LaunchDaemons/zip.Vellik.HushcasterDriverHelper.plist" \
    "$app/hushcaster" "$app/resources"

printf "Also remove your Hushcaster settings and logs? [y/N] "
read -r answer || answer=""
if [ "$answer" = "y" ]; then
    remove "$config/zip.Vellik.Hushcaster.json" "$state/Hushcaster"
fi

if [ -n "$left" ]; then
    echo "Hushcaster was not completely removed. These are still there:$left"
    echo "Remove them as a user allowed to (the driver and the helper daemon need an administrator)."
    exit 1
fi
echo "Hushcaster was removed."
