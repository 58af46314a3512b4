/* A C program that includes the public header and calls the shared library:
 * the header must stay plain C and the functions must carry C linkage. */
#include <stdio.h>
#include <string.h>

#include "devlink/vek_netdevice.h"

/* Counts failed checks over the whole run; main turns it into the exit status. */
static int failures = 0;

/* Unlike assert, a failed check prints its label and lets the run go on, so one run shows every
   broken call. The label is the only clue to which call failed. */
static void expect(int ok, const char* what) {
  if (!ok) {
    printf("FAILED: %s\n", what);
    ++failures;
  }
}

/* Its signature is what matters: the assignment to fnEventCB makes the C compiler compare it with
   the header's callback type. The casts only silence unused-parameter warnings. */
static void on_event(long long user, const char* json, int eventType) {
  (void)user;
  (void)json;
  (void)eventType;
}

/* Init is never called here, so each library call below that returns a value must report
   ERR_NOT_INITED. An Init added above them would break those checks. */
int main(void) {
  st_work_param param;
  char address[20];
  int port = 0;

  memset(&param, 0, sizeof param);
  param.fnEventCB = on_event;
  /* The host fills this record and the library reads it, so both must agree on its layout; a
     header change that alters the size shows up here. */
  expect(sizeof(st_work_param) == 48, "st_work_param is 48 bytes");
  /* The first character lands in the lowest byte: '0' is 0x30, 'd' is 0x64 and 'c' is 0x63, which
     reads 63 64 30 30 from the top byte down. */
  expect(VEK_FRAME_CODE('0', '0', 'd', 'c') == 0x63643030, "frame code is little-endian");

  VEK_NetDevice_Uninit(); /* before Init: no effect */
  expect(VEK_NetDevice_GetGPS("dev", true) == ERR_NOT_INITED, "GetGPS before Init");
  /* A null device id must give the same error as a real one: the missing Init decides the result,
     not the id. */
  expect(VEK_NetDevice_GetAlarm(NULL, false) == ERR_NOT_INITED, "GetAlarm before Init");
  expect(VEK_NetDevice_GetMediaParam(address, &port) == ERR_NOT_INITED, "GetMediaParam");
  expect(VEK_NetDevice_Logout() == ERR_NOT_INITED, "Logout before Init");
  {
    unsigned int inStatus = 0, outStatus = 0;
    int inCount = 0, outCount = 0;
    expect(VEK_NetDevice_GetIoStatus("dev", &inStatus, &inCount, &outStatus, &outCount) ==
               ERR_NOT_INITED,
           "GetIoStatus before Init");
  }
  expect(VEK_NetDevice_RequestDeviceInfo("dev") == ERR_NOT_INITED, "RequestDeviceInfo before Init");
  {
    /* The opening calls get the address of this handle and the closing calls its null value, so a
       null handle must also yield ERR_NOT_INITED. */
    void* handle = NULL;
    expect(VEK_NetDevice_OpenStream("dev", 1, 3, &handle) == ERR_NOT_INITED, "OpenStream before Init");
    expect(VEK_NetDevice_OpenStreamCmd("", "dev", 1, 0, &handle) == ERR_NOT_INITED, "OpenStreamCmd");
    expect(VEK_NetDevice_CloseStream(handle) == ERR_NOT_INITED, "CloseStream before Init");
    expect(VEK_NetDevice_PtzCtrlOnStream(handle, 1, 2, 3) == ERR_NOT_INITED, "PtzCtrlOnStream");
    expect(VEK_NetDevice_Capture("dev", 1, &handle) == ERR_NOT_INITED, "Capture before Init");
    expect(VEK_NetDevice_CaptureCmd("", "dev", 1, &handle) == ERR_NOT_INITED, "CaptureCmd");
    expect(VEK_NetDevice_CloseCapture(handle) == ERR_NOT_INITED, "CloseCapture before Init");
    expect(VEK_NetDevice_Query("dev", 0, "240501 000000", "240501 235959", 1, &handle) == ERR_NOT_INITED,
           "Query before Init");
    expect(VEK_NetDevice_QueryCmd("", "dev", 0, "", "", 1, &handle) == ERR_NOT_INITED, "QueryCmd");
    expect(VEK_NetDevice_CloseQuery(handle) == ERR_NOT_INITED, "CloseQuery before Init");
    expect(VEK_NetDevice_ReplayStart("dev", 1, "file", 0, 0, &handle) == ERR_NOT_INITED, "ReplayStart");
    expect(VEK_NetDevice_ReplayStartCmd("", "dev", 1, "file", 0, 0, 0, &handle) == ERR_NOT_INITED,
           "ReplayStartCmd");
    expect(VEK_NetDevice_ReplayStop(handle) == ERR_NOT_INITED, "ReplayStop before Init");
    expect(VEK_NetDevice_TalkStart("dev", 1, &handle) == ERR_NOT_INITED, "TalkStart before Init");
    expect(VEK_NetDevice_TalkStartCmd("", "dev", 1, &handle) == ERR_NOT_INITED, "TalkStartCmd");
    expect(VEK_NetDevice_TalkSend(handle, 0, NULL, 0) == ERR_NOT_INITED, "TalkSend before Init");
    expect(VEK_NetDevice_TalkStop(handle) == ERR_NOT_INITED, "TalkStop before Init");
    /* One check after the last call covers the whole group, since a stored handle would still be
       here unless a later call put null back. */
    expect(handle == NULL, "no handle written before Init");
  }

  {
    void* handle = NULL;
    expect(VEK_NetDevice_DownloadFile("dev", "f", &handle) == ERR_NOT_INITED, "DownloadFile");
    expect(VEK_NetDevice_DownloadFile2("dev", "f", &handle) == ERR_NOT_INITED, "DownloadFile2");
    expect(VEK_NetDevice_DownloadFileEx("dev", "f", 1, &handle) == ERR_NOT_INITED, "DownloadFileEx");
    expect(VEK_NetDevice_DownloadFileCmd("", "dev", "f", &handle) == ERR_NOT_INITED, "DownloadFileCmd");
    expect(VEK_NetDevice_CloseDownloadFile(handle) == ERR_NOT_INITED, "CloseDownloadFile");
    expect(VEK_NetDevice_DownloadSnap("dev", "f", &handle) == ERR_NOT_INITED, "DownloadSnap");
    expect(VEK_NetDevice_DownloadSnapCmd("", "dev", "f", &handle) == ERR_NOT_INITED, "DownloadSnapCmd");
    expect(VEK_NetDevice_CloseDownloadSnap(handle) == ERR_NOT_INITED, "CloseDownloadSnap");
    expect(handle == NULL, "no download handle written before Init");
  }

  {
    st_device_config request, answer;
    unsigned char serial[2] = {0x01, 0xAB};
    /* This one variable serves as all five colour outputs; 7 is a marker, so a different value
       written by GetColourParam shows in the check after it. */
    int v = 7;
    memset(&request, 0, sizeof request);
    memset(&answer, 0, sizeof answer);
    /* Four bytes of length plus 2048 of data give 2052, which leaves no room for padding. */
    expect(sizeof(st_device_config) == 2052, "st_device_config is a length and 2048 bytes");
    expect(VEK_NetDevice_PtzCtrl("dev", 1, 3, 5, 0) == ERR_NOT_INITED, "PtzCtrl before Init");
    expect(VEK_NetDevice_Ctrl("dev", 4) == ERR_NOT_INITED, "Ctrl before Init");
    expect(VEK_NetDevice_GetColourParam("dev", 1, &v, &v, &v, &v, &v) == ERR_NOT_INITED,
           "GetColourParam before Init");
    expect(v == 7, "no colour value written before Init");
    expect(VEK_NetDevice_SetColourParam("dev", 1, 1, 2, 3, 4, 5) == ERR_NOT_INITED,
           "SetColourParam before Init");
    expect(VEK_NetDevice_TranConfig("dev", 1, &request, &answer) == ERR_NOT_INITED,
           "TranConfig before Init");
    expect(VEK_NetDevice_TranConfigEx("dev", 1, &request) == ERR_NOT_INITED, "TranConfigEx");
    expect(VEK_NetDevice_TranConfigExx("dev", 1, &request) == ERR_NOT_INITED, "TranConfigExx");
    expect(VEK_NetDevice_SendData2CommonPort_Transparent("dev", serial, 2) == ERR_NOT_INITED,
           "SendData2CommonPort_Transparent before Init");
    void* handle = NULL;
    /* The test creates no such file; the same error is expected whether or not the path exists. */
    expect(VEK_NetDevice_UpgradeStart("dev", "/tmp/fw.bin", "v1", &handle) == ERR_NOT_INITED,
           "UpgradeStart before Init");
    expect(VEK_NetDevice_UpgradeStartCmd("", "dev", "/tmp/fw.bin", "v1", &handle) == ERR_NOT_INITED,
           "UpgradeStartCmd before Init");
    expect(VEK_NetDevice_UpgradeStop(handle) == ERR_NOT_INITED, "UpgradeStop before Init");
    expect(handle == NULL, "no upgrade handle written before Init");
  }

  /* The whole program counts as one test: three failed checks still print "0 passed, 1 failed" and
     return 1. */
  printf("%d passed, %d failed\n", failures == 0 ? 1 : 0, failures == 0 ? 0 : 1);
  return failures == 0 ? 0 : 1;
}
