#!/bin/sh
# Checks that libdevlink exports its C interface and VEK_NetDevice_test and
# nothing else:   check_exports.sh <path to libdevlink.so>
set -eu
lib=$1
names=$(nm -D --defined-only "$lib" | awk '{ print $3 }' | c++filt)

unexpected=$(printf '%s\n' "$names" | grep -Ev '^VEK_NetDevice_[A-Za-z0-9_]+$|^VEK_NetDevice_test\(\)$' || true)
if [ -n "$unexpected" ]; then
  echo "unexpected exports in $lib:"
  printf '%s\n' "$unexpected"
  exit 1
fi

status=0
for required in VEK_NetDevice_Init VEK_NetDevice_Uninit VEK_NetDevice_SetMediaParam \
    VEK_NetDevice_GetMediaParam VEK_NetDevice_GetHandleParam VEK_NetDevice_SetHandleParam \
    VEK_NetDevice_OpenStream VEK_NetDevice_OpenStreamCmd VEK_NetDevice_CloseStream \
    VEK_NetDevice_PtzCtrlOnStream VEK_NetDevice_Capture VEK_NetDevice_CaptureCmd \
    VEK_NetDevice_CloseCapture \
    VEK_NetDevice_Query VEK_NetDevice_QueryCmd VEK_NetDevice_CloseQuery VEK_NetDevice_ReplayStart \
    VEK_NetDevice_ReplayStartCmd VEK_NetDevice_ReplayStop \
    VEK_NetDevice_DownloadFile VEK_NetDevice_DownloadFile2 VEK_NetDevice_DownloadFileEx \
    VEK_NetDevice_DownloadFileCmd VEK_NetDevice_CloseDownloadFile VEK_NetDevice_DownloadSnap \
    VEK_NetDevice_DownloadSnapCmd VEK_NetDevice_CloseDownloadSnap \
    VEK_NetDevice_UpgradeStart VEK_NetDevice_UpgradeStartCmd VEK_NetDevice_UpgradeStop \
    VEK_NetDevice_SetUserData VEK_NetDevice_Login VEK_NetDevice_Logout VEK_NetDevice_GetAlarm \
    VEK_NetDevice_GetGPS VEK_NetDevice_GetIoStatus VEK_NetDevice_RequestDeviceInfo \
    VEK_NetDevice_TalkStart VEK_NetDevice_TalkStartCmd VEK_NetDevice_TalkSend VEK_NetDevice_TalkStop \
    VEK_NetDevice_PtzCtrl VEK_NetDevice_Ctrl VEK_NetDevice_GetColourParam VEK_NetDevice_SetColourParam \
    VEK_NetDevice_TranConfig VEK_NetDevice_TranConfigEx VEK_NetDevice_TranConfigExx \
    VEK_NetDevice_SendData2CommonPort_Transparent VEK_NetDevice_GetStats \
    VEK_NetDevice_SetSearchParam VEK_NetDevice_Search VEK_NetDevice_StopSearch \
    VEK_NetDevice_DirectOpenStream VEK_NetDevice_DirectStopStream VEK_NetDevice_DirectPtzCtrl \
    'VEK_NetDevice_test()'; do
  if ! printf '%s\n' "$names" | grep -qxF -- "$required"; then
    echo "missing export in $lib: $required"
    status=1
  fi
done
# The C functions carry plain C linkage: unmangled in the table.
if nm -D --defined-only "$lib" | awk '{ print $3 }' | grep -q '^_Z.*VEK_NetDevice_Init'; then
  echo "VEK_NetDevice_Init is mangled"
  status=1
fi
[ $status -eq 0 ] && echo "$(printf '%s\n' "$names" | wc -l) exports, all expected"
exit $status
