// Device control, configuration transfer and transparent serial data: PTZ
// (C1111), control (C150), colour read and write (C723 / C722), the status
// request (C588), configuration blocks (C517), serial data to the device
// (C600) and from it (V600), with the answers the dispatcher routes here.

#include "session/CDevice.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <boost/shared_ptr.hpp>

#include "api/control.h"
#include "api/json_text.h"
#include "devlink/vek_errors.h"
#include "dispatch/NetManager.h"
#include "net/timing.h"
#include "session/report_text.h"
#include "svcommon/vek_log.h"

namespace vek {
namespace device {

using vek::net::ARP_tag;

namespace {

// Sections an answer must have for what its handler reads.
constexpr std::size_t kResultAnswerSections = 29;   // result in 28
// Each threshold is the highest index read plus one: an answer with 34 sections has indexes 0 to
// 33, which just covers the fifth value.
constexpr std::size_t kColourAnswerSections = 34;   // result 28, values 29 to 33
constexpr std::size_t kConfigAnswerSections = 30;   // length 29, bytes after it
constexpr std::size_t kComTranSections = 29;        // data text in 28
constexpr std::size_t kPeopleSection = 33;
// Only the first 40 bytes of the record are used by DoComTran. The full size sets how much is
// copied and when a short record is logged.
constexpr std::size_t kPeopleRecordSize = 72;
constexpr int kPeopleCountAlarm = 15;
constexpr int kCtrlNoAnswerIsDone = 5;  // a control code the device may leave unanswered

int read_section(const ARP_tag* record, const dev_msg_sections& sections, std::size_t index) {
  return report::read_int(report::section(record->pData, sections, index));
}

// Builds the value from bytes, lowest first, so neither the host's byte order nor the alignment of
// p matters. Bytes 01 02 00 00 give 1 + 2 * 256 = 513, and four FF bytes give -1. The shifts work
// on unsigned values because a high top byte would overflow a signed int.
std::int32_t le32(const unsigned char* p) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) |
                                   (static_cast<std::uint32_t>(p[1]) << 8) |
                                   (static_cast<std::uint32_t>(p[2]) << 16) |
                                   (static_cast<std::uint32_t>(p[3]) << 24));
}

// The bytes from `begin` up to the unit's closing '#' (the end of its last
// section), bounded by the record's length.
std::size_t bytes_before_close(const ARP_tag* record, const dev_msg_sections& sections, int begin) {
  // With begin 10, an inclusive end of 14 and '#' at 14, end drops to 13 and the result is 4. If
  // begin is 14 as well, end falls below it and the result is 0. The list must not be empty, so
  // callers check its size first.
  int end = sections.back().nEnd;  // inclusive
  if (end >= record->nDataLen) end = record->nDataLen - 1;
  if (end >= 0 && record->pData[end] == '#') --end;
  return (begin >= 0 && end >= begin) ? static_cast<std::size_t>(end - begin) + 1 : 0;
}

}  // namespace

// ---- Sending and waiting -----------------------------------------------------

int CDevice::send_now(const std::string& packet, const char* what) {
  if (packet.empty()) {
    VEK_LOG(2, "CDevice::%s() - %s: command too long, not sent", what, m_deviceId.c_str());
    return ERR_INVALID_PARAM;
  }
  return send_on_signal(packet.data(), static_cast<int>(packet.size()));
}

boost::posix_time::ptime CDevice::answer_deadline(int waits) {
  // The count is widened before the multiplication, so the product is worked out in long long and
  // not in int.
  return vek::timing::now() +
         boost::posix_time::milliseconds(static_cast<long long>(waits) * vek::timing::kAnswerWaitMs);
}

