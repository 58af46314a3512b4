// Uses the installed headers, the exported functions and the inline log
// writer (which needs Boost.Log and BOOST_LOG_DYN_LINK from the package).
#include <cstdio>
#include <string>

#include "svcommon/CConfig.h"
#include "svcommon/CProtocolTranslator.h"
#include "svcommon/CUtility.h"
#include "svcommon/Protocolbase.h"
#include "svcommon/vek_log.h"
#include "svcommon/vek_utility.h"

int main() {
  InitBoostLog("consumer");
  VEK_LOG(1, "consumer - %s", "linked");
  const std::string text = vek::utility::ConvertZIVFormat2DateTime("191103 175749");
  vek::ini::CConfig config;
  vek::net::CProtocolTranslator translator(vek::net::TRANSLATOR_TYPE_VEK);
  const BYTE payload[] = {1, 2, 3};
  const BYTE* packet = translator.Translate(1, payload, 3);
  UninitBoostLog();
  if (text != "2019-11-03 17:57:49" || config.GetPath() != "" || packet[0] != 'v') return 1;
  std::printf("consumer ok\n");
  return 0;
}
