#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "rtclib/rtp/report_block.h"
#include "rtclib/rtp/rtp.h"
#include "rtclib/rtp/text.h"

namespace rtclib::rtp {

// Sender report body (packet type 200); the RTCP head's count carries the number of reports.
struct SR {
  WallTime NTPTime{};
  ::rtclib::rtp::Time Time = 0;
  uint32_t Packets = 0;
  uint32_t Octets = 0;
  std::vector<ReportBlock> Reports;
  uint32_t LastSR = 0;  // middle 32 bits of the received NTP stamp, echoed by receivers

  size_t Len() const { return 20 + ReportBlock::kLen * Reports.size(); }
  void Pack(std::vector<uint8_t>& buf) const;
  std::string String() const;
};

// The report alone, from an RTCP payload with its recorded length and report count.
core::Result<SR> ParseSRBody(std::span<const uint8_t> payload, int length, uint8_t count);

}  // namespace rtclib::rtp
