#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "rtclib/rtp/report_block.h"

namespace rtclib::rtp {

// Receiver report body (packet type 201): only the blocks; the reporter is the head's SSRC.
struct RR {
  std::vector<ReportBlock> Reports;

  size_t Len() const { return ReportBlock::kLen * Reports.size(); }
  void Pack(std::vector<uint8_t>& buf) const;
  std::string String() const;
};

core::Result<RR> ParseRRBody(std::span<const uint8_t> payload, int length, uint8_t count);

}  // namespace rtclib::rtp
