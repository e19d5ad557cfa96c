// SDP: parse -> write -> parse gives the same records, and writing those again gives the same
// text; candidate and crypto values print back to what they parsed from; negotiating any
// description gives an answer that reads back as written.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "rtclib/media/attr.h"
#include "rtclib/media/negotiate.h"
#include "rtclib/media/sdp.h"

using namespace rtclib::media;

namespace {

const std::vector<uint8_t> kKey(30, 7);

std::shared_ptr<rtclib::rtp::Source> source(uint32_t ssrc) {
  auto s = std::make_shared<rtclib::rtp::Source>();
  s->SSRC = ssrc;
  s->CName = s->MSID = "stream";
  s->Label = "0123456789abcdef";
  return s;
}

void checkAttrValues(const std::vector<Attr>& attrs) {
  for (const auto& a : attrs) {
    if (a.Name == "candidate") {
      if (auto c = ParseCandidateAttr(a.Value)) {
        auto back = ParseCandidateAttr(c->String());
        FUZZ_CHECK(back && back->String() == c->String());
      }
    } else if (a.Name == "crypto") {
      if (auto c = ParseCryptoAttr(a.Value)) {
        auto back = ParseCryptoAttr(c->String());
        FUZZ_CHECK(back && back->Tag == c->Tag && back->Profile == c->Profile && back->Master == c->Master);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Limits limits;
  auto s = Parse(in, limits);
  if (!s) return 0;

  // Written text can be larger than what was read (CRLF for LF, a default timing line), but
  // its lines are never longer and never more.
  Limits relaxed = limits;
  relaxed.MaxSize = 2 * limits.MaxSize + 16;
  // An answer's group line gathers the mids of every section.
  relaxed.MaxLine = relaxed.MaxSize;
  auto text = Write(*s);
  auto back = Parse(text, relaxed);
  FUZZ_CHECK(back);
  auto want = *s;
  if (want.Timing.empty()) want.Timing.push_back({});
  FUZZ_CHECK(*back == want);
  FUZZ_CHECK(Write(*back) == text);

  checkAttrValues(s->Attributes);
  for (const auto& m : s->Media) checkAttrValues(m.Attributes);

  StreamTracks stream{{SupportedFormats().begin(), SupportedFormats().end()},
                      {{"H264", source(1)}, {"opus", source(2)}}};
  Local local{.ID = "0123456789abcdef",
              .Password = "0123456789abcdefghijkl",
              .Master = kKey,
              .Fingerprint = "sha-256 00",
              .Stream = &stream};
  if (auto n = Negotiate(*s, local)) {
    auto answer = Parse(Write(n->Answer), relaxed);
    FUZZ_CHECK(answer);
    auto wantAnswer = n->Answer;
    wantAnswer.Timing.push_back({});
    wantAnswer.Connection = Connection{"IN", "IP4", "127.0.0.1"};
    wantAnswer.Origin = Origin{"zarn", 0, 0, "IN", "IP4", "127.0.0.1"};
    FUZZ_CHECK(*answer == wantAnswer);
    FUZZ_CHECK(n->Answer.Media.size() == s->Media.size());
    for (const auto& [ssrc, plan] : n->Senders) FUZZ_CHECK(plan.Local && plan.Local->SSRC == ssrc);
    for (const auto& [ssrc, plan] : n->Receivers) FUZZ_CHECK(plan.Remote && plan.Remote->SSRC == ssrc);
  }
  return 0;
}