// Call with lk holding m_answerLock; it is held again on return, whether the answer came or not,
// so the caller can read the result fields directly. The condition variable is shared by control,
// colour and configuration answers, so a wake-up may belong to another request. That is why the
// flag is tested again on each pass.
bool CDevice::wait_answer(std::unique_lock<std::mutex>& lk, const bool& answered,
                          const boost::posix_time::ptime& deadline) {
  // Periods of kAnswerWaitMs re-read the library's clock, so a test that
  // moves it ends the wait without sleeping it out; an answer wakes at once.
  while (!answered) {
    // The flag is tested before the clock, so an answer that is already there counts even when the
    // deadline has passed.
    if (vek::timing::now() >= deadline) return false;
    m_answerCv.wait_for(lk, std::chrono::milliseconds(vek::timing::kAnswerWaitMs));
  }
  return true;
}

// Returns the result of the send and waits for nothing.
int CDevice::RequestDeviceInfo() {
  const std::string body = vek::str_format(",%d,C588,%s,,%s", GetTranIndex(), m_deviceId.c_str(),
                                           dev_msg_curtime_string().c_str());
  return send_now(build_packet(body), "RequestDeviceInfo");
}

// ---- PTZ, control and colour -------------------------------------------------

int CDevice::PtzCtrl(int channel, int command, int speed, int parameter) {
  const std::string body = vek::str_format(
      ",%d,C1111,%s,,%s,%d,%d,%d,%d,", GetTranIndex(), m_deviceId.c_str(),
      dev_msg_curtime_string().c_str(), channel, get_ptz_action(command), speed, parameter);
  send_now(build_packet(body), "PtzCtrl");
  return 0;
}

int CDevice::Ctrl(int code) {
  // The body is built before m_answerLock is taken, because GetTranIndex takes m_taskLock and the
  // two locks are then never nested here.
  const std::string body = vek::str_format(",%d,C150,%s,,%s,%d,%s,%s,", GetTranIndex(),
                                           m_deviceId.c_str(), dev_msg_curtime_string().c_str(),
                                           code, "0", "0");
  std::unique_lock<std::mutex> lk(m_answerLock);
  // Cleared under the lock and before the send. Clearing after the send could wipe an answer that
  // had already arrived and leave the caller waiting until the deadline.
  m_ctrlAnswered = false;
  m_ctrlResult = 0;
  const boost::posix_time::ptime deadline = answer_deadline(vek::timing::kAnswerWaits);
  lk.unlock();
  // A command that cannot be sent ends by the time-out, as the device's
  // silence would.
  send_now(build_packet(body), "Ctrl");
  lk.lock();
  // Silence is an error except for code 5, which then returns 0. If the device does answer code 5,
  // its result is judged like that of the other codes.
  if (!wait_answer(lk, m_ctrlAnswered, deadline))
    return code == kCtrlNoAnswerIsDone ? 0 : ERR_NO_ANSWER;
  // Here 0 from the device means failure and any other number means success, while the colour
  // calls accept only 1.
  return m_ctrlResult == 0 ? ERR_CTRL_FAILED : 0;
}

bool CDevice::colour_values_ok(int channel, int v1, int v2, int v3, int v4, int v5) {
  // Both bounds are inclusive: 127 and -127 pass for v3 and v4, while -128 makes the whole set
  // invalid.
  auto within = [](int v, int low, int high) { return v >= low && v <= high; };
  return within(channel, 0, 32) && within(v1, 0, 255) && within(v2, 0, 255) &&
         within(v3, -127, 127) && within(v4, -127, 127) && within(v5, 0, 255);
}

