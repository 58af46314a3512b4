/*
 * Defines the log globals and set-up functions that just return 0.
 */
#include "svcommon/vek_log.h"
vek_logger_mt* g_pLog = nullptr;
int g_nTraceLevel = 4;
int InitBoostLog(std::string) { return 0; }
int UninitBoostLog() { return 0; }
