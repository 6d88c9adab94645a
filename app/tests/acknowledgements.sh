#!/usr/bin/env bash
# The acknowledgements name every outside library the product's programs and
# libraries load directly (their ELF NEEDED entries): each one maps to a
# component the document must name. A library of the system's C and C++
# runtime or graphics stack, or one of our own, needs no notice; any other
# library fails the test until it is acknowledged (and added here).
# Libraries compiled in from their headers (nlohmann-json, Asio) and the
# typefaces leave no such entry: the document names them by hand.
# Usage: acknowledgements.sh <Acknowledgements.txt> <program or library>...
set -euo pipefail
notices=$1
shift
fail=0
for binary in "$@"; do
  [[ -f $binary ]] || { echo "acknowledgements: no $binary"; exit 1; }
  while read -r library; do
    case $library in
      libc.so.* | libm.so.* | libstdc++.so.* | libgcc_s.so.* | ld-linux*.so.* | libdl.so.* | libpthread.so.* | \
        librt.so.* | libOpenGL.so.* | libGLX.so.* | libGL.so.* | libEGL.so.*) continue ;;
      libHushcore.so.* | libHushbridge.so.* | libplatform_*.so | libapp_*.so | libhcx_*.so) continue ;;
      libQt6*) component="Qt 6" ;;
      libpipewire-*) component="PipeWire" ;;
      libcurl.so.*) component="libcurl" ;;
      libssl.so.* | libcrypto.so.*) component="OpenSSL" ;;
      libicu*) component="ICU" ;;
      libprotobuf.so.*) component="Protocol Buffers" ;;
      libplist*) component="libplist" ;;
      *) echo "acknowledgements: $(basename "$binary") loads $library, which no rule here names"; fail=1; continue ;;
    esac
    if ! grep -q "^$component" "$notices"; then
      echo "acknowledgements: $(basename "$binary") loads $library, but $notices does not name $component"
      fail=1
    fi
  done < <(objdump -p "$binary" | awk '$1 == "NEEDED" { print $2 }')
done
[[ $fail == 0 ]] && echo "acknowledgements: every outside library is named"
exit $fail