int CDevice::GetColourParam(int channel, int& v1, int& v2, int& v3, int& v4, int& v5) {
  // Only the channel is really tested here, since 0 lies inside the range of each of the five
  // values.
  if (!colour_values_ok(channel, 0, 0, 0, 0, 0)) return ERR_INVALID_PARAM;
  const std::string body = vek::str_format(",%d,C723,%s,,%s,%d,", GetTranIndex(),
                                           m_deviceId.c_str(), dev_msg_curtime_string().c_str(),
                                           channel);
  // The lock is created open and handed to colour_exchange, which returns with it held. The result
  // and the five values are therefore read under the same lock that DoColourGetAnswer writes them
  // under, and no later answer can change them halfway. The output arguments are written only on
  // success.
  std::unique_lock<std::mutex> lk(m_answerLock, std::defer_lock);
  if (colour_exchange(body, "GetColourParam", lk) != 0) return ERR_NO_ANSWER;
  if (m_colourResult != 1) return ERR_DEVICE_REFUSED;
  v1 = m_colourValues[0];
  v2 = m_colourValues[1];
  v3 = m_colourValues[2];
  v4 = m_colourValues[3];
  v5 = m_colourValues[4];
  return 0;
}

int CDevice::SetColourParam(int channel, int v1, int v2, int v3, int v4, int v5) {
  if (!colour_values_ok(channel, v1, v2, v3, v4, v5)) return ERR_INVALID_PARAM;
  const std::string body =
      vek::str_format(",%d,C722,%s,,%s,%d,%d,%d,%d,%d,%d,", GetTranIndex(), m_deviceId.c_str(),
                      dev_msg_curtime_string().c_str(), channel, v1, v2, v3, v4, v5);
  std::unique_lock<std::mutex> lk(m_answerLock, std::defer_lock);
  if (colour_exchange(body, "SetColourParam", lk) != 0) return ERR_NO_ANSWER;
  // DoColourSetAnswer stores just the result, so the value array plays no part in this call.
  return m_colourResult != 1 ? ERR_DEVICE_REFUSED : 0;
}

// Shared by the read and the write of colours: resets the answer fields, sends, then waits. lk
// must refer to m_answerLock and arrive unlocked; it is locked on return in both outcomes. A
// failed send is not reported separately, it ends as ERR_NO_ANSWER at the deadline. Both requests
// use one set of fields, so an answer to either of them ends the wait.
int CDevice::colour_exchange(const std::string& body, const char* what, std::unique_lock<std::mutex>& lk) {
  lk.lock();
  std::fill(std::begin(m_colourValues), std::end(m_colourValues), 0);
  m_colourAnswered = false;
  m_colourResult = 0;
  const boost::posix_time::ptime deadline = answer_deadline(vek::timing::kAnswerWaits);
  // Sent with the lock released: the answer's loop thread takes it.
  lk.unlock();
  send_now(build_packet(body), what);
  lk.lock();
  return wait_answer(lk, m_colourAnswered, deadline) ? 0 : ERR_NO_ANSWER;
}

// Stores a single-number answer for a waiting caller. result and answered refer to session fields
// guarded by m_answerLock, so they are written only after the lock is taken, while parsing is done
// before it. A dropped answer leaves the flag down, and the caller goes on waiting until its
// deadline.
void CDevice::take_result_answer(ARP_tag* record, dev_msg_sections& sections, const char* what,
                                 int& result, bool& answered) {
  if (record == nullptr || record->pData == nullptr || sections.size() < kResultAnswerSections) {
    VEK_LOG(2, "CDevice::%s() - %s: answer without its result, dropped", what, m_deviceId.c_str());
    return;
  }
  const int value = read_section(record, sections, 28);
  std::lock_guard<std::mutex> lk(m_answerLock);
  result = value;
  answered = true;
  // All waiters are woken because different requests share this condition variable; each checks
  // its own flag and goes back to sleep if it is not set.
  m_answerCv.notify_all();
}

void CDevice::DoCtrlAnswer(ARP_tag* record, dev_msg_sections& sections) {
  take_result_answer(record, sections, "DoCtrlAnswer", m_ctrlResult, m_ctrlAnswered);
}

void CDevice::DoColourSetAnswer(ARP_tag* record, dev_msg_sections& sections) {
  take_result_answer(record, sections, "DoColourSetAnswer", m_colourResult, m_colourAnswered);
}

