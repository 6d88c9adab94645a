#!/bin/sh
# Removes Hushcaster from this computer: the application's login item, the
# virtual-microphone driver and the helper daemon. Your settings stay unless
# you answer "y" when asked.
set -u

config="${XDG_CONFIG_HOME:-$HOME/.config}"
state="${XDG_STATE_HOME:-$HOME/.local/state}"
hal="${HUSHCASTER_SYSTEM_ROOT:-}/Library/Audio/Plug-Ins/HAL"

echo "This removes Hushcaster, its audio driver and its helper daemon."
printf "Continue? [y/N] "
read -r answer
[ "$answer" = "y" ] || { echo "Nothing was removed."; exit 0; }

rm -f "$config/autostart/zip.Vellik.Hushcaster.desktop"
rm -rf "$hal/HushcasterMicrophone.driver"
rm -f "${HUSHCASTER_SYSTEM_ROOT:-}/Library/LaunchDaemons/zip.Vellik.HushcasterDriverHelper.plist"

printf "Also remove your Hushcaster settings and logs? [y/N] "
read -r answer
if [ "$answer" = "y" ]; then
    rm -f "$config/zip.Vellik.Hushcaster.json"
    rm -rf "$state/Hushcaster"
fi
echo "Hushcaster was removed. You can delete the application itself now."