void CDevice::DoColourGetAnswer(ARP_tag* record, dev_msg_sections& sections) {
  if (record == nullptr || record->pData == nullptr || sections.size() < kColourAnswerSections) {
    VEK_LOG(2, "CDevice::DoColourGetAnswer() - %s: answer without its five values, dropped",
            m_deviceId.c_str());
    return;
  }
  // Section 33 is read without the unit's closing '#' (report::section).
  int values[5];
  // Everything is parsed into locals first. The values, the result and the flag are then published
  // under one lock, so GetColourParam cannot see the flag with only part of the values.
  for (std::size_t i = 0; i < 5; ++i) values[i] = read_section(record, sections, 29 + i);
  const int result = read_section(record, sections, 28);
  std::lock_guard<std::mutex> lk(m_answerLock);
  std::copy(std::begin(values), std::end(values), std::begin(m_colourValues));
  m_colourResult = result;
  m_colourAnswered = true;
  m_answerCv.notify_all();
}

// ---- Configuration transfer --------------------------------------------------

int CDevice::send_config(int type, const st_device_config* request) {
  // A length of 0 is accepted and sends a request with an empty block. The log prints -1 for a
  // null request, which has no length to show.
  if (request == nullptr || request->nConfigLen < 0 || request->nConfigLen > kConfigRequestMax) {
    VEK_LOG(2, "CDevice::TranConfig() - %s: request of %d bytes refused (0 to %d)",
            m_deviceId.c_str(), request != nullptr ? request->nConfigLen : -1, kConfigRequestMax);
    return ERR_INVALID_PARAM;
  }
  const std::size_t len = static_cast<std::size_t>(request->nConfigLen);
  const std::string body = vek::str_format(",%d,C517,%s,,%s,%d,%d,", GetTranIndex(),
                                           m_deviceId.c_str(), dev_msg_curtime_string().c_str(),
                                           type, request->nConfigLen);
  // The length digits count the text head and the raw block after it.
  const std::size_t counted = body.size() + len;
  // The length field has four digits, so 9999 is the most it can state. The empty string makes
  // send_now log the refusal and return ERR_INVALID_PARAM.
  if (counted > 9999) return send_now(std::string(), "TranConfig");
  // The frame is put together here and not by build_packet, which formats the body as a C string
  // and would stop at the first zero byte of the block. A head of 60 bytes with a block of 100
  // gives "$$dc0160". As in build_packet, the prefix and the closing '#' are not counted.
  std::string packet = vek::str_format("$$dc%04d", static_cast<int>(counted));
  packet.reserve(counted + DEV_MSG_FRAME_OVERHEAD);
  packet += body;
  packet.append(request->szConfig, len);
  packet += '#';
  return send_now(packet, "TranConfig");
}

// Sends a configuration block and waits for the one that comes back. Unlike Ctrl, it returns a
// failed send at once and does not wait for the time-out. On any error the answer structure is
// left as the caller passed it.
int CDevice::TranConfig(int type, const st_device_config* request, st_device_config* answer) {
  if (answer == nullptr) return ERR_INVALID_PARAM;
  std::unique_lock<std::mutex> lk(m_answerLock);
  m_configAnswered = false;
  // The previous block is wiped with the flag, so nothing from an earlier transfer stays in the
  // slot. It does not exist until DoTranConfig has stored a first answer.
  if (m_configAnswer) std::memset(m_configAnswer.get(), 0, sizeof *m_configAnswer);
  const boost::posix_time::ptime deadline = answer_deadline(vek::timing::kConfigAnswerWaits);
  lk.unlock();
  const int sent = send_config(type, request);
  if (sent != 0) return sent;
  lk.lock();
  if (!wait_answer(lk, m_configAnswered, deadline)) return ERR_NO_ANSWER;
  // Still under the lock taken before the wait, so DoTranConfig cannot replace the block during
  // the copy.
  if (m_configAnswer)
    std::memcpy(answer, m_configAnswer.get(), sizeof *answer);
  else
    std::memset(answer, 0, sizeof *answer);
  return 0;
}

// Sends without waiting and without touching m_configAnswered. An answer that comes later is still
// stored in the slot by DoTranConfig.
int CDevice::TranConfigExx(int type, const st_device_config* request) {
  {
    std::lock_guard<std::mutex> lk(m_answerLock);
    if (m_configAnswer) std::memset(m_configAnswer.get(), 0, sizeof *m_configAnswer);
  }
  return send_config(type, request);
}

void CDevice::DoTranConfig(ARP_tag* record, dev_msg_sections& sections) {
  if (record == nullptr || record->pData == nullptr) return;
  if (sections.size() < kConfigAnswerSections) {
    VEK_LOG(3, "vek::device::CDevice::DoTranConfig err  - %s", record->pData);
    return;
  }
  const long long claimed = report::read_decimal(report::section(record->pData, sections, 29));
  // The block starts right after the ',' that ends section 29: where
  // section 30 begins (a section 29 that ends the unit has no bytes after
  // it). It is cut to what the slot holds and the unit has.
  const int begin = sections.size() > kConfigAnswerSections ? sections[kConfigAnswerSections].nBegin : -1;
  const std::size_t present = begin >= 0 ? bytes_before_close(record, sections, begin) : 0;
  // The stated length is only an upper limit. A claim of 3000 with 2500 bytes present stores 2048,
  // a claim of 100 with 80 present stores 80, and a negative claim stores 0. Each of these differs
  // from the claim and is logged.
  std::size_t n = claimed > 0 ? static_cast<std::size_t>(std::min<long long>(claimed, 2048)) : 0;
  if (n > present) n = present;
  if (static_cast<long long>(n) != claimed)
    VEK_LOG(2, "CDevice::DoTranConfig() - %s: answer length %lld cut to %zu", m_deviceId.c_str(),
            claimed, n);
  std::lock_guard<std::mutex> lk(m_answerLock);
  // Made at the first answer: most sessions never transfer a configuration,
  // and kept sessions of offline devices should not carry 2 KB each.
  if (!m_configAnswer) m_configAnswer.reset(new st_device_config());
  std::memset(m_configAnswer.get(), 0, sizeof *m_configAnswer);
  // The stored length is the number of bytes really copied, not the number the device claimed; the
  // rest of the slot stays zero.
  m_configAnswer->nConfigLen = static_cast<int>(n);
  if (n > 0) std::memcpy(m_configAnswer->szConfig, record->pData + begin, n);
  m_configAnswered = true;
  m_answerCv.notify_all();
}

// ---- Transparent serial data -------------------------------------------------

int CDevice::SendData2CommonPort_Transparent(const unsigned char* data, int len) {
  // A null pointer is accepted when len is 0, which sends an empty data field.
  if (len < 0 || (data == nullptr && len > 0)) {
    VEK_LOG(2, "CDevice::SendData2CommonPort_Transparent() - %s: %d bytes refused",
            m_deviceId.c_str(), len);
    return ERR_INVALID_PARAM;
  }
  // A packet's length digits say at most 9999: refuse before encoding more.
  if (len > 9999 / 2) return send_now(std::string(), "SendData2CommonPort_Transparent");
  static const char kHex[] = "0123456789ABCDEF";
  std::string hex(static_cast<std::size_t>(len) * 2, '0');
  for (int i = 0; i < len; ++i) {
    // The high half of the byte comes first, so 0x3F becomes "3F".
    hex[2 * i] = kHex[data[i] >> 4];
    hex[2 * i + 1] = kHex[data[i] & 0x0f];
  }
  // The field after the time carries nothing for the device: 0.
  const std::string body = vek::str_format(",%d,C600,%s,,%s,%d,1,%d,%s,", GetTranIndex(),
                                           m_deviceId.c_str(), dev_msg_curtime_string().c_str(), 0,
                                           len * 2, hex.c_str());
  return send_now(build_packet(body), "SendData2CommonPort_Transparent");
}

// Turns serial data from the device into a JSON event for the application. Type 2 in section 26 is
// raised as a people-count alarm decoded from binary, other types as a peripheral-data event that
// carries the text of section 28. The event text is a local string, so the callback must copy what
// it wants to keep.
void CDevice::DoComTran(ARP_tag* record, dev_msg_sections& sections) {
  if (record == nullptr || record->pData == nullptr || sections.size() < kComTranSections) return;
  const char* data = record->pData;
  auto at = [&](std::size_t index) { return report::section(data, sections, index); };
  const std::string id = vek::json::escape(m_deviceId);
  if (report::read_int(at(26)) == 2) {
    // The people-counter record at the start of section 33, as many of its
    // bytes as the unit holds before its closing '#'; the rest read as 0.
    unsigned char r[kPeopleRecordSize] = {};
    if (sections.size() > kPeopleSection) {
      const int begin = sections[kPeopleSection].nBegin;
      const std::size_t n = std::min(bytes_before_close(record, sections, begin), kPeopleRecordSize);
      if (n > 0) std::memcpy(r, data + begin, n);
      if (n < kPeopleRecordSize)
        VEK_LOG(2, "CDevice::DoComTran() - %s: people record of %zu bytes, %zu expected",
                m_deviceId.c_str(), n, kPeopleRecordSize);
    }
    // The four "in" counters come first in the record, at offsets 0, 4, 8 and 12, and the four
    // "out" counters follow at 16, 20, 24 and 28. Each pair in the text therefore takes offsets 16
    // apart. Longitude is at 32 and latitude at 36.
    const std::string text = vek::str_format(
        "{\"eventtype\":\"%d\",\"deviceid\":\"%s\",\"alarmtype\":\"%d\",\"in1\":%d,\"out1\":%d,"
        "\"in2\":%d,\"out2\":%d,\"in3\":%d,\"out3\":%d,\"in4\":%d,\"out4\":%d,"
        "\"desc\":\"people inout\",\"alarmtime\":\"%s\",\"endflag\":\"0\",\"lng\":%d,\"lat\":%d,"
        "\"direct\":0 }",
        VEK_EVENT_ALARM, id.c_str(), kPeopleCountAlarm, le32(r), le32(r + 16), le32(r + 4),
        le32(r + 20), le32(r + 8), le32(r + 24), le32(r + 12), le32(r + 28),
        report::escape(at(5)).c_str(), le32(r + 32), le32(r + 36));
    control::GetInstance()->OnEventCB(m_userData, text.c_str(), VEK_EVENT_ALARM);
    return;
  }
  // Section 28 is read without the unit's closing '#' (report::section).
  const std::string text = vek::str_format(
      "{ \"eventtype\":\"%d\",\"deviceid\":\"%s\",\"time\":\"%s\",\"trantype\":%s,\"tranlen\":%s,"
      "\"comdata_tran\":\"%s\"}",
      VEK_EVENT_PERIPHERAL_DATA, id.c_str(), report::escape(at(5)).c_str(),
      report::number(at(26)).c_str(), report::number(at(27)).c_str(),
      report::escape(at(28)).c_str());
  control::GetInstance()->OnEventCB(m_userData, text.c_str(), VEK_EVENT_PERIPHERAL_DATA);
}

void CDevice::DoTranQuery(ARP_tag* record, dev_msg_sections& sections) {
  if (record == nullptr || record->pData == nullptr) return;
  set_signal_conn(record->pConn);
  const char* data = record->pData;
  const std::string body = vek::str_format(
      ",%d,C100,%s,,%s,%s,%s,0,0,,,0", GetTranIndex(), m_deviceId.c_str(),
      dev_msg_curtime_string().c_str(), std::string(report::section(data, sections, 2)).c_str(),
      std::string(report::section(data, sections, 5)).c_str());
  send_now(build_packet(body), "DoTranQuery");
}

}  // namespace device
}  // namespace vek
